"""karven's time line as the benchmark reads it from the simulator's trace
(bench/transfer_bench.py): the start, then block by block when each one's
first and last bytes arrived and when its reply reached the sender. The
high-speed figures of bench/README.md (round trip per block, line time,
the pause before the first block) are read this way, so a block walked
wrongly or a reply matched to the wrong block would skew them all.
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import karvenharness as kh  # noqa: E402
import transfer_bench as tb  # noqa: E402

BAUD = 921600


def block(number, body, flags=kh.BLOCK_DATA):
    length = len(body) + kh.BLOCK_OVERHEAD
    framed = bytes([length & 0xFF, length >> 8, flags, number & 0xFF]) + body + b"\0\0"
    check = kh.check_value(framed)
    return framed[:-2] + bytes([check & 0xFF, check >> 8])


# Block 1 raw and its header split over two hand-overs, block 2 coded (one
# run record standing for 4,096 zeros), block 3 raw in two pieces.
ONE = block(1, bytes(range(256)) * 2)
TWO = block(2, bytes([kh.RLE_SENTINEL, 0x00, 0x10, 0x00]), kh.BLOCK_DATA | kh.BLOCK_COMPRESSED)
THREE = block(3, b"x" * 100)
ACK, NAK = bytes([kh.ACK]), bytes([kh.NAK])
TRANSFER = [
    (0.500, "B>A", NAK),
    (0.502, "A>B", ACK),
    (0.775, "A>B", ONE[:2]),
    (0.776, "A>B", ONE[2:]),
    (0.778, "B>A", ACK),
    (0.780, "A>B", TWO),
    (0.782, "B>A", ACK),
    (0.784, "A>B", THREE[:60]),
    (0.785, "A>B", THREE[60:]),
    (0.787, "B>A", ACK),
]


class TimelineTest(unittest.TestCase):
    def test_block_by_block(self):
        whole = [(len(ONE), 512, 0.775, 0.776, 0.778), (len(TWO), 4096, 0.780, 0.780, 0.782),
                 (len(THREE), 100, 0.784, 0.785, 0.787)]
        cases = {
            "whole transfer": (TRANSFER, whole),
            # The trace ended inside block 3: the blocks before it stand.
            "cut short in a block": (TRANSFER[:-3] + [(0.784, "A>B", THREE[:60])], whole[:2]),
            # Block 3 arrived but its reply did not.
            "last reply missing": (TRANSFER[:-1], whole[:2] + [whole[2][:4] + (None,)]),
        }
        for name, (handovers, blocks) in cases.items():
            with self.subTest(name):
                tl = tb.karven_timeline(handovers, BAUD)
                self.assertEqual(tl["blocks"], blocks)
                self.assertAlmostEqual(tl["first_byte"], 0.500)
                self.assertAlmostEqual(tl["handshake"], 0.002)
                # The first block's first byte went out two characters
                # before its first group arrived.
                self.assertAlmostEqual(tl["pause"], 0.775 - 2 * 10 / BAUD - 0.502)

    def test_no_block(self):
        self.assertIsNone(tb.karven_timeline(TRANSFER[:2], BAUD))


if __name__ == "__main__":
    unittest.main()
