#!/usr/bin/env python3
"""Whole-transfer benchmark: karven against ZMODEM (sz/rz of lrzsz) and
C-Kermit (Debian's ckermit).

Every program moves the same files between two processes over the same
line simulator (karven_linesim), one run after the other, and the figures
are printed side by side as Markdown tables. Every figure comes from this
run. ZMODEM runs as sz and rz with their usual options, and, on the 115200
and noisy lines, also with a 4 KiB window (sz -w 4096; see ZMODEM_WINDOW).
C-Kermit runs with the settings of KERMIT_SETTINGS (no control prefixing,
no streaming, binary).

Usage: transfer_bench.py BUILD_DIR [--quick]
  BUILD_DIR  a build holding transfer/karven and tools/karven_linesim
  --quick    fewer and smaller runs (a smoke test of the benchmark itself)

Environment:
  KARVEN_BENCH_REPEATS    runs per unthrottled and high-speed case and of
                          the start-up rows, the median is shown (5)
  KARVEN_BENCH_SEEDS      seeded runs per noisy line (5)
  KARVEN_BENCH_NOISY_KIB  file size of the noisy runs (256)
  KARVEN_BENCH_ONLY       "clean" (115200 and unthrottled), "high" (921,600
                          and 3,000,000 baud with 16 and 1 ms latency) or
                          "noisy" to run one part only; the start-up rows
                          and goals of the lines run follow

Times. "total" runs from starting both programs until the receiver confirmed
the whole file on the line (karven: its ACK of the last block; ZMODEM: rz's
ZRINIT after ZEOF; C-Kermit: the receiver's ACK of the end-of-file packet),
so it holds karven's start: the port settles for 9 ticks (0.5 s), the
handshake, and the sender pauses 5 ticks (0.27 s) before its first block.
"data" runs from the first byte of file data on the line (karven's first
block, ZMODEM's first ZDATA header, C-Kermit's first data packet) until the
same confirmation; "before the data" is the rest of "total". The ends are
read from the simulator's trace, so none includes the programs' exit.
"start-up" is the other way round: from starting the sender, with its
receiver already waiting, to the sender's exit, for a file of 1,000 bytes.
"""

import bisect
import os
import random
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import karvenharness as kh  # noqa: E402
from karvenharness import BLOCK_HEADER, MIB, fmt, ratio  # noqa: E402

LINE_RATE = 115200
# After sz has ended and the file is complete, rz only waits for the "OO"
# that sz flushed away (see zmodem_data_end); it is ended after this long.
ZMODEM_LINGER_S = 0.5
# The start-up row: the receiver waits this long before the sender starts.
STARTUP_WAIT_S = 1.0
STARTUP_SIZE = 1000


def char_seconds(baud):
    return 10.0 / baud if baud else 0.0


def karven_first_block(handovers):
    """The hand-over that begins the first block, and where in the sender's
    stream that is: (index into handovers, offset), or None.

    The sender pauses 5 ticks (0.27 s) between the handshake and its first
    block, so the block is the first thing the sender puts on the line after
    a silence of both sides, and it reads as the header of block 1 (a length
    of 6 to 9,216, then the flags and the number 1). The handshake's own
    bytes come first and may share a group with each other (crossed NAKs
    are each answered with ACK)."""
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
            return i, at
    return None


def karven_data_start(handovers, baud):
    """When the first block began on the line: its first group, less the
    line time of the bytes in it."""
    found = karven_first_block(handovers)
    if found is None:
        return None
    t, _, data = handovers[found[0]]
    return t - len(data) * char_seconds(baud)


def karven_data_end(handovers, start):
    """The receiver's answer to the last block: the last byte it sent."""
    ends = [t for t, direction, _ in handovers if direction == "B>A" and t >= start]
    return ends[-1] if ends else None


def karven_timeline(handovers, baud):
    """Where karven's time went, from the trace (every time is when the
    simulator handed bytes over, so after the line's latency):

    first_byte   the first hand-over of either side (the port has settled
                 and the first NAK went out)
    handshake    from there to the last hand-over before the first block
    pause        from there to the first block
    blocks       [(wire length, file bytes, first byte in, last byte in,
                 reply at the sender)] in the order sent, each reply the
                 first hand-over from the receiver after the block's last
                 byte arrived
    Returns None when the trace holds no block."""
    found = karven_first_block(handovers)
    if found is None:
        return None
    first_index, offset = found
    stream, marks = stream_of(handovers, "A>B")
    replies = [t for t, d, _ in handovers if d == "B>A"]
    blocks = []
    while offset + BLOCK_HEADER <= len(stream):
        length = kh.block_length(stream[offset:offset + 2])
        if not kh.BLOCK_OVERHEAD <= length <= kh.BLOCK_MAX_LENGTH or offset + length > len(stream):
            break
        body = stream[offset + BLOCK_HEADER:offset + length - 2]
        compressed = stream[offset + 2] & kh.BLOCK_COMPRESSED
        file_bytes = len(kh.expand(body) or b"") if compressed else len(body)
        first, last = time_at(marks, offset), time_at(marks, offset + length - 1)
        reply = replies[bisect.bisect_left(replies, last)] if replies and replies[-1] >= last \
            else None
        blocks.append((length, file_bytes, first, last, reply))
        offset += length
    begun = handovers[0][0]
    handshake_end = handovers[first_index - 1][0] if first_index else begun
    return {"first_byte": begun, "handshake": handshake_end - begun,
            "pause": karven_data_start(handovers, baud) - handshake_end, "blocks": blocks}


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


# C-Kermit ----------------------------------------------------------------

# A packet's first bytes: the mark, a length and a sequence number (both
# printable) and its type. Data that happens to look like one cannot
# mislead: the first data packet follows only the text of the packets that
# open the session, and the end-of-file packet is the last "Z" the sender
# sent, after all of the data.
def kermit_packet(kind):
    return re.compile(rb"\x01[\x20-\x7e]([\x20-\x7e])" + kind)


def stream_of(handovers, direction, since=0.0):
    """The bytes one side received, with the time each handover's bytes
    arrived: (bytes, [(index of its first byte, seconds)])."""
    stream, marks = bytearray(), []
    for t, d, data in handovers:
        if d == direction and t >= since:
            marks.append((len(stream), t))
            stream += data
    return bytes(stream), marks


def time_at(marks, index):
    """When the byte at `index` arrived."""
    found = None
    for start, t in marks:
        if start > index:
            break
        found = t
    return found


def kermit_data_start(handovers, baud):
    """When the first data packet began on the line."""
    stream, marks = stream_of(handovers, "A>B")
    found = kermit_packet(b"D").search(stream)
    if not found:
        return None
    # The handover that holds it, less the line time of what came before
    # the packet's mark within that handover.
    at = time_at(marks, found.start())
    end = next((start for start, _ in marks if start > found.start()), len(stream))
    return at - (end - found.start()) * char_seconds(baud)


def kermit_data_end(handovers, start):
    """The receiver's ACK of the end-of-file packet: the file is closed."""
    sent, sent_marks = stream_of(handovers, "A>B", start)
    eof = None
    for eof in kermit_packet(b"Z").finditer(sent):
        pass
    if eof is None:
        return None
    eof_at = time_at(sent_marks, eof.start())
    acks, ack_marks = stream_of(handovers, "B>A", eof_at)
    ack = re.compile(rb"\x01[\x20-\x7e]" + re.escape(eof.group(1)) + rb"Y").search(acks)
    return time_at(ack_marks, ack.start()) if ack else None


KERMIT_SETTINGS = ["set carrier-watch off", "set flow none", "set parity none",
                   "set prefixing none", "set streaming off", "set file type binary",
                   "set transfer mode manual", "set file names literal"]


def start_kermit(port, baud, cwd, work, role, actions):
    """C-Kermit on `port` through a command file: SET LINE, the settings,
    the actions, then exit 0, or 1 when the transfer failed."""
    script = os.path.join(work, f"{role}.ksc")
    speed = [f"set speed {baud}"] if baud else []
    with open(script, "w") as f:
        f.write("\n".join([f"set line {port}", "if fail exit 2", *speed, *KERMIT_SETTINGS,
                           *actions, "if fail exit 1", "exit 0"]) + "\n")
    # -Y: no initialization file; -B: no controlling terminal.
    return kh.start_quietly(["kermit", "-Y", "-B", "-C", f"take {script}"], cwd)


# The protocols -------------------------------------------------------------

class Protocol:
    """How to start one protocol's two programs and read its phases from
    the trace. Each start_* gets (build, line, src, recv_dir, work)."""

    def __init__(self, name, start_receiver, start_sender, data_start, data_end,
                 linger=False, peer=None, timeline=None):
        self.name = name
        self.start_receiver, self.start_sender = start_receiver, start_sender
        self.data_start, self.data_end = data_start, data_end
        self.linger = linger  # rz waits for an "OO" that sz flushed away
        self.peer = peer      # the peer karven is compared with, or None
        self.timeline = timeline  # reads the block by block time line, or None


def karven_side(mode, screen=False):
    def start(build, line, src, recv_dir, work):
        karven, _ = kh.karven_paths(build)
        name = os.path.basename(src)
        port, cwd = (line.b, recv_dir) if mode == "R1" else (line.a, os.path.dirname(src))
        if screen:
            env = {**os.environ, "KARVEN_COM1": port}
            return kh.start_on_screen([karven, mode, name], cwd, env)
        return kh.start_karven(karven, mode, name, cwd, port)
    return start


def rz(build, line, src, recv_dir, work):
    # -b binary (no CR/LF translation), -y overwrite, -q quiet.
    return kh.start_on_port(["rz", "-b", "-y", "-q"], recv_dir, line.b)


def sz(window=None):
    # By default sz escapes few byte values (ZDLE, and DLE, XON, XOFF with
    # or without bit 7: 7 of 256, so 2.7 percent more bytes on random data),
    # not all control characters (that would be -e). With -w the sender
    # waits for the receiver's acknowledgement once this many bytes are
    # unacknowledged, instead of streaming freely.
    window_args = ["-w", str(window)] if window else []

    def start(build, line, src, recv_dir, work):
        return kh.start_on_port(["sz", "-b", "-q", *window_args, os.path.basename(src)],
                                os.path.dirname(src), line.a)
    return start


def kermit_receiver(build, line, src, recv_dir, work):
    return start_kermit(line.b, line.baud, recv_dir, work, "receiver",
                        ["set file collision overwrite", "receive"])


def kermit_sender(build, line, src, recv_dir, work):
    return start_kermit(line.a, line.baud, os.path.dirname(src), work, "sender",
                        [f"send {os.path.basename(src)}"])


# A pseudo-terminal queues up to about 64 KiB that the simulator has not yet
# taken (a UART's driver queues 4 KiB). Streaming freely, sz fills it, and
# after each damaged subpacket rz must skip all of it before the resent data
# comes: 1 to 2 seconds an error at 115200. A window bounds that queue, as a
# careful user of sz would on such a line.
ZMODEM_WINDOW = 4096
ZMODEM, KERMIT = "zmodem", "c-kermit"
PROTOCOLS = {p.name: p for p in [
    Protocol("karven", karven_side("R1"), karven_side("S1"), karven_data_start, karven_data_end,
             timeline=karven_timeline),
    Protocol(ZMODEM, rz, sz(), zmodem_data_start, zmodem_data_end, linger=True, peer="ZMODEM"),
    Protocol(f"zmodem -w {ZMODEM_WINDOW}", rz, sz(ZMODEM_WINDOW), zmodem_data_start,
             zmodem_data_end, linger=True),
    Protocol(KERMIT, kermit_receiver, kermit_sender, kermit_data_start, kermit_data_end,
             peer="C-Kermit"),
]}
# The same karven runs with the sender's status screen drawn.
KARVEN_ON_SCREEN = Protocol("karven, screen shown", karven_side("R1"),
                            karven_side("S1", screen=True), karven_data_start, karven_data_end)


def run_pair(protocol, build, line, src, recv_dir, work, timeout, stagger=0.0):
    """Starts the receiver, then after `stagger` seconds the sender, and
    waits for both: ({"recv"|"send": Ended}, when the sender started)."""
    procs = {"recv": protocol.start_receiver(build, line, src, recv_dir, work)}
    if stagger:
        time.sleep(stagger)
    sender_started = time.monotonic()
    procs["send"] = protocol.start_sender(build, line, src, recv_dir, work)
    received = os.path.join(recv_dir, os.path.basename(src))
    linger = None
    if protocol.linger:
        complete = lambda: os.path.exists(received) and kh.same_file(src, received)
        linger = ("recv", "send", complete, ZMODEM_LINGER_S)
    return kh.wait_all(procs, timeout, linger=linger), sender_started


def transfer(build, protocol, src, baud, line_args=(), seed=1, stagger=0.0):
    """One transfer of `src` over a fresh line; returns its measurements."""
    protocol = KARVEN_ON_SCREEN if protocol == KARVEN_ON_SCREEN.name else PROTOCOLS[protocol]
    _, linesim = kh.karven_paths(build)
    size = os.path.getsize(src)
    line_time = size / (baud / 10) if baud else 0
    with tempfile.TemporaryDirectory(prefix="karven-bench-") as work:
        recv_dir = os.path.join(work, "recv")
        os.mkdir(recv_dir)
        line = kh.Line(linesim, work, baud, line_args, seed, raw_ends=True)
        try:
            start = time.monotonic()
            done, sender_started = run_pair(protocol, build, line, src, recv_dir, work,
                                            timeout=3 * line_time + 150, stagger=stagger)
            ended = time.monotonic()
            time.sleep(0.05)  # the simulator hands over what is still due
        finally:
            stats, trace = line.stop()
        received = os.path.join(recv_dir, os.path.basename(src))
        ok = (os.path.exists(received) and kh.same_file(src, received)
              and all(d.status == 0 for d in done.values()))
    first = protocol.data_start(trace.handovers, baud)
    last = protocol.data_end(trace.handovers, first) if first is not None else None
    timed = ok and last is not None
    result = {"ok": ok, "size": size, "stats": stats, "ended": ended - start,
              "total": last + line.clock - start if timed else None,
              "data": last - first if timed else None,
              "before": first + line.clock - start if timed else None,
              "startup": done["send"].at - sender_started,
              "line_bytes": stats["ab_bytes_in"]}
    for side, end in done.items():
        result[side + "_status"] = end.status
        result[side + "_cpu"] = end.cpu
        result[side + "_rss_kib"] = end.rss_kib
    if protocol.timeline and timed:
        result["timeline"] = protocol.timeline(trace.handovers, baud)
        result["timeline"]["first_byte"] += line.clock - start
    return result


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

def rate(result, key):
    t = result.get(key)
    return result["size"] / t if result["ok"] and t else None


row, header = kh.md_row, kh.md_header

THROUGHPUT_HEAD = ["line", "data", "protocol", "ok", "total s", "data s", "B/s total",
                   "B/s data", "efficiency total", "efficiency data", "line bytes / file bytes"]
COST_HEAD = ["line", "data", "protocol", "CPU s/MiB send", "CPU s/MiB recv",
             "% of a core send", "% of a core recv", "peak RSS KiB send", "peak RSS KiB recv"]


def peers(results):
    """(label, result) of each peer karven is compared with in `results`."""
    return [(PROTOCOLS[p].peer, results[p]) for p in results if PROTOCOLS[p].peer]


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
    k = results["karven"]
    for label, z in peers(results):
        out.append(row([line_name, kind, f"**karven/{label}**", "",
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
    k = results["karven"]
    for label, z in peers(results):
        out.append(row([line_name, kind, f"**karven/{label}**",
                        fmt(ratio(k["send_cpu"], z["send_cpu"]), ".2f"),
                        fmt(ratio(k["recv_cpu"], z["recv_cpu"]), ".2f"), "", "",
                        fmt(ratio(k["send_rss_kib"], z["send_rss_kib"]), ".2f"),
                        fmt(ratio(k["recv_rss_kib"], z["recv_rss_kib"]), ".2f")]))
    return out


# The parts ----------------------------------------------------------------

def measure_lines(build, cases, title):
    """Runs each case, (line name, baud, simulator options, runs, protocols,
    file kind, path), and prints the throughput and cost tables under
    `title`. Returns ({(line, kind): {protocol: median result}},
    {(line, kind): (baud, {protocol: [every run]})})."""
    measured, runs = {}, {}
    throughput, cost = [], []
    for line_name, baud, line_args, repeats, protocols, kind, path in cases:
        runs_of = runs_alternating(build, protocols, path, baud, line_args, repeats)
        results = {p: median_result(r) for p, r in runs_of.items()}
        measured[(line_name, kind)] = results
        runs[(line_name, kind)] = baud, runs_of
        rows = throughput_rows(line_name, baud, kind, results)
        for text in rows[:len(protocols)]:
            print("#", text, file=sys.stderr, flush=True)
        throughput += rows
        cost += cost_rows(line_name, baud, kind, results)
    print(title + "\n")
    print(header(THROUGHPUT_HEAD))
    print("\n".join(throughput))
    print()
    print(header(COST_HEAD))
    print("\n".join(cost))
    print(flush=True)
    return measured, runs


def clean_part(build, files, repeats):
    """The clean lines; returns {(line, file kind): {protocol: result}}."""
    everyone, plain = list(PROTOCOLS), PLAIN_PROTOCOLS
    lines = [(f"{LINE_RATE}", LINE_RATE, (), 1, everyone),
             ("unthrottled", 0, (), repeats, plain),
             ("unthrottled, 50 µs groups", 0, ("--grain-us", "50"), repeats, plain)]
    screen_rows = []
    for kind, path in files.items():
        r = transfer(build, KARVEN_ON_SCREEN.name, path, LINE_RATE)
        mib = r["size"] / MIB
        screen_rows.append(row([f"{LINE_RATE}", kind, "yes" if r["ok"] else "NO",
                                fmt(r["data"], ".2f"), f"{r['send_cpu'] / mib:.4f}",
                                fmt(ratio(r["send_cpu"], r["data"]), ".2%"),
                                f"{r['send_rss_kib']:.0f}"]))
        print("#", screen_rows[-1], file=sys.stderr, flush=True)
    measured, _ = measure_lines(
        build, [(*line, kind, path) for line in lines for kind, path in files.items()],
        f"Clean line, {os.path.getsize(files['random'])} bytes a file; unthrottled rows: "
        f"median of {repeats} runs.")
    print("karven's sender with its status screen drawn on an 80x25 pseudo-terminal "
          "(TERM=xterm-256color):\n")
    print(header(["line", "data", "ok", "data s", "CPU s/MiB send", "% of a core send",
                  "peak RSS KiB send"]))
    print("\n".join(screen_rows))
    print(flush=True)
    return measured


# The high speeds of USB serial adapters, each with the one-way latency of
# an FTDI: it holds a short reply until its latency timer runs out, 16 ms
# by default, 1 ms once its low-latency flag is set. A stop-and-wait
# protocol pays that twice a block; a streaming one only at its turns.
HIGH_RATES = (921600, 3000000)
HIGH_LATENCIES_MS = (16, 1)
HIGH_KINDS = ("random", "sparse text")
PLAIN_PROTOCOLS = ["karven", ZMODEM, KERMIT]


def high_line(baud, latency_ms):
    """(name, simulator options) of a line at `baud` with that latency."""
    return f"{baud}, {latency_ms} ms", ("--latency", str(latency_ms))


def runs_alternating(build, protocols, path, baud, line_args, repeats, stagger=0.0):
    """{protocol: [result]}; the runs alternate between the protocols, so
    that a change in the machine's load falls on all of them alike."""
    runs_of = {p: [] for p in protocols}
    for _ in range(repeats):
        for p in protocols:
            runs_of[p].append(transfer(build, p, path, baud, line_args, stagger=stagger))
    return runs_of


def median_run(runs):
    """The run whose whole transfer took the median time, so that its parts
    add up to its own total."""
    ok = sorted((r for r in runs if r["ok"]), key=lambda r: r["total"])
    return ok[(len(ok) - 1) // 2] if ok else runs[0]


def ms(seconds):
    return fmt(None if seconds is None else seconds * 1000, ".1f")


def median_or_none(values):
    values = list(values)
    return statistics.median(values) if values else None


def line_time_of(r, baud):
    """Seconds the line needs for everything the sender sent."""
    return r["line_bytes"] * char_seconds(baud)


def karven_profile_row(line_name, baud, kind, r):
    """karven's time line of one run: its start, then block by block."""
    tl = r["timeline"]
    blocks = tl["blocks"]
    reached = max(b[1] for b in blocks)
    at_reached = sum(b[1] == reached for b in blocks)
    wire = sum(b[0] for b in blocks) * char_seconds(baud)
    to_reply = [b[4] - b[3] for b in blocks if b[4] is not None]
    # From the reply's arrival to the next block's first byte, and the
    # whole round trip from one block's last byte to the next one's first.
    to_next = [nxt[2] - b[4] for b, nxt in zip(blocks, blocks[1:]) if b[4] is not None]
    round_trip = [nxt[2] - b[3] for b, nxt in zip(blocks, blocks[1:])]
    return row([line_name, kind, f"{r['before']:.3f}", f"{tl['first_byte']:.3f}",
                f"{tl['handshake']:.3f}", f"{tl['pause']:.3f}", len(blocks),
                f"{reached} ({at_reached})", f"{wire:.3f}", f"{r['data'] - wire:.3f}",
                ms(median_or_none(to_reply)), ms(median_or_none(to_next)),
                ms(median_or_none(round_trip)), f"{r['data']:.3f}", f"{r['total']:.3f}"])


def gap_row(line_name, baud, k, z):
    """karven's whole transfer less ZMODEM's, in parts that add up to it:
    the time before the data, the line time of what each sent, and the
    rest of the data phase (karven's turnarounds less ZMODEM's own waits).
    Then the ratio each would reach without that part, computed from
    these figures: what a shorter start, then more than one block in
    flight, would be worth."""
    before = k["before"] - z["before"]
    wire = line_time_of(k, baud) - line_time_of(z, baud)
    waits = (k["data"] - line_time_of(k, baud)) - (z["data"] - line_time_of(z, baud))
    return row([line_name, fmt(ratio(z["total"], k["total"]), ".3f"),
                f"{k['total'] - z['total']:+.3f}", f"{before:+.3f}", f"{wire:+.3f}",
                f"{waits:+.3f}", fmt(ratio(z["total"], k["total"] - before), ".3f"),
                fmt(ratio(z["total"], k["total"] - before - waits), ".3f")])


def high_part(build, files, repeats):
    """921,600 and 3,000,000 baud with 16 and 1 ms latency each way;
    returns {(line, file kind): {protocol: result}}."""
    cases = [(name, baud, line_args, repeats, PLAIN_PROTOCOLS, kind, files[kind])
             for baud in HIGH_RATES for latency in HIGH_LATENCIES_MS
             for name, line_args in [high_line(baud, latency)] for kind in HIGH_KINDS]
    measured, runs = measure_lines(
        build, cases, f"High speeds, latency each way as named, "
        f"{os.path.getsize(files['random'])} bytes a file; median of {repeats} runs.")
    medians = {case: (baud, {p: median_run(r) for p, r in runs_of.items()})
               for case, (baud, runs_of) in runs.items()}
    print("Where the time goes, the run with the median whole transfer of each: before the "
          "data (from starting both programs), the data phase, and the line time of all the "
          "sender sent.\n")
    print(header(["line", "data", "protocol", "total s", "before the data s", "data s",
                  "line time of what it sent s", "data s less line time"]))
    for (line_name, kind), (baud, results) in medians.items():
        for p, r in results.items():
            if r["ok"]:
                wire = line_time_of(r, baud)
                print(row([line_name, kind, p, f"{r['total']:.3f}", f"{r['before']:.3f}",
                           f"{r['data']:.3f}", f"{wire:.3f}", f"{r['data'] - wire:.3f}"]))
    print()
    print("karven's time line, the same runs. To the first byte: from starting both programs "
          "to the first hand-over (the port's settle, then the first NAK); handshake: to the "
          "last hand-over before the first block; pause: to the first block. Per block, "
          "medians: from its last byte at the receiver to the reply at the sender, from "
          "there to the next block's first byte at the receiver, and the two together.\n")
    print(header(["line", "data", "before the first block s", "to the first byte s",
                  "handshake s", "pause s", "blocks", "file bytes a block reached (blocks)",
                  "line time of the blocks s", "between the blocks s",
                  "block end to reply ms", "reply to next block ms", "round trip ms",
                  "data s", "total s"]))
    for (line_name, kind), (baud, results) in medians.items():
        k = results["karven"]
        if k["ok"] and k.get("timeline"):
            print(karven_profile_row(line_name, baud, kind, k))
    print()
    print("karven against ZMODEM, random data, the same runs: the whole transfer's difference "
          "in parts that add up to it, and the ratio karven would reach without the part "
          "(computed from these figures).\n")
    print(header(["line", "karven/ZMODEM speed", "karven less ZMODEM s", "before the data s",
                  "line time s", "waits in the data phase s",
                  "ratio with ZMODEM's time before the data", "... and no waits"]))
    for (line_name, kind), (baud, results) in medians.items():
        k, z = results["karven"], results[ZMODEM]
        if kind == "random" and k["ok"] and z["ok"]:
            print(gap_row(line_name, baud, k, z))
    print(flush=True)
    return measured


def startup_part(build, directory, repeats, lines):
    """From starting the sender, its receiver already waiting, to the
    sender's exit, for a small file on each of `lines` ((name, baud,
    simulator options)); returns {line name: {protocol: seconds}}."""
    path = os.path.join(directory, "SMALL.BIN")
    with open(path, "wb") as f:
        f.write(kh.random_file(random.Random(STARTUP_SIZE), STARTUP_SIZE))
    print(f"Start-up: {STARTUP_SIZE} bytes, the receiver started {STARTUP_WAIT_S:g} s before "
          f"the sender; from the sender's start to its exit, median of {repeats} runs.\n")
    print(header(["line", "protocol", "ok", "start-up s"]))
    startup = {}
    for line_name, baud, line_args in lines:
        runs_of = runs_alternating(build, PLAIN_PROTOCOLS, path, baud, line_args, repeats,
                                   stagger=STARTUP_WAIT_S)
        results = {p: median_result(r) for p, r in runs_of.items()}
        for p, r in results.items():
            print(row([line_name, p, "yes" if r["ok"] else "NO", f"{r['startup']:.2f}"]))
        k = results["karven"]
        for p, r in results.items():
            if PROTOCOLS[p].peer:
                print(row([line_name, f"**karven/{PROTOCOLS[p].peer}**", "",
                           fmt(ratio(k["startup"], r["startup"]), ".2f")]), flush=True)
        startup[line_name] = {p: (r["startup"] if r["ok"] else None) for p, r in results.items()}
    print(flush=True)
    return startup


def goals(measured, startup):
    """Each of the team's goals with the figure it is judged by; those of
    lines this run did not measure are left out."""
    def at(line_name, kind, p):
        return measured.get((line_name, kind), {}).get(p)

    def speed(line_name, kind, p, key):
        r = at(line_name, kind, p)
        return rate(r, key) if r else None

    def cpu(kind, p, side):
        r = at(f"{LINE_RATE}", kind, p)
        return r[side + "_cpu"] / (r["size"] / MIB) if r and r["ok"] else None

    def against(line_name, kind, peer, key):
        """karven's speed over the peer's."""
        return ratio(speed(line_name, kind, "karven", key), speed(line_name, kind, peer, key))

    def whole_random(line_name, least):
        """(line, text, value, format, held) of a whole transfer of random
        data at least `least` x ZMODEM's speed."""
        latency = " latency" if " ms" in line_name else ""
        return (line_name, f"whole transfer at {line_name}{latency}, random: at least "
                f"{least:g} x ZMODEM's speed",
                against(line_name, "random", ZMODEM, "total"), ".3f", lambda v: v >= least)

    line = f"{LINE_RATE}"
    # (the line it needs, text, value, format, held)
    rows = [
        whole_random(line, 1.02),
        (line, f"whole transfer at {LINE_RATE}, sparse text: at least 2 x C-Kermit's speed",
         against(line, "sparse text", KERMIT, "total"), ".3f", lambda v: v >= 2.0),
        (line, f"receiver CPU per MiB at {LINE_RATE}, random: at most 1/3 of rz's (karven/rz)",
         ratio(cpu("random", "karven", "recv"), cpu("random", ZMODEM, "recv")), ".3f",
         lambda v: v <= 1 / 3),
        (line, f"sender CPU per MiB at {LINE_RATE}, random: at most sz's (karven/sz)",
         ratio(cpu("random", "karven", "send"), cpu("random", ZMODEM, "send")), ".3f",
         lambda v: v <= 1.0),
        ("unthrottled", "unthrottled data phase, random: at least 1.0 x ZMODEM's speed",
         against("unthrottled", "random", ZMODEM, "data"), ".3f", lambda v: v >= 1.0),
        whole_random(high_line(HIGH_RATES[0], 1)[0], 0.97),
        whole_random(high_line(HIGH_RATES[1], 1)[0], 0.9),
        ("startup", f"start-up at {LINE_RATE} ({STARTUP_SIZE} bytes, sender start to exit): "
         "at most 1.5 s", startup.get(line, {}).get("karven"), ".2f", lambda v: v <= 1.5),
    ]
    lines_run = {name for name, _ in measured} | ({"startup"} if line in startup else set())
    print("Goals:\n")
    print(header(["goal", "measured", "met?"]))
    for needs, text, value, spec, held in rows:
        if needs in lines_run:
            print(row([text, fmt(value, spec), "-" if value is None else
                       ("yes" if held(value) else "**no**")]))
    print(flush=True)


NOISY_HEAD = ["bit error rate", "protocol", "succeeded", "bit flips a run",
              "goodput B/s data (succeeded runs)", "goodput B/s total (all runs)",
              "efficiency total", "each run: outcome, seconds"]


# C-Kermit is measured on the clean lines only, which keeps the run's length.
NOISY_PROTOCOLS = ["karven", ZMODEM, f"zmodem -w {ZMODEM_WINDOW}"]


def noisy_part(build, path, seeds):
    size = os.path.getsize(path)
    print(f"Noisy line at {LINE_RATE}, bit errors both ways, {size} random bytes, "
          f"seeds {seeds[0]} to {seeds[-1]}.\n")
    print(header(NOISY_HEAD), flush=True)
    for ber in ("1e-6", "1e-5"):
        for p in NOISY_PROTOCOLS:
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
    for tool, package in (("sz", "lrzsz"), ("rz", "lrzsz"), ("kermit", "ckermit")):
        if shutil.which(tool) is None:
            sys.exit(f"transfer_bench: {tool} not found (apt-get install {package})")
    only = os.environ.get("KARVEN_BENCH_ONLY", "")
    if only not in ("", "clean", "high", "noisy"):
        sys.exit(f"transfer_bench: KARVEN_BENCH_ONLY is clean, high or noisy, not {only!r}")
    repeats = int(os.environ.get("KARVEN_BENCH_REPEATS", "1" if quick else "5"))
    seeds = list(range(1, 1 + int(os.environ.get("KARVEN_BENCH_SEEDS", "1" if quick else "5"))))
    noisy_kib = int(os.environ.get("KARVEN_BENCH_NOISY_KIB", "16" if quick else "256"))
    with tempfile.TemporaryDirectory(prefix="karven-bench-files-") as files_dir:
        if only in ("", "clean", "high"):
            files = kh.make_bench_files(files_dir, (64 << 10) if quick else MIB)
            measured, startup_lines = {}, []
            if only in ("", "clean"):
                measured.update(clean_part(build, files, repeats))
                startup_lines.append((f"{LINE_RATE}", LINE_RATE, ()))
            if only in ("", "high"):
                measured.update(high_part(build, files, repeats))
                for latency in HIGH_LATENCIES_MS:
                    name, line_args = high_line(HIGH_RATES[0], latency)
                    startup_lines.append((name, HIGH_RATES[0], line_args))
            goals(measured, startup_part(build, files_dir, repeats, startup_lines))
        if only in ("", "noisy"):
            noisy_dir = os.path.join(files_dir, "noisy")
            os.mkdir(noisy_dir)
            noisy_part(build, kh.make_bench_files(noisy_dir, noisy_kib << 10, ["random"])["random"],
                       seeds)


if __name__ == "__main__":
    main()
