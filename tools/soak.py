#!/usr/bin/env python3
"""Fault soak: many seeded transfers between two karven processes over a
noisy karven_linesim, each checked against the clean-ending invariant.

A run is good when it ends in one of these ways:
  ok          both sides exit 0, the received file equals the sent one and
              the older copy sits intact under its .OLD name;
  failed      both sides exit 7, the partial file is gone, the .OLD copy is
              intact and the sent file untouched;
  last ACK    the receiver exits 0 with the whole file, but the ACK of the
  lost        last block never reached the sender, which goes on waiting for
              a reply (it has no time limit) and is stopped with Ctrl-C: 7;
  stranded    the receiver gave up without telling the sender (ten bad
              blocks in a row end it without CAN), the sender waits for a
              reply and is stopped with Ctrl-C: 7; files as for "failed".
Anything else is a BUG: a wrong file with exit 0, another exit code, a
crash, a side that will not end, a leftover partial file, a lost .OLD copy.

Failures are put down to a cause from what the line carried. The receiver
only ever sends ACK, NAK and CAN, so a reply byte that arrived as another
value was damaged on the way, and the offsets the simulator dropped are
computed here from its seed. A run whose last ACK was damaged or lost has
failed the way the protocol documents: the sender takes a damaged ACK for a
NAK and resends, the receiver answers every repeat with NAK, and both end
with 7 once the sender's ten attempts are used up.
"""

import argparse
import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ACK, NAK, CAN = 0x06, 0x15, 0x18
NAME = "SOAK.BIN"
OLD_NAME = "SOAK.OLD"
STAGGER_S = 1.0  # the receiver starts first, as a user would start it
STRANDED_GRACE_S = 15.0  # after the other side has ended


# Fault settings: simulator options, and bursts chosen per seed by
# `bursts`(rng, file_size) as (direction, at, length) triples.
def no_bursts(rng, size):
    return []


def data_bursts(rng, size):
    # Noise bursts over the data direction, spread over the transfer.
    return [("ab", rng.randrange(0, max(1, size)), rng.choice([1, 4, 16, 64, 256]))
            for _ in range(rng.randint(1, 4))]


def mixed_bursts(rng, size):
    out = data_bursts(rng, size)
    # One over the replies now and then: the receiver sends one byte a block.
    if rng.random() < 0.5:
        out.append(("ba", rng.randrange(0, 60), rng.choice([1, 2, 4])))
    return out


def handshake_bursts(rng, size):
    return [("ab", rng.randrange(0, 3), rng.randint(1, 2)),
            ("ba", rng.randrange(0, 3), rng.randint(1, 2))]


# name: (simulator options, bursts, and optionally {"stagger": seconds
# between the receiver's start and the sender's, "sizes": (min, max) bytes}).
SETTINGS = {
    "clean": ([], no_bursts),
    "ber-1e-6": (["--ber", "1e-6"], no_bursts),
    "ber-1e-5": (["--ber", "1e-5"], no_bursts),
    "ber-1e-4": (["--ber", "1e-4"], no_bursts),
    "ber-1e-5-data-only": (["--ber-ab", "1e-5"], no_bursts),
    "drop-1e-5": (["--drop", "1e-5"], no_bursts),
    "drop-3e-5": (["--drop", "3e-5"], no_bursts),
    "bursts": ([], data_bursts),
    "latency-20ms-ber-1e-5": (["--latency", "20", "--ber", "1e-5"], no_bursts),
    "mixed": (["--ber", "1e-5", "--drop", "1e-5", "--latency", "5"], mixed_bursts),
    # Heavy noise on the replies alone: the damaged and the lost ACK.
    "replies-ber-1e-3": (["--ber-ba", "1e-3"], no_bursts),
    "replies-drop-1e-2": (["--drop-ba", "1e-2"], no_bursts),
    # Noise over the handshake's few bytes, both ways.
    "handshake-noise": (["--ber", "1e-5"], handshake_bursts),
    # Both sides started together: their first probes cross.
    "same-time-start": (["--ber", "1e-5"], no_bursts, {"stagger": 0}),
    # Files of one or two blocks, and empty ones, on a poor line.
    "small-files": (["--ber", "1e-4"], data_bursts, {"sizes": (0, 3000)}),
}
DEFAULT_SETTINGS = list(SETTINGS)


# --- the simulator's drop decisions, recomputed from its seed -------------
M64 = (1 << 64) - 1


def _splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & M64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return state, z ^ (z >> 31)


def _rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


class Xoshiro:
    def __init__(self, seed, stream):
        state = (seed ^ (0xD1B54A32D192ED03 * (stream + 1))) & M64
        self.s = []
        for _ in range(4):
            state, word = _splitmix64(state)
            self.s.append(word)

    def next(self):
        s = self.s
        result = (_rotl((s[1] * 5) & M64, 7) * 9) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = _rotl(s[3], 45)
        return result

    def unit(self):
        return (self.next() >> 11) * 2.0 ** -53


def dropped_offsets(seed, direction, rate, count):
    """Offsets of one direction's stream that the simulator drops."""
    if rate <= 0:
        return set()
    rng = Xoshiro(seed, direction * 3 + 1)  # the drop stream of that direction
    return {i for i in range(count) if rng.unit() < rate}


# --- one run ----------------------------------------------------------------
def make_file(rng, size):
    """Random data with runs and text, so blocks go both raw and coded."""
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


def hamming(a, b):
    return bin(a ^ b).count("1")


def reply_guess(byte):
    """The control byte a received reply byte most likely was."""
    return min((ACK, NAK, CAN), key=lambda c: (hamming(byte, c), c))


def read_trace(path):
    """(time_ms, direction, bytes) per handover."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 2:
                    continue
                out.append((float(parts[0]), parts[1], bytes(int(x, 16) for x in parts[2:])))
    except OSError:
        pass
    return out


def read_stats(path):
    stats = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                stats[key] = float(value) if "." in value else int(value)
    except OSError:
        pass
    return stats


def option_value(options, names):
    for name in names:
        if name in options:
            return float(options[options.index(name) + 1])
    return 0.0


def analyse_replies(trace, stats, seed, options, bursts):
    """What happened to the receiver's replies, in the order it sent them."""
    delivered = [(t, b) for t, d, bs in trace if d == "B>A" for b in bs]
    sent = stats.get("ba_bytes_in", 0)
    drop_rate = option_value(options, ["--drop-ba", "--drop"])
    drops = dropped_offsets(seed, 1, drop_rate, sent)
    burst_offsets = {at + i for d, at, n in bursts if d == "ba" for i in range(n)}
    replies = []  # (offset, what arrived or None, fate, time it arrived or None)
    k = 0
    for offset in range(sent):
        if offset in drops:
            replies.append((offset, None, "lost", None))
            continue
        if k >= len(delivered):
            break
        t, byte = delivered[k]
        k += 1
        if offset in burst_offsets:
            replies.append((offset, byte, "burst", t))
        elif byte in (ACK, NAK, CAN):
            replies.append((offset, byte, "clean", t))
        else:
            replies.append((offset, byte, "damaged", t))
    consistent = (len(drops) == stats.get("ba_bytes_dropped", len(drops)) and
                  k == len(delivered))
    return replies, consistent


def last_can_run_time(trace, direction):
    """Time of the handover that starts the last run of six CAN bytes."""
    found, run, start = None, 0, None
    for t, d, bs in trace:
        if d != direction:
            continue
        for b in bs:
            if b == CAN:
                if run == 0:
                    start = t
                run += 1
                if run == 6:
                    found = start
            else:
                run = 0
    return found


def cause_of_failure(trace, stats, seed, options, bursts):
    replies, consistent = analyse_replies(trace, stats, seed, options, bursts)
    # The last reply that was, or may have been, an ACK.
    last_ack = None
    for offset, byte, fate, _ in replies:
        if fate == "clean" and byte == CAN:
            break  # the receiver's cancel: no replies after it
        if fate == "clean" and byte == ACK:
            last_ack = (offset, fate)
        elif fate == "damaged" and reply_guess(byte) == ACK:
            last_ack = (offset, fate)
        elif fate in ("lost", "burst"):
            last_ack = (offset, fate)  # value unknown: maybe an ACK
    hit = [r for r in replies if r[2] != "clean"]
    sender_can = last_can_run_time(trace, "A>B")
    # The receiver sends CAN only to cancel, so its first one that arrived
    # undamaged counts even where noise spoilt the run of six.
    receiver_can = next((t for _, byte, fate, t in replies if fate == "clean" and byte == CAN),
                        None)
    if receiver_can is not None and (sender_can is None or receiver_can < sender_can):
        # At once, with no timeout since its last reply: the length field
        # read above 9,216. Otherwise ten reads in a row came up short.
        before = [t for t, d, bs in trace if d == "B>A" and t < receiver_can]
        quick = not before or receiver_can - before[-1] < 1000
        cause = "length over 9216" if quick else "receiver: ten short reads"
    elif last_ack and last_ack[1] != "clean":
        # Nothing after it was an ACK: the transfer ended on that reply.
        cause = {"damaged": "ACK damaged", "lost": "reply lost",
                 "burst": "reply hit by burst"}[last_ack[1]]
    elif sender_can is not None:
        cause = "ten NAKs for a block"
    else:
        cause = "receiver gave up"
    return cause, len(hit), consistent


def check_value(block, n):
    """The block check value over the first n bytes of block."""
    acc = 0
    for i in range(n):
        acc = (acc + block[i]) & 0xFFFF
        r = (n - i) % 8
        acc = ((acc << r) | (acc >> (16 - r))) & 0xFFFF
    return acc


def expand(code):
    out = bytearray()
    i = 0
    while i < len(code):
        if code[i] == 0xBB and i + 3 < len(code):
            out += bytes([code[i + 3]]) * (code[i + 1] | code[i + 2] << 8)
            i += 4
        else:
            out.append(code[i])
            i += 1
    return bytes(out)


def escaped_blocks(trace, sent):
    """Blocks on the receiver's side of the line that passed the check value
    and carried the expected number, but not the data that was sent.

    Replays what the receiver accepts: the first block, at any offset of the
    stream it was given, with a good check value and the next number.
    """
    stream = bytes(b for t, d, bs in trace if d == "A>B" for b in bs)
    escaped = []
    number, offset, p = 1, 0, 0
    while p + 6 <= len(stream) and offset <= len(sent):
        length = stream[p] | stream[p + 1] << 8
        flags, num = stream[p + 2], stream[p + 3]
        if (flags in (1, 3, 5, 7) and num == number % 256 and 6 <= length <= 8198 and
                p + length <= len(stream)):
            block = stream[p:p + length]
            stored = block[-2] | block[-1] << 8
            if check_value(block, length - 2) == stored:
                data = block[4:-2]
                if flags & 2:
                    data = expand(data)
                want = sent[offset:offset + len(data)]
                if data != want:
                    bits = sum(bin(a ^ b).count("1") for a, b in zip(data, want))
                    escaped.append({"block": number, "length": length, "flags": flags,
                                    "bytes_wrong": sum(a != b for a, b in zip(data, want)) +
                                    abs(len(data) - len(want)), "bits_wrong": bits})
                offset += len(data)
                number += 1
                p += length
                if flags & 4:
                    break
                continue
        p += 1
    return escaped


def wait_any(procs, deadline):
    """Waits until every process has ended or the deadline passed."""
    while time.monotonic() < deadline:
        if all(p.poll() is not None for p in procs):
            return True
        time.sleep(0.05)
    return all(p.poll() is not None for p in procs)


def rc(p):
    return p.returncode if p.returncode is not None else None


def one_run(args, setting, seed):
    options, burst_fn, *extra = SETTINGS[setting]
    extra = extra[0] if extra else {}
    rng = random.Random(f"{setting}/{seed}")
    low, high = extra.get("sizes", (args.min_kib * 1024, args.max_kib * 1024))
    size = rng.randint(low, high)
    data = make_file(rng, size)
    old = b"older copy of the soak file, seed %d\n" % seed + rng.randbytes(rng.randint(0, 3000))
    bursts = burst_fn(rng, size)
    line_seed = rng.randrange(1, 2**63)

    work = tempfile.mkdtemp(prefix="karven-soak-")
    send_dir, recv_dir = os.path.join(work, "send"), os.path.join(work, "recv")
    os.mkdir(send_dir)
    os.mkdir(recv_dir)
    with open(os.path.join(send_dir, NAME), "wb") as f:
        f.write(data)
    with open(os.path.join(recv_dir, NAME), "wb") as f:
        f.write(old)

    line_argv = [args.linesim, "--baud", str(args.baud), "--seed", str(line_seed),
                 "--stats", os.path.join(work, "stats"), "--trace", os.path.join(work, "trace"),
                 "--max-seconds", str(args.cap + 60)] + options
    for direction, at, length in bursts:
        line_argv += [f"--burst-{direction}", f"{at}:{length}"]
    result = {"setting": setting, "seed": seed, "size": size, "line_seed": line_seed,
              "line": " ".join(line_argv[1:]).replace(work + "/", "")}
    start = time.monotonic()
    line = subprocess.Popen(line_argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ports = {}
    for _ in range(2):
        text = line.stdout.readline().decode().split()
        if len(text) == 2:
            ports[text[0]] = text[1]
    procs = []
    notes = []
    try:
        if set(ports) != {"A", "B"}:
            raise RuntimeError("the line simulator did not start")

        def start_side(mode, cwd, port, log):
            env = dict(os.environ, KARVEN_COM1=port)
            return subprocess.Popen([args.karven, mode, NAME], cwd=cwd, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(work, log), "wb"))

        receiver = start_side("R1", recv_dir, ports["B"], "receiver.err")
        time.sleep(extra.get("stagger", STAGGER_S))
        sender = start_side("S1", send_dir, ports["A"], "sender.err")
        procs = [receiver, sender]
        deadline = start + args.cap
        # Wait for both, or for one side to end while the other goes on.
        while time.monotonic() < deadline and all(p.poll() is None for p in procs):
            time.sleep(0.05)
        if receiver.poll() is not None and sender.poll() is None:
            # Nothing more can reach the sender: it ends on its own only if
            # it has already decided to.
            if not wait_any([sender], min(deadline, time.monotonic() + STRANDED_GRACE_S)):
                notes.append("sender stopped with Ctrl-C")
                sender.send_signal(signal.SIGINT)
                wait_any([sender], time.monotonic() + 20)
        wait_any(procs, deadline)
        hung = [name for name, p in (("receiver", receiver), ("sender", sender))
                if p.poll() is None]
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        result["receiver_rc"], result["sender_rc"] = receiver.returncode, sender.returncode
        if hung:
            result["hung"] = hung
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        line.send_signal(signal.SIGTERM)
        try:
            line.wait(10)
        except subprocess.TimeoutExpired:
            line.kill()
            line.wait()
    result["seconds"] = round(time.monotonic() - start, 1)
    stats = read_stats(os.path.join(work, "stats"))
    result["stats"] = {k: v for k, v in stats.items() if k != "seconds" and v}

    # The invariant.
    files = sorted(os.listdir(recv_dir))
    got = open(os.path.join(recv_dir, NAME), "rb").read() if NAME in files else None
    old_now = open(os.path.join(recv_dir, OLD_NAME), "rb").read() if OLD_NAME in files else None
    sent_now = open(os.path.join(send_dir, NAME), "rb").read()
    r, s = result.get("receiver_rc"), result.get("sender_rc")
    problems = []
    if "hung" in result:
        problems.append("did not end: " + ", ".join(result["hung"]))
    if old_now != old:
        problems.append("the .OLD copy is lost or changed")
    if sent_now != data:
        problems.append("the sent file changed")
    stopped = "sender stopped with Ctrl-C" in notes
    if r == 0 and s == 0 and not stopped:
        outcome = "ok"
        if got is None:
            problems.append("exit 0 but no received file")
        elif got != data:
            escaped = escaped_blocks(read_trace(os.path.join(work, "trace")), data)
            result["escaped"] = escaped
            if escaped:
                # The wire format's known limit, not a fault of the program.
                outcome = "check value escape"
            else:
                problems.append("exit 0 but the received file differs")
        if files != sorted([NAME, OLD_NAME]):
            problems.append(f"files left: {files}")
    elif r == 0 and s == 7 and stopped:
        outcome = "last ACK lost"
        if got != data:
            problems.append("receiver exit 0 but the received file differs")
    elif r == 7 and s == 7:
        outcome = "stranded" if stopped else "failed"
        if files != [OLD_NAME]:
            problems.append(f"files left after a failure: {files}")
    else:
        outcome = "unexpected exit codes"
        problems.append(f"receiver exit {r}, sender exit {s}" + (" after Ctrl-C" if stopped else ""))
    for log in ("receiver.err", "sender.err"):
        text = open(os.path.join(work, log), "rb").read()
        if text.strip():
            problems.append(f"{log}: {text[:300]!r}")
    if outcome not in ("ok", "check value escape"):
        trace = read_trace(os.path.join(work, "trace"))
        if stopped and any(d == "B>A" and CAN in bs for t, d, bs in trace):
            problems.append("the receiver's CAN reached the sender, which waited on")
        cause, replies_hit, consistent = cause_of_failure(trace, stats, line_seed, options, bursts)
        result["cause"] = cause
        result["replies_hit"] = replies_hit
        if not consistent:
            result["analysis"] = "drop offsets do not match the simulator's count"
    result["outcome"] = "BUG" if problems else outcome
    if problems:
        result["problems"] = problems
    result["notes"] = notes
    if (problems or args.keep_all) and args.keep:
        dest = os.path.join(args.keep, f"{setting}-{seed}")
        shutil.rmtree(dest, ignore_errors=True)
        shutil.copytree(work, dest)
        result["kept"] = dest
    shutil.rmtree(work, ignore_errors=True)
    return result


# --- the table --------------------------------------------------------------
OUTCOMES = ["ok", "failed", "stranded", "last ACK lost", "check value escape", "BUG"]
CAUSES = ["ACK damaged", "reply lost", "reply hit by burst", "ten NAKs for a block",
          "length over 9216", "receiver: ten short reads", "receiver gave up"]


def table(results, settings):
    lines = ["| Setting | Runs | Both 0, identical | Both 7, clean | Receiver gave up, "
             "sender Ctrl-C | Last ACK lost | Both 0, file differs (check value) | BUG | "
             "Failure causes | Median s |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|"]
    for setting in settings:
        rs = [r for r in results if r["setting"] == setting]
        if not rs:
            continue
        counts = {o: sum(1 for r in rs if r["outcome"] == o) for o in OUTCOMES}
        causes = {}
        for r in rs:
            if r["outcome"] != "ok" and "cause" in r:
                causes[r["cause"]] = causes.get(r["cause"], 0) + 1
        cause_text = ", ".join(f"{c} {causes[c]}" for c in CAUSES if c in causes) or "-"
        secs = sorted(r["seconds"] for r in rs)
        median = secs[len(secs) // 2]
        lines.append(f"| {setting} | {len(rs)} | {counts['ok']} | {counts['failed']} | "
                     f"{counts['stranded']} | {counts['last ACK lost']} | "
                     f"{counts['check value escape']} | {counts['BUG']} | "
                     f"{cause_text} | {median:.0f} |")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(here, "..", "build-soak-rel"),
                   help="build directory with transfer/karven and tools/karven_linesim")
    p.add_argument("--runs", type=int, default=20, help="seeded runs per setting")
    p.add_argument("--first-seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--cap", type=float, default=400, help="seconds a run may take at most")
    p.add_argument("--baud", type=int, default=921600)
    p.add_argument("--min-kib", type=int, default=10)
    p.add_argument("--max-kib", type=int, default=300)
    p.add_argument("--settings", default=",".join(DEFAULT_SETTINGS),
                   help="comma-separated, from: " + ", ".join(SETTINGS))
    p.add_argument("--results", help="append one JSON line per run to this file")
    p.add_argument("--resume", action="store_true",
                   help="skip the runs already in --results and count them in the table")
    p.add_argument("--keep", help="copy the work directory of every BUG run here")
    p.add_argument("--keep-all", action="store_true", help="with --keep: of every run")
    p.add_argument("--table", help="write the markdown table to this file")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.karven = os.path.join(args.build, "transfer", "karven")
    args.linesim = os.path.join(args.build, "tools", "karven_linesim")
    for exe in (args.karven, args.linesim):
        if not os.access(exe, os.X_OK):
            sys.exit(f"soak: {exe} is missing; build it first")
    settings = [s for s in args.settings.split(",") if s]
    for s in settings:
        if s not in SETTINGS:
            sys.exit(f"soak: unknown setting {s}")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)

    results = []
    done = set()
    if args.resume and args.results and os.path.exists(args.results):
        with open(args.results) as f:
            for line in f:
                r = json.loads(line)
                if r["setting"] in settings:
                    results.append(r)
                    done.add((r["setting"], r["seed"]))
    # Seeds first, settings inside, so an interrupted soak covers every
    # setting evenly.
    jobs = [(s, seed) for seed in range(args.first_seed, args.first_seed + args.runs)
            for s in settings if (s, seed) not in done]
    lock = threading.Lock()
    out = open(args.results, "a") if args.results else None
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(one_run, args, s, seed): (s, seed) for s, seed in jobs}
        for n, fut in enumerate(concurrent.futures.as_completed(futures), 1):
            r = fut.result()
            with lock:
                results.append(r)
                if out:
                    out.write(json.dumps(r) + "\n")
                    out.flush()
            extra = f" ({r['cause']})" if "cause" in r else ""
            print(f"[{n}/{len(jobs)}] {r['setting']} seed {r['seed']}: {r['outcome']}{extra}, "
                  f"{r['size']} bytes, {r['seconds']} s", flush=True)
            for problem in r.get("problems", []):
                print(f"    BUG: {problem}", flush=True)
    text = table(results, settings)
    print()
    print(text)
    if args.table:
        with open(args.table, "w") as f:
            f.write(text + "\n")
    return 1 if any(r["outcome"] == "BUG" for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
