#!/usr/bin/env python3
"""Console benchmark: the line on standard input and output, and karven on
the board's own terminal, against the same transfer on a port named in
KARVEN_COM1.

The board's side changes, the PC's does not (`karven S1` or `karven R1` on
the line simulator's A end, by name). The board's side on the B end is one
of
  named    karven R1/S1 with KARVEN_COM1 = the B end (the reference)
  stdio    karven R-/S- with the B end as standard input and output
  console  karven R-/S- in a session of its own whose controlling terminal
           is the B end, standard error on it too: a board's login shell
           on its serial console
and, unpaced only, both sides on a pipe pair (`karven S-` and `karven R-`,
no simulator), against named at the same speed. Each run moves 1 MiB of
random bytes, one way or the other; the variants alternate within a run and
the median is shown. The receiver is started first, the sender 50 ms after
it (a sender that speaks first waits out the handshake's late-ACK window,
about 4.6 s, on any line); a transfer's time runs from starting the first
side until both have ended with 0, and the files are compared. "x / named"
is the ratio of the medians; the goal is at most 1.02.

Usage: console_bench.py BUILD_DIR [--quick]
  BUILD_DIR  a build holding transfer/karven and tools/karven_linesim
  --quick    one run of each, 128 KiB (a smoke test of the benchmark itself)

Environment:
  KARVEN_BENCH_REPEATS        unpaced runs of each case (5)
  KARVEN_BENCH_PACED_REPEATS  runs at 115200 baud of each case, 90 s each (1)
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import karvenharness as kh  # noqa: E402
from karvenharness import MIB, fmt, ratio  # noqa: E402

GOAL = 1.02
NAME = "DATA.BIN"
SPEEDS = [("115200", 115200), ("unpaced", 0)]
DIRECTIONS = [("board receives", False), ("board sends", True)]


def start_board(karven, variant, mode, cwd, port):
    """The board's karven on the line's B end as the variant has it."""
    if variant == "named":
        return kh.start_karven(karven, mode + "1", NAME, cwd, port)
    argv = [karven, mode + "-", NAME]
    if variant == "stdio":
        with open(port, "r+b", buffering=0) as tty:
            return subprocess.Popen(argv, cwd=cwd, stdin=tty, stdout=tty,
                                    stderr=subprocess.DEVNULL)
    # console: a new session; the first terminal it opens becomes its
    # controlling terminal.
    def own_terminal():
        fd = os.open(port, os.O_RDWR)
        for std in (0, 1, 2):
            os.dup2(fd, std)
        os.close(fd)
    return subprocess.Popen(argv, cwd=cwd, start_new_session=True, preexec_fn=own_terminal)


def one_transfer(karven, linesim, data_path, work, variant, baud, board_sends):
    """Seconds of one whole transfer, or None when it failed."""
    board_dir, pc_dir = os.path.join(work, "board"), os.path.join(work, "pc")
    os.makedirs(board_dir)
    os.makedirs(pc_dir)
    send_dir, recv_dir = (board_dir, pc_dir) if board_sends else (pc_dir, board_dir)
    shutil.copyfile(data_path, os.path.join(send_dir, NAME))
    line = None
    procs = {}
    try:
        start = time.monotonic()
        if variant == "pipes":
            to_recv, to_send = os.pipe(), os.pipe()
            procs["recv"] = subprocess.Popen([karven, "R-", NAME], cwd=recv_dir, stdin=to_recv[0],
                                             stdout=to_send[1], stderr=subprocess.DEVNULL)
            time.sleep(0.05)
            procs["send"] = subprocess.Popen([karven, "S-", NAME], cwd=send_dir, stdin=to_send[0],
                                             stdout=to_recv[1], stderr=subprocess.DEVNULL)
            for fd in (*to_recv, *to_send):
                os.close(fd)
        else:
            line = kh.Line(linesim, work, baud, max_seconds=600, trace=False)
            start = time.monotonic()
            board = lambda: start_board(karven, variant, "S" if board_sends else "R",  # noqa: E731
                                        board_dir, line.b)
            pc = lambda: kh.start_karven(karven, "R1" if board_sends else "S1",  # noqa: E731
                                         NAME, pc_dir, line.a)
            # The receiver first: a sender that spoke first waits out the
            # handshake's late-ACK window (about 4.6 s) whatever its line.
            first, second = (pc, board) if board_sends else (board, pc)
            procs["first"] = first()
            time.sleep(0.05)
            procs["second"] = second()
        ended = kh.wait_all(procs, 600)
        seconds = max(e.at for e in ended.values()) - start
    finally:
        if line:
            line.stop()
    ok = all(e.status == 0 for e in ended.values()) and \
        kh.same_file(os.path.join(recv_dir, NAME), data_path)
    return seconds if ok else None


def main():
    quick = "--quick" in sys.argv[2:]
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    karven, linesim = kh.karven_paths(sys.argv[1])
    size = 128 * 1024 if quick else MIB
    repeats = {0: 1 if quick else int(os.environ.get("KARVEN_BENCH_REPEATS", "5")),
               115200: 1 if quick else int(os.environ.get("KARVEN_BENCH_PACED_REPEATS", "1"))}
    root = tempfile.mkdtemp(prefix="karven-console-bench-")
    rows = []
    try:
        data_path = os.path.join(root, "data")
        with open(data_path, "wb") as f:
            f.write(os.urandom(size))
        print(f"{size} bytes random a transfer; median of the runs shown")
        for speed_name, baud in SPEEDS:
            for direction, board_sends in DIRECTIONS:
                # A pipe pair has no board: it is measured once, unpaced.
                variants = ["named", "stdio", "console"] + \
                    (["pipes"] if baud == 0 and not board_sends else [])
                times = {v: [] for v in variants}
                for run in range(repeats[baud]):
                    order = variants[run % len(variants):] + variants[:run % len(variants)]
                    for variant in order:
                        work = os.path.join(root, f"{speed_name}-{board_sends}-{variant}-{run}")
                        seconds = one_transfer(karven, linesim, data_path, work, variant, baud,
                                               board_sends)
                        shutil.rmtree(work, ignore_errors=True)
                        if seconds is None:
                            sys.exit(f"console_bench: {variant}, {speed_name}, {direction}: "
                                     f"run {run + 1} failed")
                        times[variant].append(seconds)
                        print(f"  {speed_name}, {direction}, {variant} {run + 1}: "
                              f"{seconds:.3f} s", file=sys.stderr, flush=True)
                named = statistics.median(times["named"])
                for variant in variants:
                    median = statistics.median(times[variant])
                    rows.append([speed_name, direction, variant, str(len(times[variant])),
                                 fmt(median, ".3f"), fmt(ratio(median, named), ".4f"),
                                 ", ".join(f"{t:.3f}" for t in times[variant])])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(kh.md_header(["line", "direction", "board's side", "runs", "median s", "x / named",
                        "the runs (s)"], ["l", "l", "l", "r", "r", "r", "l"]))
    for row in rows:
        print(kh.md_row(row))
    worst = max(float(r[5]) for r in rows)
    print(f"\nGoal: every variant at most {GOAL} x named; worst {worst:.4f}: "
          f"{'met' if worst <= GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
