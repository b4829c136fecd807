#!/usr/bin/env python3
"""The cost of the start order: 10 KiB of random data over the line
simulator at 115200 baud, the second side started D seconds after the
first, the receiver first or the sender first. A transfer's time runs from
the second start until both sides have ended; the median of N runs is
printed for each D and order, with the sender-first extra.

Usage: start_order_bench.py KARVEN LINESIM [--runs N] [--delays 0,0.3,1,2.5,4]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import karvenharness as kh  # noqa: E402

BAUD = 115200
NAME = "DATA.BIN"


def one_transfer(karven, linesim, data_path, work, delay, sender_first):
    """Seconds from the second start until both ended, or None on failure."""
    send_dir, recv_dir = os.path.join(work, "send"), os.path.join(work, "recv")
    os.makedirs(send_dir)
    os.makedirs(recv_dir)
    shutil.copyfile(data_path, os.path.join(send_dir, NAME))
    line = kh.Line(linesim, work, BAUD, max_seconds=120, trace=False)
    try:
        first = ("S1", send_dir, line.a) if sender_first else ("R1", recv_dir, line.b)
        second = ("R1", recv_dir, line.b) if sender_first else ("S1", send_dir, line.a)
        one = kh.start_karven(karven, first[0], NAME, first[1], first[2])
        time.sleep(delay)
        start = time.monotonic()
        two = kh.start_karven(karven, second[0], NAME, second[1], second[2])
        results = [one.wait(120), two.wait(120)]
        seconds = time.monotonic() - start
    finally:
        line.stop()
    same = kh.same_file(os.path.join(recv_dir, NAME), data_path)
    return seconds if results == [0, 0] and same else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("karven")
    parser.add_argument("linesim")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delays", default="0,0.3,1,2.5,4")
    args = parser.parse_args()
    args.karven, args.linesim = os.path.abspath(args.karven), os.path.abspath(args.linesim)
    delays = [float(d) for d in args.delays.split(",")]
    with tempfile.TemporaryDirectory(prefix="karven-start-order-bench") as top:
        data_path = os.path.join(top, NAME)
        with open(data_path, "wb") as f:
            f.write(os.urandom(10 * 1024))
        print("| D | receiver first | sender first | extra |")
        print("|---|---|---|---|")
        failed = 0
        for delay in delays:
            medians = []
            for sender_first in (False, True):
                times = []
                for run in range(args.runs):
                    work = os.path.join(top, "d%s-%d-%d" % (delay, sender_first, run))
                    os.makedirs(work)
                    t = one_transfer(args.karven, args.linesim, data_path, work, delay,
                                     sender_first)
                    if t is None:
                        failed += 1
                    else:
                        times.append(t)
                medians.append(statistics.median(times) if times else float("nan"))
            print("| %g s | %.2f s | %.2f s | %+.2f |" %
                  (delay, medians[0], medians[1], medians[1] - medians[0]), flush=True)
        print("failed transfers: %d" % failed)
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
