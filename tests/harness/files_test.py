"""The benchmark's sparse text file (tools/karvenharness.py): 1 MiB of zeros
with 256 lines of text of 89 bytes, 22,784 text bytes in all, the same
from run to run. C-Kermit's and karven's figures on it are only comparable
between runs while that holds.
"""

import os
import random
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import karvenharness as kh  # noqa: E402


class SparseTextTest(unittest.TestCase):
    def test_lines_of_text_in_zeros(self):
        for size, lines in ((kh.MIB, 256), (64 << 10, 16), (5000, 1)):
            with self.subTest(size=size):
                data = kh.sparse_text_file(random.Random(size), size)
                self.assertEqual(len(data), size)
                found = re.findall(rb"[^\0]+", data)
                self.assertEqual(len(found), lines)
                for text in found:
                    self.assertEqual(len(text), kh.SPARSE_PIECE)
                    self.assertTrue(text.endswith(b"\n"))
                    self.assertTrue(text[:-1].isascii() and text[:-1].decode().isprintable())
                self.assertEqual(sum(map(len, found)), lines * 89)

    def test_bench_files_repeat(self):
        with tempfile.TemporaryDirectory() as one, tempfile.TemporaryDirectory() as two:
            first = kh.make_bench_files(one, 20000)
            second = kh.make_bench_files(two, 20000)
            self.assertEqual(set(first), set(kh.BENCH_FILES))
            for kind in first:
                with open(first[kind], "rb") as a, open(second[kind], "rb") as b:
                    self.assertEqual(a.read(), b.read(), kind)


if __name__ == "__main__":
    unittest.main()
