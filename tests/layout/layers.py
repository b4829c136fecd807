#!/usr/bin/env python3
"""The include arrows between the product folders run only downward.

Folders from the bottom floor up; a folder may include only itself and the
floors below it that the layout table of docs/layout.md names for it, so no arrow
runs upward and no two folders include each other. With program paths as arguments, also checks which of them link
curses: KARVEN_DRAWS names the ones that must, the rest must not.
"""
import os
import re
import subprocess
import sys

FLOORS = ["common", "codec", "platform", "screen", "fileio", "ports", "serial", "protocol",
          "transfer", "selftest"]
# Floors that may include less than every floor below them (besides
# themselves): codec and platform sit side by side, screen draws without the
# codec, and karvtest tests the codec and the file service with no port.
ONLY = {
    "codec": {"common"},
    "platform": {"common"},
    "screen": {"common", "platform"},
    # The kinds of port know the system, the log and the screen's notices,
    # never the line layer above them nor the files.
    "ports": {"common", "platform", "screen"},
    "selftest": {"common", "codec", "platform", "screen", "fileio"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def allowed(folder):
    if folder in ONLY:
        return ONLY[folder]
    return set(FLOORS[:FLOORS.index(folder)])


def wrong_arrows(root):
    found = []
    for folder in FLOORS:
        path = os.path.join(root, folder)
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) != folder and m.group(1) not in allowed(folder):
                        found.append(f"{folder}/{name}:{number} includes {m.group(1)}/")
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
