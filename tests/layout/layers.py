#!/usr/bin/env python3
"""The include arrows between the folders run only downward.

The folders and what each may include are the layout table of
docs/layout.md, read from there so the documented floors and the checked
ones are the same. Folders from the bottom floor up; a folder may include
only itself and what its row names ("nothing", "the above" for every row
before it, or the folders written out), so no arrow runs upward and no two
folders include each other. Every .h and .cpp under a folder is read,
subfolders too, and a folder that holds sources without a row (tests/ apart)
is a fault. With program paths as arguments, also checks which of them link
curses: KARVEN_DRAWS names the ones that must, the rest must not.
"""
import os
import re
import subprocess
import sys

TABLE = os.path.join("docs", "layout.md")
ROW = re.compile(r"^\|\s*`([a-z_]+)/`\s*\|.*\|\s*([^|]*?)\s*\|\s*$")
FOLDER = re.compile(r"`([a-z_]+)/`")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
SOURCES = (".h", ".cpp")
# Test code may reach every floor; it is not a floor of its own.
UNFLOORED = {"tests"}


def floors(root):
    """[(folder, set of folders it may include)] from the bottom up, as the
    table in docs/layout.md has them."""
    rows = []
    with open(os.path.join(root, TABLE), encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if not m:
                continue
            folder, cell = m.groups()
            if cell == "nothing":
                may = set()
            elif cell == "the above":
                may = {name for name, _ in rows}
            else:
                may = set(FOLDER.findall(cell))
                if not may:
                    raise ValueError(f"{TABLE}: the row of {folder}/ says {cell!r}")
            rows.append((folder, may))
    if not rows:
        raise ValueError(f"{TABLE} has no layout table")
    return rows


def sources(path):
    for top, dirs, names in os.walk(path):
        dirs.sort()
        for name in sorted(names):
            if name.endswith(SOURCES):
                yield os.path.join(top, name)


def holds_sources(path):
    return any(name.endswith(SOURCES) for name in os.listdir(path))


def wrong_arrows(root):
    rows = floors(root)
    found = []
    for folder, may in rows:
        for path in sources(os.path.join(root, folder)):
            shown = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) != folder and m.group(1) not in may:
                        found.append(f"{shown}:{number} includes {m.group(1)}/")
    known = {folder for folder, _ in rows} | UNFLOORED
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if name not in known and os.path.isdir(path) and holds_sources(path):
            found.append(f"{name}/ holds sources but has no row in {TABLE}")
    return found


def curses_mistakes(programs, draws):
    found = []
    for program in programs:
        libs = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
        links = "curses" in libs
        name = os.path.basename(program)
        if links != (name in draws):
            found.append(f"{name} {'links' if links else 'does not link'} curses")
    return found


def main():
    root = sys.argv[1]
    draws = set(os.environ.get("KARVEN_DRAWS", "").split())
    problems = wrong_arrows(root) + curses_mistakes(sys.argv[2:], draws)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
