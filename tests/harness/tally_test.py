"""The test command's closing line (scripts/lib/tally.sh): counts read from
real ctest runs of a small project and from fuzz results, and the exit
status that follows them.

A count that drops a failure, or a skipped case counted as passed, would
let the closing line say a run was green when it was not.
"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TALLY = os.path.join(ROOT, "scripts", "lib", "tally.sh")

# Each case: the tests of a small project as (name, exit code), 77 meaning
# skipped, and the fuzz results; the closing line and exit status wanted.
CASES = {
    "all pass": dict(tests=[("a", 0), ("b", 0)], fuzz="passed rle\npassed block\n",
                     want="4 passed, 0 failed", status=0),
    "one fails": dict(tests=[("a", 0), ("b", 1), ("c", 0)], fuzz="passed rle\n",
                      want="3 passed, 1 failed", status=1),
    "a skipped case is not a pass": dict(tests=[("a", 0), ("b", 77)], fuzz="passed rle\n",
                                         want="2 passed, 0 failed, 1 skipped", status=0),
    "a fuzz target fails": dict(tests=[("a", 0)], fuzz="passed rle\nfailed send\n",
                                want="2 passed, 1 failed", status=1),
    "the fuzz build failed": dict(tests=[("a", 0)], fuzz=None,
                                  want="1 passed, 1 failed", status=1),
}


def ctest_log(work, tests):
    src = os.path.join(work, "src")
    os.makedirs(src)
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.16)\nproject(t NONE)\nenable_testing()\n")
        for name, code in tests:
            f.write(f'add_test(NAME {name} COMMAND sh -c "exit {code}")\n')
            f.write(f"set_tests_properties({name} PROPERTIES SKIP_RETURN_CODE 77)\n")
    build = os.path.join(work, "build")
    subprocess.run(["cmake", "-S", src, "-B", build], check=True, capture_output=True)
    run = subprocess.run(["ctest", "--test-dir", build], capture_output=True, text=True)
    log = os.path.join(work, "ctest.log")
    with open(log, "w") as f:
        f.write(run.stdout + run.stderr)
    return log


def verdict(work, log, fuzz):
    results = os.path.join(work, "fuzz-results")
    if fuzz is not None:
        with open(results, "w") as f:
            f.write(fuzz)
    script = f'. "{TALLY}"; tally_ctest "{log}"; tally_fuzz "{results}"; tally_verdict'
    run = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
    return run.stdout.splitlines()[-1], run.returncode


class Tally(unittest.TestCase):
    def test_cases(self):
        for name, case in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                log = ctest_log(work, case["tests"])
                line, status = verdict(work, log, case["fuzz"])
                self.assertEqual(line, case["want"])
                self.assertEqual(status != 0, case["status"] != 0)

    def test_a_ctest_that_printed_no_summary_is_a_failure(self):
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "ctest.log")
            with open(log, "w") as f:
                f.write("No tests were found!!!\n")
            line, status = verdict(work, log, "passed rle\n")
            self.assertEqual(line, "1 passed, 1 failed")
            self.assertNotEqual(status, 0)


if __name__ == "__main__":
    sys.exit(unittest.main())
