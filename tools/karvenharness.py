"""What the soak (tools/soak.py) and the benchmarks (bench/transfer_bench.py,
bench/network_bench.py) share: the line simulator and its trace, starting
the programs, ports on 127.0.0.1 for a server, the test files, the block
format as the receiver checks it, and Markdown rows.

The block format below mirrors codec/crc.cpp, codec/rle.cpp and
protocol/block.cpp; tests/harness compares the two on a table of cases, so a
change on either side shows there.
"""

import fcntl
import os
import pty
import random
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

ACK, NAK, CAN = 0x06, 0x15, 0x18

BLOCK_DATA, BLOCK_COMPRESSED, BLOCK_EOF = 1, 2, 4
BLOCK_HEADER = 4
BLOCK_OVERHEAD = 6
BLOCK_MAX_LENGTH = 9216
# The receiver expands into a work area of this size.
REGION_SIZE = 9216
BLOCK_GOOD, BLOCK_BAD_LENGTH, BLOCK_BAD_CRC, BLOCK_BAD_NUMBER = 0, 1, 2, 3
RLE_SENTINEL = 0xBB
RLE_MAX_CODE = 8192
# No expansion is larger; the C++ code keeps 0xFFFF for "bad code".
RLE_MAX_EXPANSION = 0xFFFE

MIB = 1 << 20


# --- the block format, as the receiver checks it -----------------------------

def check_value(block):
    """block_crc in compute mode: the check value over all of `block` but its
    last two bytes (which are not read). 0xFFFF for fewer than 3 bytes."""
    if len(block) < 3:
        return 0xFFFF
    covered = len(block) - 2
    acc = 0
    for i in range(covered):
        acc = (acc + block[i]) & 0xFFFF
        r = (covered - i) % 8
        acc = ((acc << r) | (acc >> (16 - r))) & 0xFFFF
    return acc


def check_value_mismatch(block):
    """block_crc in verify mode: computed minus stored, modulo 65,536; 0 for
    a good block. 0xFFFF for fewer than 3 bytes."""
    if len(block) < 3:
        return 0xFFFF
    stored = block[-2] | block[-1] << 8
    return (check_value(block) - stored) & 0xFFFF


def rle_expanded_size(code, limit):
    """The length `code` expands to within `limit` bytes, or None where the
    C++ code answers RLE_BAD_CODE: a code longer than RLE_MAX_CODE, one that
    ends inside a run record, or an expansion past the limit."""
    if len(code) > RLE_MAX_CODE:
        return None
    limit = min(limit, RLE_MAX_EXPANSION)
    out = i = 0
    while i < len(code):
        if code[i] != RLE_SENTINEL:
            if out == limit:
                return None
            out += 1
            i += 1
            continue
        if len(code) - i < 4:
            return None
        count = code[i + 1] | code[i + 2] << 8
        if count > limit - out:
            return None
        out += count
        i += 4
    return out


def expand(code, limit=REGION_SIZE):
    """The data `code` stands for, or None when rle_expanded_size rejects it
    (the receiver then answers NAK and expands nothing)."""
    if rle_expanded_size(code, limit) is None:
        return None
    out = bytearray()
    i = 0
    while i < len(code):
        if code[i] != RLE_SENTINEL:
            out.append(code[i])
            i += 1
        else:
            out += bytes([code[i + 3]]) * (code[i + 1] | code[i + 2] << 8)
            i += 4
    return bytes(out)


def block_length(block):
    return block[0] | block[1] << 8


def block_check(block, expected_number):
    """block_check: BLOCK_GOOD or why not. `block` holds at least the bytes
    its length field counts when that length is in range."""
    length = block_length(block)
    if length < BLOCK_OVERHEAD or length > BLOCK_MAX_LENGTH:
        return BLOCK_BAD_LENGTH
    if len(block) < length:
        raise ValueError("the block is shorter than its length field")
    if check_value_mismatch(block[:length]) != 0:
        return BLOCK_BAD_CRC
    if block[3] != expected_number % 256:
        return BLOCK_BAD_NUMBER
    return BLOCK_GOOD


def accepted_data(block, expected_number):
    """What the receiver writes for `block` when it takes it as block number
    `expected_number`; None when it answers NAK (a bad block, or coded data
    that will not expand into its work area)."""
    if block_check(block, expected_number) != BLOCK_GOOD:
        return None
    data = bytes(block[BLOCK_HEADER:block_length(block) - 2])
    if block[2] & BLOCK_COMPRESSED:
        return expand(data, REGION_SIZE)
    return data


# --- test files --------------------------------------------------------------

def random_file(rng, size):
    return rng.randbytes(size)


def mostly_zero_file(rng, size):
    """Zeros with a 48-byte stretch of random bytes or text about every 512
    bytes (about 9 percent not zero), like a padded binary."""
    data = bytearray(size)
    for _ in range(size // 512):
        at = rng.randrange(size - 64)
        text = b"0123456789" * 4 + b"ABCDEFGH"
        data[at:at + 48] = rng.randbytes(48) if rng.random() < 0.5 else text
    return bytes(data)


SPARSE_PIECE = 89     # bytes of one piece of text
SPARSE_SPACING = 4096  # one piece in each 4 KiB: 256 in a MiB


def sparse_text_piece(rng, n):
    """One log line of exactly SPARSE_PIECE bytes, newline included."""
    hosts = ["gw-01", "db-07", "web-3", "nas-2"]
    events = ["link up, 1000 Mbps full duplex", "disk sdb: 4 sectors remapped",
              "backup finished, 2 files skipped", "session opened for user op",
              "temperature 51 C, fan 2900 rpm"]
    line = (f"2026-12-{1 + n % 28:02d} {n % 24:02d}:{rng.randrange(60):02d}:"
            f"{rng.randrange(60):02d} {rng.choice(hosts)} kernel[{rng.randrange(1, 99999)}]: "
            f"{rng.choice(events)}")
    return (line.ljust(SPARSE_PIECE - 1, ".")[:SPARSE_PIECE - 1] + "\n").encode()


def sparse_text_file(rng, size):
    """Zeros with one line of text of SPARSE_PIECE bytes somewhere in each
    SPARSE_SPACING bytes (a log or a disk image with a little in it): a
    MiB holds 256 of them, 22,784 bytes of text."""
    data = bytearray(size)
    for n in range(size // SPARSE_SPACING):
        at = n * SPARSE_SPACING + rng.randrange(SPARSE_SPACING - SPARSE_PIECE + 1)
        data[at:at + SPARSE_PIECE] = sparse_text_piece(rng, n)
    return bytes(data)


def soak_file(rng, size):
    """Random stretches, runs of one byte (0BBh and the control bytes among
    them) and text, so blocks go both raw and coded."""
    out = bytearray()
    while len(out) < size:
        kind = rng.random()
        if kind < 0.45:
            out += rng.randbytes(rng.randint(1, 20000))
        elif kind < 0.75:
            value = rng.choice([0x00, 0xBB, CAN, ACK, NAK, 0xFF, rng.randrange(256)])
            out += bytes([value]) * rng.randint(2, 6000)
        else:
            for _ in range(rng.randint(1, 200)):
                out += b"Line %d of the soak file, %s\r\n" % (rng.randrange(10**6),
                                                            b"x" * rng.randrange(40))
    return bytes(out[:size])


BENCH_FILES = {"random": ("RANDOM.BIN", random_file),
               "mostly-zero": ("ZEROS.BIN", mostly_zero_file),
               "sparse text": ("SPARSE.BIN", sparse_text_file)}


def make_bench_files(directory, size, kinds=tuple(BENCH_FILES), seed=20240601):
    """The benchmark's files of `size` bytes in `directory`: {kind: path}.
    One generator, seeded, drawn in this order, so each file is the same
    from run to run."""
    rng = random.Random(seed)
    files = {}
    for kind in kinds:
        name, make = BENCH_FILES[kind]
        files[kind] = os.path.join(directory, name)
        with open(files[kind], "wb") as f:
            f.write(make(rng, size))
    return files


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 16), fb.read(1 << 16)
            if x != y:
                return False
            if not x:
                return True


# --- the line simulator and its trace ----------------------------------------

class Trace:
    """What karven_linesim's --trace recorded.

    handovers: [(seconds, "A>B" or "B>A", bytes delivered)], in order.
    faults: {direction: {offset: (seconds, byte sent, byte delivered or
    None when dropped)}}, offsets counted in that direction's stream.
    """

    def __init__(self, handovers=(), faults=None):
        self.handovers = list(handovers)
        self.faults = faults or {"A>B": {}, "B>A": {}}

    @classmethod
    def parse(cls, lines):
        trace = cls()
        for text in lines:
            fields = text.split()
            if len(fields) < 2:
                continue
            seconds, direction = float(fields[0]) / 1000, fields[1]
            if len(fields) > 2 and fields[2] in ("dropped", "damaged"):
                delivered = int(fields[5], 16) if fields[2] == "damaged" else None
                trace.faults[direction][int(fields[3])] = (seconds, int(fields[4], 16), delivered)
            else:
                trace.handovers.append((seconds, direction,
                                        bytes(int(h, 16) for h in fields[2:])))
        return trace

    @classmethod
    def read(cls, path):
        try:
            with open(path) as f:
                return cls.parse(f)
        except OSError:
            return cls()

    def delivered(self, direction):
        return b"".join(data for _, d, data in self.handovers if d == direction)

    def stream(self, direction):
        """Every byte the sending side put on the line that the line took, in
        order: [(seconds, byte sent, byte delivered or None when dropped)].
        The time is the delivery's, or the drop's. Bytes still on the line
        when the simulator ended are not in it."""
        faults = self.faults[direction]
        out = []
        arrived = ((t, b) for t, d, data in self.handovers if d == direction for b in data)
        offset = 0
        for t, byte in arrived:
            while offset in faults and faults[offset][2] is None:
                out.append(faults[offset])
                offset += 1
            sent = faults[offset][1] if offset in faults else byte
            out.append((t, sent, byte))
            offset += 1
        while offset in faults and faults[offset][2] is None:
            out.append(faults[offset])
            offset += 1
        return out


def read_stats(path):
    stats = {}
    try:
        with open(path) as f:
            for text in f:
                key, _, value = text.strip().partition("=")
                if key:
                    stats[key] = float(value) if "." in value else int(value)
    except OSError:
        pass
    return stats


class Line:
    """One karven_linesim between two pseudo-terminals, `a` and `b`, with its
    counts and (unless trace is false: it costs a line of text for every
    group of bytes) its trace in `work`."""

    def __init__(self, linesim, work, baud, options=(), seed=1, max_seconds=None,
                 raw_ends=False, trace=True):
        self.trace_path = os.path.join(work, "trace")
        self.stats_path = os.path.join(work, "stats")
        argv = [linesim, "--baud", str(baud), "--seed", str(seed), "--stats", self.stats_path]
        if trace:
            argv += ["--trace", self.trace_path]
        if max_seconds:
            argv += ["--max-seconds", str(max_seconds)]
        self.argv = argv + list(options)
        self.baud = baud
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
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
        if raw_ends:
            # Raw 8-bit both ends, as karven sets its own; the speed tells
            # other programs the line rate they plan their timeouts with.
            speed = [str(baud)] if baud else []
            for path in (self.a, self.b):
                subprocess.run(["stty", "-F", path, "raw", "-echo", *speed], check=True)

    def stop(self):
        """Ends the simulator; returns its counts and its trace."""
        end(self.proc)
        self.proc.stdout.close()
        return read_stats(self.stats_path), Trace.read(self.trace_path)


def end(proc, grace=10):
    """Ends a process that still runs with SIGTERM (SIGKILL after `grace`
    seconds) and waits for it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# --- the programs ------------------------------------------------------------

def karven_paths(build):
    build = os.path.abspath(build)
    return (os.path.join(build, "transfer", "karven"),
            os.path.join(build, "tools", "karven_linesim"))


def start_karven(karven, mode, name, cwd, port, stderr=subprocess.DEVNULL, log=None):
    """One karven on COM1 = `port`, standard output not a terminal (so it
    draws nothing); with `log`, its exchange log (KARVEN_LOG) goes there."""
    env = {**os.environ, "KARVEN_COM1": port, **({"KARVEN_LOG": log} if log else {})}
    return subprocess.Popen([karven, mode, name], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=stderr)


def start_on_port(argv, cwd, port, env=None):
    """A program that talks over its standard input and output (sz, rz):
    `port` becomes both."""
    with open(port, "r+b", buffering=0) as tty:
        return subprocess.Popen(argv, cwd=cwd, env=env, stdin=tty, stdout=tty,
                                stderr=subprocess.DEVNULL)


def start_quietly(argv, cwd, env=None):
    return subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_on_screen(argv, cwd, env):
    """A program on a pseudo-terminal of 80x25 whose output is read and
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


def spawn_together(first, second):
    """Starts two programs, in this order, as close together as the machine
    allows; each is given as (argv, env, stderr path). Both are forked and
    wait at a pipe; the first is let go, reads the clock, lets the second go
    and runs its exec; the second reads the clock and runs its own. Returns
    (pid, pid, seconds from the first clock reading to the second).

    Forks: call it from a process that runs no other threads."""
    stamp = struct.Struct("=id")
    first_gate, second_gate, report = os.pipe(), os.pipe(), os.pipe()
    pids = []
    for n, (argv, env, stderr) in enumerate((first, second)):
        pid = os.fork()
        if pid == 0:
            try:
                wait_at, then_open = (first_gate[0], second_gate[1]) if n == 0 else \
                    (second_gate[0], None)
                for fd in (*first_gate, *second_gate, report[0]):
                    if fd not in (wait_at, then_open):
                        os.close(fd)
                for fd, path, flags in ((0, "/dev/null", os.O_RDONLY),
                                        (1, "/dev/null", os.O_WRONLY),
                                        (2, stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)):
                    opened = os.open(path, flags, 0o644)
                    os.dup2(opened, fd)
                    os.close(opened)
                os.read(wait_at, 1)
                now = time.monotonic()
                if then_open is not None:
                    os.write(then_open, b"g")
                os.write(report[1], stamp.pack(n, now))
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        pids.append(pid)
    for fd in (first_gate[0], *second_gate, report[1]):
        os.close(fd)
    os.write(first_gate[1], b"g")
    os.close(first_gate[1])
    got = b""
    while len(got) < 2 * stamp.size:
        more = os.read(report[0], 2 * stamp.size - len(got))
        if not more:
            break
        got += more
    os.close(report[0])
    times = dict(stamp.unpack_from(got, i) for i in range(0, len(got) - stamp.size + 1,
                                                           stamp.size))
    gap = times[1] - times[0] if len(times) == 2 else float("inf")
    return pids[0], pids[1], gap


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


class Ended:
    """How one program ended: exit status (None when it had to be killed),
    its resource use, peak RSS and when it ended (time.monotonic)."""

    def __init__(self, status, usage, rss_kib, at):
        self.status, self.usage, self.rss_kib, self.at = status, usage, rss_kib, at

    @property
    def cpu(self):
        return self.usage.ru_utime + self.usage.ru_stime


def wait_all(procs, timeout, linger=None, on_ended=None):
    """Waits for every process of {name: Popen}; returns {name: Ended}.

    linger = (name, other, ready, seconds): once `other` has ended with 0
    and ready() holds, `name` gets that many seconds more and is then ended,
    counting as 0 (rz waiting for an "OO" that never comes).
    on_ended(name, ended, procs) is called as each one ends.
    On the timeout the rest are killed and their status is None."""
    done = {}
    peak = dict.fromkeys(procs, 0)
    deadline = time.monotonic() + timeout
    linger_until = None

    def record(name, ended):
        done[name] = ended
        if on_ended:
            on_ended(name, ended, procs)

    while len(done) < len(procs):
        for name, proc in procs.items():
            if name in done:
                continue
            peak[name] = max(peak[name], peak_rss_kib(proc.pid))
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid != 0:
                record(name, Ended(os.waitstatus_to_exitcode(status), usage, peak[name],
                                   time.monotonic()))
        now = time.monotonic()
        if linger and linger[0] not in done and linger[1] in done and done[linger[1]].status == 0:
            if linger_until is None and linger[2]():
                linger_until = now + linger[3]
            if linger_until is not None and now > linger_until:
                proc = procs[linger[0]]
                proc.terminate()
                _, _, usage = os.wait4(proc.pid, 0)
                record(linger[0], Ended(0, usage, peak[linger[0]], time.monotonic()))
        if now > deadline:
            for name, proc in procs.items():
                if name not in done:
                    proc.kill()
                    _, _, usage = os.wait4(proc.pid, 0)
                    record(name, Ended(None, usage, peak[name], time.monotonic()))
        time.sleep(0.005)
    for proc in procs.values():
        proc.returncode = 0  # reaped above; keeps Popen from waiting again
    return done


# --- ports on 127.0.0.1 -------------------------------------------------------

def free_ports(n):
    """n ports on 127.0.0.1 that the system gave, all held until all are
    chosen (so they differ), then let go for a server to take."""
    held = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def listening_ports():
    """Ports that something listens on at 127.0.0.1, from /proc/net/tcp (so
    that asking makes no connection a server would serve)."""
    ports = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for text in table:
            local, state = text.split()[1], text.split()[3]
            address, port = local.split(":")
            if state == "0A" and int(address, 16) == socket.htonl(0x7F000001):
                ports.add(int(port, 16))
    return ports


# --- result rows -------------------------------------------------------------

def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def md_row(cells):
    return "| " + " | ".join(str(c) for c in cells) + " |"


def md_rule(aligns):
    """The line under a header: "---" for text, "---:" for numbers."""
    return "|" + "|".join("---:" if a == "r" else "---" for a in aligns) + "|"


def md_header(cells, aligns=None):
    if aligns is None:
        return md_row(cells) + "\n" + md_row(["---"] * len(cells))
    return md_row(cells) + "\n" + md_rule(aligns)
