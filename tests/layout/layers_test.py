"""The floor check itself (layers.py) on small trees of its own: an arrow
that runs upward or sideways is found, one that runs down is not; a port
kind that reaches for the line layer above it is the case that matters
most, since a kind must answer and never call back."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers  # noqa: E402


def tree(root, includes):
    """Every floor as an empty folder, then the files of `includes`:
    {"ports/tty.cpp": ["serial/com.h"], ...}."""
    for floor in layers.FLOORS:
        os.makedirs(os.path.join(root, floor), exist_ok=True)
    for path, targets in includes.items():
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            for target in targets:
                f.write(f'#include "{target}"\n')


class FloorCheck(unittest.TestCase):
    def test_arrows(self):
        cases = [
            ("a kind includes the line layer", {"ports/tty.cpp": ["serial/com.h"]},
             ["ports/tty.cpp:1 includes serial/"]),
            ("a kind includes the file service", {"ports/net.cpp": ["fileio/file_io.h"]},
             ["ports/net.cpp:1 includes fileio/"]),
            ("a kind uses the platform, the screen and the log",
             {"ports/net.cpp": ["platform/host.h", "screen/screen.h", "common/sizes.h"]}, []),
            ("the line layer uses the kinds", {"serial/com_port.cpp": ["ports/port.h"]}, []),
            ("the platform reaches up to the kinds", {"platform/host.cpp": ["ports/port.h"]},
             ["platform/host.cpp:1 includes ports/"]),
            ("karvtest reaches for a port", {"selftest/karvtest.cpp": ["ports/port.h"]},
             ["selftest/karvtest.cpp:1 includes ports/"]),
        ]
        for what, includes, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree(root, includes)
                self.assertEqual(layers.wrong_arrows(root), expected)


if __name__ == "__main__":
    unittest.main()
