"""What a Windows user gets: `cpack` of the Windows build makes one zip with
karven.exe, karvtest.exe, README.txt and the manual pages as text, the
texts with CR LF line ends, the programs needing no DLL beyond Windows'
own, and karven.exe from the zip runs under Wine.

usage: zip_test.py BUILD SOURCE"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]
OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump") or "objdump"
# Libraries every Windows has; anything else would have to travel with it.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "ws2_32.dll", "user32.dll"}


def version():
    with open(os.path.join(SOURCE, "common", "version.h")) as f:
        return re.search(r'#define KARVEN_VERSION "([^"]+)"', f.read()).group(1)


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="karven-zip-")
        subprocess.run(["cpack", "-B", cls.work], cwd=BUILD, check=True,
                       stdout=subprocess.DEVNULL)
        name = f"karven-{version()}-windows-x64"
        cls.folder = name
        with zipfile.ZipFile(os.path.join(cls.work, name + ".zip")) as z:
            z.extractall(cls.work)
            cls.names = sorted(z.namelist())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, self.folder, name)

    def test_the_files(self):
        self.assertEqual(self.names, [f"{self.folder}/{n}" for n in
                                      ("README.txt", "karven.exe", "karven.txt", "karvtest.exe",
                                       "karvtest.txt")])

    def test_the_texts_have_cr_lf_line_ends(self):
        with open(os.path.join(SOURCE, "README.md"), "rb") as f:
            readme = f.read()
        for name, starts in (("README.txt", None), ("karven.txt", b"KARVEN(1)"),
                             ("karvtest.txt", b"KARVTEST(1)")):
            with self.subTest(name), open(self.path(name), "rb") as f:
                text = f.read()
                self.assertNotIn(b"\x1b", text)
                self.assertNotIn(b"\x08", text, "no overstrikes")
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
                self.assertGreater(text.count(b"\r\n"), 20)
                if starts:
                    self.assertTrue(text.startswith(starts), text[:40])
                else:
                    self.assertEqual(text.replace(b"\r\n", b"\n"), readme)

    def test_the_programs_need_only_windows_own_libraries(self):
        for name in ("karven.exe", "karvtest.exe"):
            with self.subTest(name):
                dump = subprocess.run([OBJDUMP, "-p", self.path(name)], capture_output=True,
                                      text=True, check=True).stdout
                dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)}
                self.assertTrue(dlls, "no imports read")
                self.assertLessEqual(dlls, SYSTEM_DLLS)

    @unittest.skipUnless(shutil.which("wine"), "Wine is not installed")
    def test_karven_from_the_zip_runs(self):
        got = subprocess.run(["wine", self.path("karven.exe"), "--version"], capture_output=True,
                             text=True, timeout=120, env={**os.environ, "WINEDEBUG": "-all"})
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn(version(), got.stdout)


if __name__ == "__main__":
    unittest.main()
