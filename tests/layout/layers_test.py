"""The floor check itself (layers.py) on small trees of its own: an arrow
that runs upward or sideways is found, one that runs down is not; a port
kind that reaches for the line layer above it is the case that matters
most, since a kind must answer and never call back. The trees carry the
real layout table of docs/layout.md, which the check reads, so the rules
tested are the documented ones."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers  # noqa: E402


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(SOURCE, layers.TABLE), encoding="utf-8") as f:
    TABLE = f.read()


def tree(root, includes, table=TABLE):
    """The layout table and every floor it names as an empty folder, then
    the files of `includes`: {"ports/tty.cpp": ["serial/com.h"], ...}."""
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, layers.TABLE), "w", encoding="utf-8") as f:
        f.write(table)
    for floor, _ in layers.floors(root):
        os.makedirs(os.path.join(root, floor), exist_ok=True)
    for path, targets in includes.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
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
            ("a kind in a subfolder includes the line layer",
             {"ports/windows/com.cpp": ["serial/com.h"]},
             ["ports/windows/com.cpp:1 includes serial/"]),
            ("the line simulator uses the line layer it carries bytes for",
             {"tools/linesim.cpp": ["tools/linesim_pty.h", "serial/com.h"]},
             ["tools/linesim.cpp:2 includes serial/"]),
            ("a benchmark uses the codec and the block format",
             {"bench/codec_bench.cpp": ["codec/rle.h", "protocol/block.h", "common/sizes.h"]}, []),
            ("a benchmark reaches for the transfer drivers or the simulator",
             {"bench/codec_bench.cpp": ["transfer/entry.h", "tools/linesim_line.h"]},
             ["bench/codec_bench.cpp:1 includes transfer/", "bench/codec_bench.cpp:2 includes tools/"]),
            ("a test reaches every floor", {"tests/x_test.cpp": ["transfer/entry.h", "tools/x.h"]}, []),
            ("a folder of sources with no row", {"extra/x.cpp": ["common/sizes.h"]},
             ["extra/ holds sources but has no row in docs/layout.md"]),
        ]
        for what, includes, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree(root, includes)
                self.assertEqual(layers.wrong_arrows(root), expected)

    def test_the_table_is_the_rule(self):
        """The same tree passes or fails as the table's row says."""
        row = "| `ports/` |"
        self.assertEqual(TABLE.count(row), 1)
        start = TABLE.index(row)
        end = TABLE.index("\n", start)
        cases = [
            ("the row as written", TABLE, ["ports/tty.cpp:1 includes serial/"]),
            ("the row names the line layer",
             TABLE[:start] + row + " kinds | `common/`, `serial/` |" + TABLE[end:], []),
            ("the row lets a kind include nothing",
             TABLE[:start] + row + " kinds | nothing |" + TABLE[end:],
             ["ports/tty.cpp:1 includes serial/"]),
        ]
        for what, table, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree(root, {"ports/tty.cpp": ["serial/com.h", "ports/port.h"]}, table)
                self.assertEqual(layers.wrong_arrows(root), expected)

    def test_a_row_that_names_nothing_readable_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            bad = TABLE.replace("| `common/`, `platform/` |", "| the floors below |", 1)
            self.assertNotEqual(bad, TABLE)
            with self.assertRaises(ValueError):
                tree(root, {}, bad)


if __name__ == "__main__":
    unittest.main()
