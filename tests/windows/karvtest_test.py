#!/usr/bin/env python3
"""karvtest.exe under Wine driven as a user drives it: answers on standard
input (with the console's CR LF line ends or plain LF), the dialogue read
back from standard output, the exit status and the scratch files checked.

Usage: karvtest_test.py KARVTEST_EXE"""
import os
import subprocess
import sys
import tempfile

SIZE_PROMPT = "\nBuffer size? (8192) "
CHOICE_PROMPT = "\nTest CRC and compressor or File I/O? (C/F) "
AFTER_PROMPT = "\nWant to check CRC / comp. after the file test? (Y/N) "
CODEC_START = "\nFilling the input buffer with consecutive bytes."


def will_write(n):
    return "Will write %d records." % n


def file_test_text(n):
    text = ""
    for r in range(n, 0, -1):
        okay = " %d bytes okay" % r
        text += "\nOpening file KARVEN.$$$ for write.\nWriting file KARVEN.$$$"
        text += "".join("\nRecord %d,%s." % (k, okay) for k in range(100))
        text += "\nClosing file\nOpening file KARVEN.$$$ for read.\nReading file KARVEN.$$$"
        text += "".join("\nRecord %d,%s, comparing, okay." % (k, okay) for k in range(100))
        text += "\nClosing file"
    return text


def run(program, answers, folder, args=()):
    result = subprocess.run(["wine", program, *args], input=answers.encode(), cwd=folder,
                            capture_output=True, timeout=120,
                            env=dict(os.environ, WINEDEBUG="-all"))
    return result.returncode, result.stdout.decode("latin-1")


def check(failures, name, got, want):
    if got != want:
        failures.append("%s:\n  got  %.300r\n  want %.300r" % (name, got, want))


def main():
    program = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory(prefix="karvtest-wine-") as folder:
        # A Windows program's text lines end in CR LF, each one.
        status, raw = run(program, "3\r\nf\r\nn\r\n", folder)
        check(failures, "file test status", status, 0)
        check(failures, "bare line feeds", raw.replace("\r\n", "").count("\n"), 0)
        check(failures, "file test", raw.replace("\r\n", "\n"),
              SIZE_PROMPT + will_write(3) + CHOICE_PROMPT + AFTER_PROMPT + file_test_text(3) + "\n")
        check(failures, "scratch files left", os.listdir(folder), [])

        # Left over by an earlier run, in any spelling: moved aside, removed.
        for name, text in (("KARVEN.$$$", "left over"), ("karven.old", "older still")):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        status, raw = run(program, "2\nF\nN\n", folder)
        check(failures, "second run status", status, 0)
        check(failures, "second run", raw.replace("\r\n", "\n"),
              SIZE_PROMPT + will_write(2) + CHOICE_PROMPT + AFTER_PROMPT + file_test_text(2) + "\n")
        check(failures, "scratch files left after the second run", os.listdir(folder), [])

        status, raw = run(program, "40\nC\n", folder)
        text = raw.replace("\r\n", "\n")
        check(failures, "codec test status", status, 0)
        check(failures, "codec test start", text[:len(SIZE_PROMPT + will_write(40) + CHOICE_PROMPT)
                                                  + len(CODEC_START)],
              SIZE_PROMPT + will_write(40) + CHOICE_PROMPT + CODEC_START)
        check(failures, "codec passes", text.count("\nFilling buffer with"), 40)
        check(failures, "codec faults", [w for w in ("did not compare", "bad CRC") if w in text], [])

        status, raw = run(program, "2\nF\n", folder)
        check(failures, "end of input status", status, 1)
        check(failures, "end of input", raw.replace("\r\n", "\n"),
              SIZE_PROMPT + will_write(2) + CHOICE_PROMPT + AFTER_PROMPT + "\n")

        status, raw = run(program, "", folder, ["--version"])
        check(failures, "version status", status, 0)
        check(failures, "version", raw.startswith("karvtest ") and raw.endswith("\r\n"), True)
    for failure in failures:
        print(failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
