#!/usr/bin/env python3
"""What `cmake --install` and `cpack -G DEB` deliver from a build.

  check_install.py tree BUILD SOURCE   install into a scratch folder; every
                                       file in place, the programs run, the
                                       manual pages render without a warning
  check_install.py deb BUILD SOURCE    pack a Release build of SOURCE (kept in
                                       BUILD/deb-release) as a Debian package;
                                       its files, the programs run, its control
                                       fields, and lintian finds no error nor
                                       warning

Every fault found is printed; the status is 1 when there was any.
"""
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

CMAKE = os.environ.get("CMAKE", "cmake")
CPACK = os.environ.get("CPACK", "cpack")

PREFIX = "usr"
PROGRAMS = ["bin/karven", "bin/karvtest"]
# Installed path -> the source file it is a copy of, gzipped where the path
# ends with .gz.
DATA = {
    "share/man/man1/karven.1.gz": "man/karven.1",
    "share/man/man1/karvtest.1.gz": "man/karvtest.1",
    "share/doc/karven/README.md": "README.md",
    "share/doc/karven/copyright": "debian/copyright",
    "share/doc/karven/changelog.gz": "debian/changelog",
}
SECTIONS = {
    "karven.1": ["NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES",
                 "EXIT STATUS", "EXAMPLES", "SEE ALSO"],
    "karvtest.1": ["NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS",
                   "EXAMPLES", "SEE ALSO"],
}
# groff's default device, and the one man(1) uses on a terminal.
GROFF_DEVICES = [[], ["-Tutf8"]]

faults = []


def fault(text):
    faults.append(text)
    print("FAULT: " + text)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def installed_bytes(path):
    """The content of an installed file, unpacked if it is gzipped."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        return f.read()


# --- The install tree --------------------------------------------------------

def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def check_files(root, source):
    expected = {os.path.join(PREFIX, p) for p in PROGRAMS + list(DATA)}
    found = files_under(root)
    for path in sorted(expected - found):
        fault("not installed: " + path)
    for path in sorted(found - expected):
        fault("installed but not expected: " + path)
    for program in PROGRAMS:
        path = os.path.join(root, PREFIX, program)
        if os.path.exists(path) and (os.stat(path).st_mode & 0o555) != 0o555:
            fault("%s is not readable and executable by all: %o"
                  % (program, stat.S_IMODE(os.stat(path).st_mode)))
    for installed in DATA:
        path = os.path.join(root, PREFIX, installed)
        if os.path.exists(path) and stat.S_IMODE(os.stat(path).st_mode) != 0o644:
            fault("%s has mode %o, not 644" % (installed, stat.S_IMODE(os.stat(path).st_mode)))
    check_contents(root, source)


def check_contents(root, source):
    for installed, original in DATA.items():
        path = os.path.join(root, PREFIX, installed)
        if not os.path.exists(path):
            continue
        with open(os.path.join(source, original), "rb") as f:
            if installed_bytes(path) != f.read():
                fault("%s differs from %s" % (installed, original))


def check_programs_run(root):
    """The installed programs start: karven without arguments prints its usage
    and ends with 1; karvtest asks for the size and ends with 1 when standard
    input is empty."""
    bindir = os.path.join(root, PREFIX, "bin")
    with tempfile.TemporaryDirectory() as work:
        karven = run([os.path.join(bindir, "karven")], stdin=subprocess.DEVNULL, cwd=work)
        if karven.returncode != 1 or "Usage:" not in karven.stderr:
            fault("installed karven without arguments: status %d, stderr %r"
                  % (karven.returncode, karven.stderr[:200]))
        karvtest = run([os.path.join(bindir, "karvtest")], stdin=subprocess.DEVNULL, cwd=work)
        if karvtest.returncode != 1 or "Buffer size?" not in karvtest.stdout:
            fault("installed karvtest on empty input: status %d, stdout %r"
                  % (karvtest.returncode, karvtest.stdout[:200]))


# --- The manual pages --------------------------------------------------------

def check_renders(name, text):
    if shutil.which("groff") is None:
        fault("groff is not installed: %s not rendered" % name)
        return
    for device in GROFF_DEVICES:
        args = ["groff", "-man", "-ww", "-z"] + device + ["-"]
        result = run(args, input=text)
        if result.returncode != 0 or result.stderr or result.stdout:
            fault("%s < %s: status %d\n%s%s" % (" ".join(args), name, result.returncode,
                                                 result.stdout, result.stderr))


def sections(text):
    """Section name -> its lines, in the order of the page."""
    found = {}
    current = None
    for line in text.splitlines():
        match = re.match(r'\.SH\s+"?([^"]*)"?\s*$', line)
        if match:
            current = match.group(1).strip()
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def check_sections(text, name):
    found = sections(text)
    wanted = SECTIONS[name]
    for section in wanted:
        if section not in found:
            fault("%s has no %s section" % (name, section))
        elif not any(line.strip() for line in found[section]):
            fault("%s: the %s section is empty" % (name, section))
    order = [s for s in found if s in wanted]
    if order != [s for s in wanted if s in found]:
        fault("%s: sections out of order: %s" % (name, ", ".join(order)))
    # mandb and whatis read "name \- summary" from the NAME section.
    program = name.rsplit(".", 1)[0]
    summary = " ".join(found.get("NAME", []))
    if not re.match(re.escape(program) + r" \\- \S", summary):
        fault("%s: NAME is not '%s \\- summary': %r" % (name, program, summary))
    return found


def readme_exit_codes(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    table = text.split("### Exit codes", 1)[1].split("\n#", 1)[0]
    return {int(n) for n in re.findall(r"^\|\s*(\d+)\s*\|", table, re.M)}


def check_karven_page(found, source):
    """The exit codes are those of the README's table, and each COM number has
    its variable."""
    lines = found.get("EXIT STATUS", [])
    listed = {int(lines[i + 1].split()[1]) for i, line in enumerate(lines[:-1])
              if line.startswith(".TP") and re.match(r"\.B \d+$", lines[i + 1])}
    codes = readme_exit_codes(os.path.join(source, "README.md"))
    if not codes:
        fault("README.md has no exit code table")
    if listed != codes:
        fault("karven.1 EXIT STATUS lists %s, README.md %s" % (sorted(listed), sorted(codes)))
    environment = "\n".join(found.get("ENVIRONMENT", []))
    for n in range(1, 5):
        if "KARVEN_COM%d" % n not in environment:
            fault("karven.1 ENVIRONMENT does not name KARVEN_COM%d" % n)


def check_pages(root, source):
    for name in SECTIONS:
        page = os.path.join(root, PREFIX, "share/man/man1", name + ".gz")
        if not os.path.exists(page):
            continue
        text = installed_bytes(page).decode("utf-8")
        check_renders(name, text)
        found = check_sections(text, name)
        if name == "karven.1":
            check_karven_page(found, source)


def tree(build, source):
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, DESTDIR=root)
        result = run([CMAKE, "--install", build, "--prefix", "/" + PREFIX], env=env)
        if result.returncode != 0:
            fault("cmake --install failed:\n" + result.stdout + result.stderr)
            return
        check_files(root, source)
        check_programs_run(root)
        check_pages(root, source)


# --- The Debian package ------------------------------------------------------

def release_build(build, source):
    """A Release build of SOURCE without the tests, as the package is meant to
    be made from (a sanitizer build's programs would need the sanitizer
    runtimes); kept in BUILD/deb-release so that a rerun only updates it."""
    release = os.path.join(build, "deb-release")
    for args in ([CMAKE, "-S", source, "-B", release, "-DCMAKE_BUILD_TYPE=Release",
                  "-DKARVEN_TESTS=OFF"],
                 [CMAKE, "--build", release, "-j2"]):
        result = run(args)
        if result.returncode != 0:
            fault("%s: status %d\n%s%s" % (" ".join(args), result.returncode,
                                            result.stdout, result.stderr))
            return None
    return release


def pack(release, out):
    """The one package cpack makes of the release build, or None. It packs
    under a umask that lets the group write, so that the folders' 0755 in the
    package comes from the install rules and not from whoever packs."""
    result = run([CPACK, "-G", "DEB", "--config", os.path.join(release, "CPackConfig.cmake"),
                  "-B", out], preexec_fn=lambda: os.umask(0o002))
    packages = [f for f in os.listdir(out) if f.endswith(".deb")]
    if result.returncode != 0 or len(packages) != 1:
        fault("cpack -G DEB: status %d, packages %s\n%s%s"
              % (result.returncode, packages, result.stdout, result.stderr))
        return None
    return os.path.join(out, packages[0])


def check_modes(package):
    listing = run(["dpkg-deb", "-c", package]).stdout
    print(listing, end="")
    modes = {}
    for line in listing.splitlines():
        fields = line.split()
        if fields and not fields[0].startswith("d"):
            modes[fields[-1].lstrip("./")] = fields[0]
    for program in PROGRAMS:
        path = os.path.join(PREFIX, program)
        if modes.get(path) != "-rwxr-xr-x":
            fault("package: %s is %s" % (path, modes.get(path, "missing")))
    for installed in DATA:
        path = os.path.join(PREFIX, installed)
        if modes.get(path) != "-rw-r--r--":
            fault("package: %s is %s" % (path, modes.get(path, "missing")))
    extra = set(modes) - {os.path.join(PREFIX, p) for p in PROGRAMS + list(DATA)}
    if extra:
        fault("package holds more: " + ", ".join(sorted(extra)))


def check_control(package, source):
    control = run(["dpkg-deb", "-f", package]).stdout
    print(control, end="")
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", control, re.M))
    if fields.get("Package") != "karven" or not fields.get("Version"):
        fault("package name and version: %r %r" % (fields.get("Package"), fields.get("Version")))
    for name in ["Maintainer", "Section", "Description"]:
        if not fields.get(name):
            fault("package has no " + name)
    depends = [d.split()[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    if "libncursesw6" not in depends:
        fault("package does not depend on libncursesw6: %r" % fields.get("Depends"))
    # The changelog's latest entry is the version packed; lintian does not
    # compare them.
    with open(os.path.join(source, "debian/changelog"), encoding="utf-8") as f:
        latest = re.match(r"karven \(([^)]*)\)", f.readline())
    if latest is None or latest.group(1) != fields.get("Version"):
        fault("debian/changelog's latest entry is %r, the package's version %r"
              % (latest and latest.group(1), fields.get("Version")))


def check_lintian(package):
    """Debian's checks: no error and no warning (information is allowed)."""
    if shutil.which("lintian") is None:
        fault("lintian is not installed: the package not checked")
        return
    result = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", package])
    print(result.stdout, end="")
    found = [line for line in result.stdout.splitlines() if line.startswith(("E:", "W:"))]
    for line in found:
        fault("lintian: " + line)
    if result.returncode != 0 and not found:
        fault("lintian: status %d\n%s" % (result.returncode, result.stderr))


def deb(build, source):
    release = release_build(build, source)
    if release is None:
        return
    with tempfile.TemporaryDirectory() as out:
        package = pack(release, out)
        if package is None:
            return
        check_modes(package)
        unpacked = os.path.join(out, "unpacked")
        run(["dpkg-deb", "-x", package, unpacked], check=True)
        check_contents(unpacked, source)
        check_programs_run(unpacked)
        check_control(package, source)
        check_lintian(package)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("tree", "deb"):
        print(__doc__, file=sys.stderr)
        return 2
    {"tree": tree, "deb": deb}[sys.argv[1]](sys.argv[2], sys.argv[3])
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
