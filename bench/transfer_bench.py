#!/usr/bin/env python3
"""Whole-transfer benchmark: karven against ZMODEM (sz/rz of lrzsz).

Both protocols move the same files between two processes over the same line
simulator (karven_linesim), one run after the other, and the figures are
printed side by side as Markdown tables. Every figure comes from this run.
ZMODEM runs as sz and rz with their usual options, and, on the 115200 and
noisy lines, also with a 4 KiB window (sz -w 4096; see ZMODEM_WINDOW).

Usage: transfer_bench.py BUILD_DIR [--quick]
  BUILD_DIR  a build holding transfer/karven and tools/karven_linesim
  --quick    fewer and smaller runs (a smoke test of the benchmark itself)

Environment:
  KARVEN_BENCH_REPEATS    runs per unthrottled case, the median is shown (5)
  KARVEN_BENCH_SEEDS      seeded runs per noisy line (5)
  KARVEN_BENCH_NOISY_KIB  file size of the noisy runs (256)
  KARVEN_BENCH_ONLY       "clean" or "noisy" to run one half only

Times. "total" runs from starting both programs until the receiver confirmed
the whole file on the line (karven: its ACK of the last block; ZMODEM: rz's
ZRINIT after ZEOF), so it holds karven's handshake of about 5.7 s: the port
settles for 9 ticks, then each side waits 90 ticks (4.9 s) of silence before
its first NAK, and the sender pauses 5 ticks before its first block. "data"
runs from the first byte of file data on the line (karven's first block,
ZMODEM's first ZDATA header) until the same confirmation. Both are read from
the simulator's trace, so neither includes the programs' start or exit.
"""

import fcntl
import os
import pty
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

MIB = 1 << 20
LINE_RATE = 115200
# After sz has ended and the file is complete, rz only waits for the "OO"
# that sz flushed away (see zmodem_data_end); it is ended after this long.
ZMODEM_LINGER_S = 0.5


class Line:
    """One karven_linesim process: the two pseudo-terminals and its trace."""

    def __init__(self, build, work, baud, line_args=(), seed=1):
        self.trace = os.path.join(work, "trace")
        self.stats = os.path.join(work, "stats")
        argv = [os.path.join(build, "tools", "karven_linesim"), "--baud", str(baud),
                "--seed", str(seed), "--trace", self.trace, "--stats", self.stats, *line_args]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        ends = {}
        while len(ends) < 2:
            text = self.proc.stdout.readline()
            if not text:
                self.proc.wait()
                raise RuntimeError("karven_linesim did not start")
            side, path = text.split()
            ends[side] = path
        # The trace counts from just before the terminals were made and
        # printed: this is its zero on our clock, within a millisecond.
        self.clock = time.monotonic()
        self.a, self.b = ends["A"], ends["B"]
        # Raw 8-bit both ends, as the programs themselves set them; the speed
        # only tells lrzsz the line rate it plans its timeouts with.
        speed = [str(baud)] if baud else []
        for path in (self.a, self.b):
            subprocess.run(["stty", "-F", path, "raw", "-echo", *speed], check=True)

    def stop(self):
        """Ends the simulator; returns its counts (key: number) and trace."""
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()
        self.proc.stdout.close()
        stats = {}
        with open(self.stats) as f:
            for text in f:
                key, value = text.strip().split("=")
                stats[key] = float(value)
        return stats, read_trace(self.trace)


def read_trace(path):
    """[(seconds since the simulator started, 'A>B' or 'B>A', bytes)]."""
    handovers = []
    with open(path) as f:
        for text in f:
            fields = text.split()
            handovers.append((float(fields[0]) / 1000, fields[1],
                              bytes(int(h, 16) for h in fields[2:])))
    return handovers


def char_seconds(baud):
    return 10.0 / baud if baud else 0.0


def karven_data_start(handovers, baud):
    """When the first block began on the line.

    The sender pauses 5 ticks (0.27 s) between the handshake and its first
    block, so the block is the first thing the sender puts on the line after
    a silence of both sides, and it reads as the header of block 1 (a length
    of 6 to 9,216, then the flags and the number 1). The handshake's own
    bytes come first and may share a group with each other (crossed NAKs
    are each answered with ACK). Its first group, less the line time of the
    bytes in it, is when its first byte started out."""
    stream = bytearray()
    for i, (t, direction, data) in enumerate(handovers):
        if direction != "A>B":
            continue
        at = len(stream)
        stream += data
        if i == 0 or t - handovers[i - 1][0] < 0.2:
            continue
        rest = bytearray(data)
        for _, later_direction, later in handovers[i + 1:]:
            if len(rest) >= 4:
                break
            if later_direction == "A>B":
                rest += later
        if len(rest) >= 4 and 6 <= (rest[0] | rest[1] << 8) <= 9216 and rest[3] == 1:
            return t - (len(stream) - at) * char_seconds(baud)
    return None


def karven_data_end(handovers, start):
    """The receiver's answer to the last block: the last byte it sent."""
    ends = [t for t, direction, _ in handovers if direction == "B>A" and t >= start]
    return ends[-1] if ends else None


def zmodem_data_start(handovers, baud):
    """When the first ZDATA header (ZDLE, 'A' or 'C', ZDATA) began on the line."""
    stream = bytearray()
    for t, direction, data in handovers:
        if direction != "A>B":
            continue
        before = len(stream)
        stream += data
        for marker in (b"\x18A\x0a", b"\x18C\x0a"):
            at = stream.find(marker, max(0, before - 2))
            if at >= 0:
                return t - (len(stream) - at) * char_seconds(baud)
    return None


def zmodem_data_end(handovers, start):
    """rz's ZRINIT after ZEOF: the file is complete and closed.

    What follows (ZFIN both ways, then "OO") ends the session, not the file.
    On a pseudo-terminal sz loses its own "OO": it flushes the terminal
    (TCIOFLUSH) right after writing it, which on a pty also drops what the
    far side has not read yet, and rz then waits twice 10 seconds for it. A
    UART would have sent it; the figures therefore stop at the file's end."""
    stream = bytearray()
    for t, direction, data in handovers:
        if direction == "B>A" and t >= start:
            before = len(stream)
            stream += data
            if stream.find(b"\x18B01", max(0, before - 3)) >= 0:
                return t
    return None


def peak_rss_kib(pid):
    """VmHWM of the program's own image. (ru_maxrss would also count the
    launching Python's image, which the child held until its exec.)"""
    try:
        with open(f"/proc/{pid}/status") as f:
            for text in f:
                if text.startswith("VmHWM:"):
                    return int(text.split()[1])
    except OSError:
        pass
    return 0


def wait_all(procs, timeout, linger=None):
    """Waits for every process; returns {name: (exit status, rusage, peak RSS KiB)}.

    linger = (name, other, ready): once `other` has ended with 0 and ready()
    holds, `name` gets ZMODEM_LINGER_S more and is then ended, counting as 0.
    On the timeout the rest are killed and their status is None."""
    done = {}
    peak = dict.fromkeys(procs, 0)
    deadline = time.monotonic() + timeout
    linger_until = None
    while len(done) < len(procs):
        for name, proc in procs.items():
            if name in done:
                continue
            peak[name] = max(peak[name], peak_rss_kib(proc.pid))
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                done[name] = (os.waitstatus_to_exitcode(status), usage, peak[name])
        now = time.monotonic()
        if linger and linger[0] not in done and done.get(linger[1], (None,))[0] == 0:
            if linger_until is None and linger[2]():
                linger_until = now + ZMODEM_LINGER_S
            if linger_until is not None and now > linger_until:
                proc = procs[linger[0]]
                proc.terminate()
                _, _, usage = os.wait4(proc.pid, 0)
                done[linger[0]] = (0, usage, peak[linger[0]])
        if now > deadline:
            for name, proc in procs.items():
                if name not in done:
                    proc.kill()
                    _, _, usage = os.wait4(proc.pid, 0)
                    done[name] = (None, usage, peak[name])
        time.sleep(0.005)
    for proc in procs.values():
        proc.returncode = 0  # reaped above; keeps Popen from waiting again
    return done


def spawn(argv, cwd, env=None, port=None):
    """Starts one side; `port` (a terminal path) becomes its stdin and stdout."""
    if port is None:
        return subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(port, "r+b", buffering=0) as tty:
        return subprocess.Popen(argv, cwd=cwd, env=env, stdin=tty, stdout=tty,
                                stderr=subprocess.DEVNULL)


def spawn_on_screen(argv, cwd, env):
    """Starts a program on a pseudo-terminal of 80x25 whose output is read and
    dropped, so that it draws its screen as on a user's terminal."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))

    def drain():
        try:
            while os.read(master, 65536):
                pass
        except OSError:
            pass
        os.close(master)

    threading.Thread(target=drain, daemon=True).start()
    proc = subprocess.Popen(argv, cwd=cwd, env={**env, "TERM": "xterm-256color"},
                            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    return proc


def run_karven(build, line, src, recv_dir, timeout, screen=False):
    karven = os.path.abspath(os.path.join(build, "transfer", "karven"))
    name = os.path.basename(src)
    send_argv, send_dir = [karven, "S1", name], os.path.dirname(src)
    send_env = {**os.environ, "KARVEN_COM1": line.a}
    procs = {"recv": spawn([karven, "R1", name], recv_dir, {**os.environ, "KARVEN_COM1": line.b}),
             "send": (spawn_on_screen(send_argv, send_dir, send_env) if screen
                      else spawn(send_argv, send_dir, send_env))}
    return wait_all(procs, timeout)


def run_karven_screen(build, line, src, recv_dir, timeout):
    return run_karven(build, line, src, recv_dir, timeout, screen=True)


def run_zmodem(build, line, src, recv_dir, timeout, window=None):
    # -b binary (no CR/LF translation), -y overwrite, -q quiet. By default
    # sz escapes few byte values (ZDLE, and DLE, XON, XOFF with or without
    # bit 7: 7 of 256, so 2.7 percent more bytes on random data), not all
    # control characters (that would be -e).
    # With -w the sender waits for the receiver's acknowledgement once this
    # many bytes are unacknowledged, instead of streaming freely.
    name = os.path.basename(src)
    window_args = ["-w", str(window)] if window else []
    procs = {"recv": spawn(["rz", "-b", "-y", "-q"], recv_dir, port=line.b),
             "send": spawn(["sz", "-b", "-q", *window_args, name], os.path.dirname(src),
                           port=line.a)}
    received = os.path.join(recv_dir, name)
    complete = lambda: os.path.exists(received) and filecmp_same(src, received)
    return wait_all(procs, timeout, linger=("recv", "send", complete))


def run_zmodem_window(build, line, src, recv_dir, timeout):
    return run_zmodem(build, line, src, recv_dir, timeout, window=ZMODEM_WINDOW)


# A pseudo-terminal queues up to about 64 KiB that the simulator has not yet
# taken (a UART's driver queues 4 KiB). Streaming freely, sz fills it, and
# after each damaged subpacket rz must skip all of it before the resent data
# comes: 1 to 2 seconds an error at 115200. A window bounds that queue, as a
# careful user of sz would on such a line.
ZMODEM_WINDOW = 4096
PROTOCOLS = {"karven": (run_karven, karven_data_start, karven_data_end),
             "zmodem": (run_zmodem, zmodem_data_start, zmodem_data_end),
             f"zmodem -w {ZMODEM_WINDOW}": (run_zmodem_window, zmodem_data_start,
                                            zmodem_data_end)}
# The same karven runs with the sender's status screen drawn.
KARVEN_ON_SCREEN = (run_karven_screen, karven_data_start, karven_data_end)


def transfer(build, protocol, src, baud, line_args=(), seed=1):
    """One transfer of `src` over a fresh line; returns its measurements."""
    runner, data_start, data_end = (KARVEN_ON_SCREEN if protocol == "karven, screen shown"
                                    else PROTOCOLS[protocol])
    size = os.path.getsize(src)
    line_time = size / (baud / 10) if baud else 0
    with tempfile.TemporaryDirectory(prefix="karven-bench-") as work:
        recv_dir = os.path.join(work, "recv")
        os.mkdir(recv_dir)
        line = Line(build, work, baud, line_args, seed)
        try:
            start = time.monotonic()
            done = runner(build, line, src, recv_dir, timeout=3 * line_time + 150)
            ended = time.monotonic()
            time.sleep(0.05)  # the simulator hands over what is still due
        finally:
            stats, handovers = line.stop()
        received = os.path.join(recv_dir, os.path.basename(src))
        ok = (os.path.exists(received) and filecmp_same(src, received)
              and all(d[0] == 0 for d in done.values()))
    first = data_start(handovers, baud)
    last = data_end(handovers, first) if first is not None else None
    timed = ok and last is not None
    result = {"ok": ok, "size": size, "stats": stats, "ended": ended - start,
              "total": last + line.clock - start if timed else None,
              "data": last - first if timed else None,
              "line_bytes": stats["ab_bytes_in"]}
    for side, (status, usage, rss) in done.items():
        result[side + "_status"] = status
        result[side + "_cpu"] = usage.ru_utime + usage.ru_stime
        result[side + "_rss_kib"] = rss
    return result


def filecmp_same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 16), fb.read(1 << 16)
            if x != y:
                return False
            if not x:
                return True


def make_files(directory, size):
    """RANDOM.BIN (incompressible) and ZEROS.BIN: zeros with a 48-byte
    stretch of random bytes or text about every 512 bytes (about 9 percent
    not zero), like a sparse image or a padded binary."""
    rng = random.Random(20240601)
    files = {"random": os.path.join(directory, "RANDOM.BIN"),
             "mostly-zero": os.path.join(directory, "ZEROS.BIN")}
    with open(files["random"], "wb") as f:
        f.write(rng.randbytes(size))
    data = bytearray(size)
    for _ in range(size // 512):
        at = rng.randrange(size - 64)
        text = b"0123456789" * 4 + b"ABCDEFGH"
        data[at:at + 48] = rng.randbytes(48) if rng.random() < 0.5 else text
    with open(files["mostly-zero"], "wb") as f:
        f.write(data)
    return files


def median_result(runs):
    """The per-figure median of repeated runs (all must have succeeded)."""
    if not all(r["ok"] for r in runs):
        return next(r for r in runs if not r["ok"])
    merged = dict(runs[0])
    for key, value in runs[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            merged[key] = statistics.median(r[key] for r in runs)
    return merged


# Formatting ---------------------------------------------------------------

def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def rate(result, key):
    t = result.get(key)
    return result["size"] / t if result["ok"] and t else None


def row(cells):
    return "| " + " | ".join(cells) + " |"


THROUGHPUT_HEAD = ["line", "data", "protocol", "ok", "total s", "data s", "B/s total",
                   "B/s data", "efficiency total", "efficiency data", "line bytes / file bytes"]
COST_HEAD = ["line", "data", "protocol", "CPU s/MiB send", "CPU s/MiB recv",
             "% of a core send", "% of a core recv", "peak RSS KiB send", "peak RSS KiB recv"]


def header(cells):
    return row(cells) + "\n" + row(["---"] * len(cells))


def throughput_rows(line_name, baud, kind, results):
    capacity = baud / 10 if baud else None
    out = []
    for p, r in results.items():
        out.append(row([line_name, kind, p, "yes" if r["ok"] else "NO",
                        fmt(r["total"], ".2f"), fmt(r["data"], ".3f"),
                        fmt(rate(r, "total"), ".0f"), fmt(rate(r, "data"), ".0f"),
                        fmt(ratio(rate(r, "total"), capacity), ".2%"),
                        fmt(ratio(rate(r, "data"), capacity), ".2%"),
                        fmt(r["line_bytes"] / r["size"], ".4f")]))
    k, z = results["karven"], results["zmodem"]
    out.append(row([line_name, kind, "**karven/ZMODEM**", "",
                    fmt(ratio(k["total"], z["total"]), ".2f"),
                    fmt(ratio(k["data"], z["data"]), ".2f"),
                    fmt(ratio(rate(k, "total"), rate(z, "total")), ".3f"),
                    fmt(ratio(rate(k, "data"), rate(z, "data")), ".3f"), "", "",
                    fmt(ratio(k["line_bytes"], z["line_bytes"]), ".3f")]))
    return out


def cost_rows(line_name, baud, kind, results):
    """CPU of the whole process (getrusage of the child). The share of a core
    divides it by the data phase, which overstates karven's a little (its
    handshake is nearly idle); unthrottled, where start-up would dominate
    that share, only the CPU per MiB is shown."""
    out = []
    for p, r in results.items():
        mib = r["size"] / MIB
        data = r["data"] if baud else None
        out.append(row([line_name, kind, p,
                        f"{r['send_cpu'] / mib:.4f}", f"{r['recv_cpu'] / mib:.4f}",
                        fmt(ratio(r["send_cpu"], data), ".2%"),
                        fmt(ratio(r["recv_cpu"], data), ".2%"),
                        f"{r['send_rss_kib']:.0f}", f"{r['recv_rss_kib']:.0f}"]))
    k, z = results["karven"], results["zmodem"]
    out.append(row([line_name, kind, "**karven/ZMODEM**",
                    fmt(ratio(k["send_cpu"], z["send_cpu"]), ".2f"),
                    fmt(ratio(k["recv_cpu"], z["recv_cpu"]), ".2f"), "", "",
                    fmt(ratio(k["send_rss_kib"], z["send_rss_kib"]), ".2f"),
                    fmt(ratio(k["recv_rss_kib"], z["recv_rss_kib"]), ".2f")]))
    return out


# The two parts ------------------------------------------------------------

def clean_part(build, files, repeats):
    everyone, plain = list(PROTOCOLS), ["karven", "zmodem"]
    lines = [(f"{LINE_RATE}", LINE_RATE, (), 1, everyone),
             ("unthrottled", 0, (), repeats, plain),
             ("unthrottled, 50 µs groups", 0, ("--grain-us", "50"), repeats, plain)]
    throughput, cost = [], []
    screen_rows = []
    for kind, path in files.items():
        r = transfer(build, "karven, screen shown", path, LINE_RATE)
        mib = r["size"] / MIB
        screen_rows.append(row([f"{LINE_RATE}", kind, "yes" if r["ok"] else "NO",
                                fmt(r["data"], ".2f"), f"{r['send_cpu'] / mib:.4f}",
                                fmt(ratio(r["send_cpu"], r["data"]), ".2%"),
                                f"{r['send_rss_kib']:.0f}"]))
        print("#", screen_rows[-1], file=sys.stderr, flush=True)
    for line_name, baud, line_args, runs, protocols in lines:
        for kind, path in files.items():
            # Runs alternate between the protocols, so that a change in the
            # machine's load falls on all of them alike.
            runs_of = {p: [] for p in protocols}
            for _ in range(runs):
                for p in protocols:
                    runs_of[p].append(transfer(build, p, path, baud, line_args))
            results = {p: median_result(r) for p, r in runs_of.items()}
            throughput += throughput_rows(line_name, baud, kind, results)
            cost += cost_rows(line_name, baud, kind, results)
            for text in throughput[-len(protocols) - 1:-1]:
                print("#", text, file=sys.stderr, flush=True)
    print(f"Clean line, {os.path.getsize(files['random'])} bytes a file; unthrottled rows: "
          f"median of {repeats} runs.\n")
    print(header(THROUGHPUT_HEAD))
    print("\n".join(throughput))
    print()
    print(header(COST_HEAD))
    print("\n".join(cost))
    print()
    print("karven's sender with its status screen drawn on an 80x25 pseudo-terminal "
          "(TERM=xterm-256color):\n")
    print(header(["line", "data", "ok", "data s", "CPU s/MiB send", "% of a core send",
                  "peak RSS KiB send"]))
    print("\n".join(screen_rows))
    print(flush=True)


NOISY_HEAD = ["bit error rate", "protocol", "succeeded", "bit flips a run",
              "goodput B/s data (succeeded runs)", "goodput B/s total (all runs)",
              "efficiency total", "each run: outcome, seconds"]


def noisy_part(build, path, seeds):
    size = os.path.getsize(path)
    print(f"Noisy line at {LINE_RATE}, bit errors both ways, {size} random bytes, "
          f"seeds {seeds[0]} to {seeds[-1]}.\n")
    print(header(NOISY_HEAD), flush=True)
    for ber in ("1e-6", "1e-5"):
        for p in PROTOCOLS:
            runs = [transfer(build, p, path, LINE_RATE, ("--ber", ber), seed) for seed in seeds]
            good = [r for r in runs if r["ok"]]
            flips = statistics.mean(r["stats"]["ab_bit_flips"] + r["stats"]["ba_bit_flips"]
                                    for r in runs)
            spent = sum(r["total"] if r["ok"] else r["ended"] for r in runs)
            data_times = [r["data"] for r in good]
            goodput_data = len(good) * size / sum(data_times) if good else None
            goodput_total = len(good) * size / spent
            outcome = ", ".join(
                (f"ok {r['total']:.0f}" if r["ok"]
                 else f"failed (exit {r['send_status']}/{r['recv_status']}) {r['ended']:.0f}")
                for r in runs)
            print(row([ber, p, f"{len(good)}/{len(runs)}", f"{flips:.1f}",
                       fmt(goodput_data, ".0f"), f"{goodput_total:.0f}",
                       f"{goodput_total / (LINE_RATE / 10):.2%}", outcome]), flush=True)
    print()


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    build = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    for tool in ("sz", "rz"):
        if shutil.which(tool) is None:
            sys.exit(f"transfer_bench: {tool} not found (apt-get install lrzsz)")
    only = os.environ.get("KARVEN_BENCH_ONLY", "")
    repeats = int(os.environ.get("KARVEN_BENCH_REPEATS", "1" if quick else "5"))
    seeds = list(range(1, 1 + int(os.environ.get("KARVEN_BENCH_SEEDS", "1" if quick else "5"))))
    noisy_kib = int(os.environ.get("KARVEN_BENCH_NOISY_KIB", "16" if quick else "256"))
    with tempfile.TemporaryDirectory(prefix="karven-bench-files-") as files_dir:
        if only in ("", "clean"):
            clean_part(build, make_files(files_dir, (64 << 10) if quick else MIB), repeats)
        if only in ("", "noisy"):
            noisy_dir = os.path.join(files_dir, "noisy")
            os.mkdir(noisy_dir)
            noisy_part(build, make_files(noisy_dir, noisy_kib << 10)["random"], seeds)


if __name__ == "__main__":
    main()
