"""The line simulator's trace read back by the harness: over a line that
drops, flips and bursts bytes both ways, what the trace says each side sent
must be exactly what was written, and what it says arrived exactly what
was read. A byte the simulator lost or changed without a record in the trace
shows here as a difference.

Usage: trace_test.py KARVEN_LINESIM
"""

import os
import random
import select
import sys
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import karvenharness as kh  # noqa: E402

LINESIM = None


def open_end(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def read_until_quiet(fd, quiet=0.5):
    out = bytearray()
    while select.select([fd], [], [], quiet)[0]:
        out += os.read(fd, 65536)
    return bytes(out)


class TraceTest(unittest.TestCase):
    def test_stream_accounts_for_every_byte(self):
        # options, and the directions they spoil
        cases = {
            "drops and bit errors both ways": (["--drop", "0.03", "--ber", "0.01"],
                                               {"A>B", "B>A"}),
            "a burst each way": (["--burst-ab", "100:40", "--burst-ba", "5:3"], {"A>B", "B>A"}),
            "drops one way only": (["--drop-ab", "0.2"], {"A>B"}),
            "clean": ([], set()),
        }
        rng = random.Random(11)
        for name, (options, faulty) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                line = kh.Line(LINESIM, work, 0, options, seed=rng.randrange(1, 1 << 40),
                               max_seconds=60)
                a, b = open_end(line.a), open_end(line.b)
                try:
                    sent = {"A>B": rng.randbytes(3000), "B>A": rng.randbytes(300)}
                    for fd, direction in ((a, "A>B"), (b, "B>A")):
                        data = sent[direction]
                        for at in range(0, len(data), 512):
                            os.write(fd, data[at:at + 512])
                            time.sleep(0.002)
                    got = {"A>B": read_until_quiet(b), "B>A": read_until_quiet(a)}
                finally:
                    stats, trace = line.stop()
                    os.close(a)
                    os.close(b)
                for direction, prefix in (("A>B", "ab"), ("B>A", "ba")):
                    stream = trace.stream(direction)
                    self.assertEqual(bytes(s for _, s, _ in stream), sent[direction], direction)
                    self.assertEqual(trace.delivered(direction), got[direction], direction)
                    self.assertEqual(sum(g is None for _, _, g in stream),
                                     stats[prefix + "_bytes_dropped"], direction)
                    changed = sum(g is not None and g != s for _, s, g in stream)
                    faults = changed + stats[prefix + "_bytes_dropped"]
                    if direction in faulty:
                        self.assertGreater(faults, 0, direction)
                    else:
                        self.assertEqual(faults, 0, direction)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LINESIM = sys.argv.pop(1)
    unittest.main()
