"""The harness's copy of the check value, the run-length expander and the
block check (tools/karvenharness.py) against the C++ code, case by case.

The soak decides from these whether a wrong file got past the check value;
a copy that drifts from the C++ code would count a real fault as the wire
format's limit, or the other way round.

Usage: mirror_test.py CODEC_TABLE  (the program built from codec_table.cpp)
"""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import karvenharness as kh  # noqa: E402

ORACLE = None


def ask(lines):
    """One answer of the C++ code per question."""
    lines = list(lines)
    done = subprocess.run([ORACLE], input="".join(q + "\n" for q in lines), text=True,
                          capture_output=True, check=True)
    answers = done.stdout.splitlines()
    assert len(answers) == len(lines), done.stderr
    return answers


def block(data, number, flags=kh.BLOCK_DATA, length=None):
    """A block as a sender builds it, with a good check value."""
    length = len(data) + kh.BLOCK_OVERHEAD if length is None else length
    raw = bytearray([length & 0xFF, length >> 8, flags, number & 0xFF]) + data + b"\0\0"
    value = kh.check_value(raw)
    raw[-2:] = bytes([value & 0xFF, value >> 8])
    return bytes(raw)


def run(count, value):
    return bytes([kh.RLE_SENTINEL, count & 0xFF, count >> 8, value])


RNG = random.Random(7)
BB = kh.RLE_SENTINEL

CHECK_VALUE_CASES = {
    "empty": b"",
    "one byte": b"\x01",
    "two bytes": b"\xff\xff",
    "three bytes": b"\x80\x00\x00",
    "six zero bytes": bytes(6),
    "all FF, the sum wraps": b"\xff" * 300,
    "rotation by 0 (8 covered)": bytes(range(1, 9)) + b"\0\0",
    "rotation by 7 (15 covered)": bytes(range(1, 16)) + b"\0\0",
    "rotation by 1 (17 covered)": bytes(range(1, 18)) + b"\0\0",
    "stored value ignored when computing": b"abcdef\x12\x34",
    "a good block": block(b"hello", 1),
    "a good block, one bit flipped": bytes([block(b"hello", 1)[0] ^ 0x10]) + block(b"hello", 1)[1:],
    "largest block": RNG.randbytes(kh.BLOCK_MAX_LENGTH),
    **{f"random {n} bytes": RNG.randbytes(n) for n in (4, 7, 63, 64, 65, 511, 4097, 8198)},
}

EXPAND_CASES = {
    "empty": (b"", 100),
    "literals": (b"abc", 100),
    "one run": (run(5, 0x41), 100),
    "a run of the sentinel itself": (run(3, BB) + b"z", 100),
    "run of count 0 writes nothing": (b"a" + run(0, 0x42) + b"b", 100),
    "code ends right after the sentinel": (b"ab" + bytes([BB]), 100),
    "code ends one byte into a run record": (b"ab" + bytes([BB, 4]), 100),
    "code ends two bytes into a run record": (bytes([BB, 4, 0]), 100),
    "run exactly fills the limit": (run(100, 7), 100),
    "run one past the limit": (run(101, 7), 100),
    "literals exactly fill the limit": (b"x" * 50, 50),
    "literal one past the limit": (b"x" * 51, 50),
    "run after literals passes the limit": (b"xy" + run(99, 1), 100),
    "largest count within the work area": (run(0xFFFF, 0), kh.REGION_SIZE),
    "largest count, larger limit": (run(0xFFFF, 0), 0x10000),
    "two runs of the largest count": (run(0xFFFF, 0) + run(0xFFFF, 0), 0x20000),
    "zero limit, empty code": (b"", 0),
    "zero limit, a run of 0": (run(0, 9), 0),
    "longest code a sender builds": (b"q" * kh.RLE_MAX_CODE, kh.REGION_SIZE),
    "one byte longer than that": (b"q" * (kh.RLE_MAX_CODE + 1), kh.REGION_SIZE),
    **{f"random code {n}": (bytes(RNG.choice([BB, 0, 1, RNG.randrange(256)])
                                  for _ in range(n)), kh.REGION_SIZE)
       for n in (4, 5, 9, 40, 300)},
}

# (block, the number it is checked against)
BLOCK_CASES = {
    "good raw block": (block(b"data", 1), 1),
    "good coded last block": (block(run(300, 0), 2, kh.BLOCK_DATA | kh.BLOCK_COMPRESSED |
                                    kh.BLOCK_EOF), 2),
    "empty last block": (block(b"", 9, kh.BLOCK_DATA | kh.BLOCK_EOF), 9),
    "flags are not looked at": (block(b"data", 1, 0xF0), 1),
    "number wraps at 256": (block(b"data", 0), 256),
    "next number but one": (block(b"data", 3), 2),
    "previous block again": (block(b"data", 1), 2),
    "damaged data": (block(b"data", 1)[:5] + b"E" + block(b"data", 1)[6:], 1),
    "damaged check value": (block(b"data", 1)[:-1] + b"\x00", 1),
    "length 5": (block(b"", 1, length=5)[:5], 1),
    "length 0": (b"\x00\x00\x01\x01", 1),
    "largest length": (block(RNG.randbytes(kh.BLOCK_MAX_LENGTH - 6), 4), 4),
    "one past the largest length": (bytes([0x01, 0x24, 1, 1]), 1),
    "length field FFFFh": (b"\xff\xff\x01\x01", 1),
}


class MirrorTest(unittest.TestCase):
    def test_check_value(self):
        names = list(CHECK_VALUE_CASES)
        answers = ask(f"crc {CHECK_VALUE_CASES[n].hex()}" for n in names)
        for name, answer in zip(names, answers):
            data = CHECK_VALUE_CASES[name]
            with self.subTest(name):
                compute, verify = map(int, answer.split())
                self.assertEqual(kh.check_value(data), compute)
                self.assertEqual(kh.check_value_mismatch(data), verify)

    def test_expand(self):
        names = list(EXPAND_CASES)
        answers = ask(f"expand {EXPAND_CASES[n][1]} {EXPAND_CASES[n][0].hex()}" for n in names)
        for name, answer in zip(names, answers):
            code, limit = EXPAND_CASES[name]
            with self.subTest(name):
                size, data = kh.rle_expanded_size(code, limit), kh.expand(code, limit)
                if answer == "bad":
                    self.assertIsNone(size)
                    self.assertIsNone(data)
                else:
                    c_size, written, *c_data = answer.split()
                    self.assertEqual(size, int(c_size))
                    self.assertEqual(int(written), int(c_size))
                    self.assertEqual(data, bytes.fromhex(c_data[0] if c_data else ""))

    def test_block_check(self):
        names = list(BLOCK_CASES)
        answers = ask(f"block {BLOCK_CASES[n][1]} {BLOCK_CASES[n][0].hex()}" for n in names)
        for name, answer in zip(names, answers):
            raw, number = BLOCK_CASES[name]
            with self.subTest(name):
                fields = answer.split()
                self.assertEqual(kh.block_check(raw, number), int(fields[0]))
                if int(fields[0]) == kh.BLOCK_GOOD:
                    compressed, eof, data_length = map(int, fields[1:])
                    self.assertEqual(bool(raw[2] & kh.BLOCK_COMPRESSED), bool(compressed))
                    self.assertEqual(bool(raw[2] & kh.BLOCK_EOF), bool(eof))
                    self.assertEqual(kh.block_length(raw) - kh.BLOCK_OVERHEAD, data_length)

    def test_accepted_data_is_what_the_sender_put_in(self):
        # Built here, checked by the C++ code above; the harness reads back
        # the data, expanded when coded, and refuses a code that will not fit.
        cases = {"raw": (b"plain data", kh.BLOCK_DATA, b"plain data"),
                 "coded": (b"a" + run(9000, 0x20), kh.BLOCK_DATA | kh.BLOCK_COMPRESSED,
                           b"a" + b" " * 9000),
                 "coded past the work area": (run(kh.REGION_SIZE + 1, 0),
                                              kh.BLOCK_DATA | kh.BLOCK_COMPRESSED, None)}
        for name, (data, flags, want) in cases.items():
            with self.subTest(name):
                self.assertEqual(kh.accepted_data(block(data, 5, flags), 5), want)
                self.assertIsNone(kh.accepted_data(block(data, 5, flags), 6))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ORACLE = sys.argv.pop(1)
    unittest.main()
