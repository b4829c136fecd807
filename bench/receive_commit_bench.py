#!/usr/bin/env python3
"""What it costs the whole transfer that the receiver writes into a staged
file and gives it its name only at the end (data flushed, renamed without
replacing, folder flushed), against a karven built without that.

Both karven binaries move the same file over the line simulator at 115200
baud, one transfer after the other and alternating, each with a fresh
receiving folder that holds an older copy of the file (so each receive moves
one aside to .OLD, as most do). A transfer's time runs from starting the
receiver (the sender is started right after it) until the receiver has
ended with 0, so it holds the receiver's whole ending. The medians and their
ratio are printed; the received files are compared with the sent one.

Usage: receive_commit_bench.py BEFORE AFTER LINESIM [--runs N] [--kib K] [--dir D]
  BEFORE, AFTER  two karven programs (the same build type, Release)
  LINESIM        karven_linesim
  --runs N       transfers of each (5)
  --kib K        file size in KiB (300: about 27 s at 115200)
  --dir D        where the folders are made (the working folder), so the
                 disk is the one that files are received on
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


def one_transfer(karven, linesim, data_path, work):
    """Seconds from the receiver's start to its exit, or None on failure."""
    send_dir, recv_dir = os.path.join(work, "send"), os.path.join(work, "recv")
    os.makedirs(send_dir)
    os.makedirs(recv_dir)
    shutil.copyfile(data_path, os.path.join(send_dir, NAME))
    with open(os.path.join(recv_dir, NAME), "wb") as older:
        older.write(b"the older copy\n")
    line = kh.Line(linesim, work, BAUD, max_seconds=600, trace=False)
    try:
        start = time.monotonic()
        receiver = kh.start_karven(karven, "R1", NAME, recv_dir, line.b)
        sender = kh.start_karven(karven, "S1", NAME, send_dir, line.a)
        received = receiver.wait(600)
        seconds = time.monotonic() - start
        sent = sender.wait(60)
    finally:
        line.stop()
    same = kh.same_file(os.path.join(recv_dir, NAME), data_path)
    return seconds if received == 0 and sent == 0 and same else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("linesim")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--kib", type=int, default=300)
    parser.add_argument("--dir", default=".")
    args = parser.parse_args()
    for program in ("before", "after", "linesim"):
        setattr(args, program, os.path.abspath(getattr(args, program)))
    root = tempfile.mkdtemp(prefix="karven-commit-bench-", dir=args.dir)
    try:
        data_path = os.path.join(root, "data")
        with open(data_path, "wb") as f:
            f.write(os.urandom(args.kib * 1024))
        times = {"before": [], "after": []}
        for run in range(args.runs):
            for label in ("before", "after"):
                work = os.path.join(root, f"{label}-{run}")
                seconds = one_transfer(getattr(args, label), args.linesim, data_path, work)
                if seconds is None:
                    sys.exit(f"the {label} transfer {run + 1} failed")
                times[label].append(seconds)
                shutil.rmtree(work)
                print(f"{label} {run + 1}: {seconds:.3f} s", flush=True)
        before, after = statistics.median(times["before"]), statistics.median(times["after"])
        print(f"{args.kib} KiB random at {BAUD} baud, median of {args.runs} transfers each")
        print(f"before {before:.3f} s, after {after:.3f} s, ratio after/before {after / before:.4f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
