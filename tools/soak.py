#!/usr/bin/env python3
"""Fault soak: many seeded transfers between two karven processes over a
noisy karven_linesim, each checked against the clean-ending invariant.

A run is good when it ends in one of these ways:
  ok          both sides exit 0, the received file equals the sent one and
              the older copy sits intact under its .OLD name;
  failed      both sides exit 7, each on its own, the partial file is gone,
              the .OLD copy is intact and the sent file untouched;
  CAN lost    as "failed", but the receiver gave up and the line destroyed
              every byte of its six CAN: the sender, hearing nothing more,
              gives up by itself after 12 silent read timeouts (about a
              minute): six CAN of its own and 7;
  last ACK    the receiver exits 0 with the whole file, but the ACK of the
  lost        last block never reached the sender as an ACK; the sender gives
              up by itself (at once on a CAN, else after about a minute of
              silence): 7.
Anything else is a BUG: a wrong file with exit 0, another exit code, a
crash, a side that will not end, a leftover partial file, a lost .OLD copy,
a side that ends with 7 without sending six CAN, a receiver's CAN that
reached the sender which then waited on, a last ACK that arrived intact
with the sender ending 7. No run is ended with Ctrl-C: a sender still
running LAST_RESORT_S after its receiver ended is stopped with SIGINT only
as a last resort, and that run counts as a BUG.

Failures are put down to a cause from what the line carried. The
simulator's trace holds what each side received and, for every byte lost
or changed on the way, what was sent, so each reply the receiver sent is
known with its fate. A run whose last ACK was damaged or lost has failed the
way the protocol documents: the sender takes a damaged ACK for a NAK and
resends, the receiver answers every repeat with NAK, and both end with 7
once the sender's ten attempts are used up.

--start-order N instead starts receiver and sender within a millisecond of
each other on a clean line with a small file, until N runs have started
that close (a loaded machine now and then lets more pass between the two;
such a run still counts for the failures), and counts every run that does
not end with 0 on both sides and an identical file.

--ser2net N instead runs N transfers at once through one ser2net (the
Debian package), each on a connection of its own: its own port on
127.0.0.1, its own line simulator, a karven on the network side and one on
the line. The accepters take turns (raw TCP, Telnet, Telnet with
COM-PORT-OPTION), and so do the directions; every transfer must end with 0
on both sides and an identical file.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import karvenharness as kh  # noqa: E402

ACK, NAK, CAN = kh.ACK, kh.NAK, kh.CAN
NAME = "SOAK.BIN"
OLD_NAME = "SOAK.OLD"
STAGGER_S = 1.0  # the receiver starts first, as a user would start it
# The sender gives up after 12 silent read timeouts of 90 ticks (59 s);
# past this it is stopped with Ctrl-C and the run is a BUG.
LAST_RESORT_S = 90.0
# A CAN that reaches the sender ends it within this long: it is then either
# sending a block (and finds the CAN when the block is out) or waiting.
PROMPT_S = 15.0
DEFAULT_CAP = 400.0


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




# --- what the line shows -----------------------------------------------------
def fate(offset, sent, got, bursts):
    """What became of one byte: clean, damaged, lost or burst."""
    if got is None:
        return "lost"
    if got == sent:
        return "clean"
    in_burst = any(d == "ba" and at <= offset < at + n for d, at, n in bursts)
    return "burst" if in_burst else "damaged"


def trailing_can_run(stream):
    """Time of the first of six CAN bytes that end what a side sent (its
    cancel: nothing follows it), or None."""
    if len(stream) < 6 or any(sent != CAN for _, sent, _ in stream[-6:]):
        return None
    return stream[-6][0]


def wire_facts(trace, bursts):
    """What the line carried at the end of a run, for classify() and the cause.

    receiver_can_at          when the receiver's first CAN went out (it
                             sends CAN only to cancel), or None
    receiver_can_arrived_at  when the first of its CAN bytes reached the
                             sender unchanged, or None
    sender_can_at            when the six CAN that end the sender's stream
                             started, or None
    last_ack                 fate of the last ACK the receiver sent before
                             any CAN, or None when it sent none
    replies_hit              replies that did not arrive as sent
    quiet_before_cancel      seconds between the receiver's cancel and the
                             reply before it (None without either)
    """
    replies = trace.stream("B>A")
    facts = {"receiver_can_at": None, "receiver_can_arrived_at": None, "last_ack": None,
             "replies_hit": 0, "quiet_before_cancel": None}
    previous = None
    for offset, (t, sent, got) in enumerate(replies):
        this_fate = fate(offset, sent, got, bursts)
        if this_fate != "clean":
            facts["replies_hit"] += 1
        if sent == CAN:
            if facts["receiver_can_at"] is None:
                facts["receiver_can_at"] = t
                if previous is not None:
                    facts["quiet_before_cancel"] = t - previous
            if got == CAN and facts["receiver_can_arrived_at"] is None:
                facts["receiver_can_arrived_at"] = t
        elif sent == ACK and facts["receiver_can_at"] is None:
            facts["last_ack"] = this_fate
        if facts["receiver_can_at"] is None:
            previous = t
    facts["sender_can_at"] = trailing_can_run(trace.stream("A>B"))
    return facts


def cause_of_failure(facts):
    can_r, can_s = facts["receiver_can_at"], facts["sender_can_at"]
    if can_r is not None and (can_s is None or can_r < can_s):
        # At once, with no timeout since its last reply: the length field
        # read above 9,216. Otherwise ten reads in a row came up short.
        quiet = facts["quiet_before_cancel"]
        return "length over 9216" if quiet is None or quiet < 1.0 else "receiver: ten short reads"
    if facts["last_ack"] not in (None, "clean"):
        # Nothing after it was an ACK: the transfer ended on that reply.
        return {"damaged": "ACK damaged", "lost": "reply lost",
                "burst": "reply hit by burst"}[facts["last_ack"]]
    if can_s is not None:
        return "ten NAKs for a block"
    return "receiver gave up"


def classify(run):
    """How a run ended and what broke the rules (the run is a BUG when that
    list is not empty), from its facts:

    receiver_rc, sender_rc  exit codes (None: did not end)
    stopped                 the sender was stopped with Ctrl-C (last resort)
    hung                    names of the sides that had to be killed
    files                   sorted names in the receiving folder
    received_same           the received file equals the sent one
    old_intact, sent_intact
    errors                  [(log name, text)] of non-empty standard errors
    escaped                 blocks that passed the check value with wrong data
    wire                    wire_facts()
    """
    problems = []
    if run.get("hung"):
        problems.append("did not end: " + ", ".join(run["hung"]))
    if run.get("stopped"):
        problems.append(f"the sender was still waiting {LAST_RESORT_S:.0f} s after the receiver "
                        "ended and was stopped with Ctrl-C")
    if not run["old_intact"]:
        problems.append("the .OLD copy is lost or changed")
    if not run["sent_intact"]:
        problems.append("the sent file changed")
    for log, text in run.get("errors", []):
        problems.append(f"{log}: {text}")
    r, s, wire, files = run["receiver_rc"], run["sender_rc"], run["wire"], run["files"]
    if r == 0 and s == 0:
        outcome = "ok"
        if NAME not in files:
            problems.append("exit 0 but no received file")
        elif not run["received_same"]:
            if run.get("escaped"):
                # The wire format's known limit, not a fault of the program.
                outcome = "check value escape"
            else:
                problems.append("exit 0 but the received file differs")
        if files != sorted([NAME, OLD_NAME]):
            problems.append(f"files left: {files}")
    elif r == 0 and s == 7:
        outcome = "last ACK lost"
        if not run["received_same"]:
            problems.append("receiver exit 0 but the received file differs")
        if files != sorted([NAME, OLD_NAME]):
            problems.append(f"files left: {files}")
        if wire["last_ack"] in (None, "clean"):
            problems.append("the receiver's last ACK reached the sender, which ended with 7")
        if wire["sender_can_at"] is None:
            problems.append("the sender ended with 7 without sending CAN")
    elif r == 7 and s == 7:
        outcome = "failed"
        if files != [OLD_NAME]:
            problems.append(f"files left after a failure: {files}")
        can_r, arrived, can_s = (wire["receiver_can_at"], wire["receiver_can_arrived_at"],
                                 wire["sender_can_at"])
        if can_r is None:
            problems.append("the receiver ended with 7 without sending CAN")
        if can_s is None:
            problems.append("the sender ended with 7 without sending CAN")
        if can_r is not None and can_s is not None and can_r < can_s:
            # The receiver gave up first; its CAN ends the sender at once.
            if arrived is not None and can_s - arrived > PROMPT_S:
                problems.append("the receiver's CAN reached the sender, which waited on")
            elif arrived is None and can_s - can_r > PROMPT_S:
                outcome = "CAN lost"
    else:
        outcome = "unexpected exit codes"
        problems.append(f"receiver exit {r}, sender exit {s}")
    return outcome, problems


# --- one run ----------------------------------------------------------------
def escaped_blocks(trace, sent):
    """Blocks on the receiver's side of the line that it would accept (good
    check value, the next number, coded data that expands) but that do not
    carry the data that was sent.

    Replays what the receiver accepts: the first block, at any offset of the
    stream it was given, that passes its checks as the next number.
    """
    stream = trace.delivered("A>B")
    escaped = []
    number, offset, p = 1, 0, 0
    while p + kh.BLOCK_OVERHEAD <= len(stream) and offset <= len(sent):
        length = kh.block_length(stream[p:p + 2])
        flags = stream[p + 2]
        data = None
        # Every block a sender builds has BLOCK_DATA set; the other offsets
        # are not worth a check value.
        if flags & kh.BLOCK_DATA and flags < 8 and p + length <= len(stream):
            data = kh.accepted_data(stream[p:p + max(length, kh.BLOCK_OVERHEAD)], number)
        if data is None:
            p += 1
            continue
        want = sent[offset:offset + len(data)]
        if data != want:
            bits = sum(bin(a ^ b).count("1") for a, b in zip(data, want))
            escaped.append({"block": number, "length": length, "flags": flags,
                            "bytes_wrong": sum(a != b for a, b in zip(data, want)) +
                            abs(len(data) - len(want)), "bits_wrong": bits})
        offset += len(data)
        number += 1
        p += length
        if flags & kh.BLOCK_EOF:
            break
    return escaped


def unexpected_output(text):
    """What a side wrote to standard error besides its own plain lines
    ("karven: ..."): a sanitizer's report, a crash, anything else."""
    return b"\n".join(line for line in text.splitlines()
                      if line.strip() and not line.startswith(b"karven: "))


def wait_until(procs, deadline):
    """Waits until every process has ended or the deadline passed."""
    while time.monotonic() < deadline:
        if all(p.poll() is not None for p in procs):
            return True
        time.sleep(0.05)
    return all(p.poll() is not None for p in procs)


def one_run(args, setting, seed):
    options, burst_fn, *extra = SETTINGS[setting]
    extra = extra[0] if extra else {}
    rng = random.Random(f"{setting}/{seed}")
    low, high = extra.get("sizes", (args.min_kib * 1024, args.max_kib * 1024))
    size = rng.randint(low, high)
    data = kh.soak_file(rng, size)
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

    line_options = list(options)
    for direction, at, length in bursts:
        line_options += [f"--burst-{direction}", f"{at}:{length}"]
    start = time.monotonic()
    line = kh.Line(args.linesim, work, args.baud, line_options, seed=line_seed,
                   max_seconds=args.cap + 60)
    result = {"setting": setting, "seed": seed, "size": size, "line_seed": line_seed,
              "line": " ".join(line.argv[1:]).replace(work + "/", "")}
    procs = []
    run = {"stopped": False}
    try:
        def start_side(mode, cwd, port, log):
            with open(os.path.join(work, log), "wb") as err:
                return kh.start_karven(args.karven, mode, NAME, cwd, port, stderr=err)

        receiver = start_side("R1", recv_dir, line.b, "receiver.err")
        time.sleep(extra.get("stagger", STAGGER_S))
        sender = start_side("S1", send_dir, line.a, "sender.err")
        procs = [receiver, sender]
        deadline = start + args.cap
        # Wait for both, or for one side to end while the other goes on.
        while time.monotonic() < deadline and all(p.poll() is None for p in procs):
            time.sleep(0.05)
        if receiver.poll() is not None and sender.poll() is None:
            # Nothing more can reach the sender: it must give up by itself.
            receiver_ended = time.monotonic()
            if not wait_until([sender], min(deadline, receiver_ended + LAST_RESORT_S)):
                run["stopped"] = True
                sender.send_signal(signal.SIGINT)
                wait_until([sender], time.monotonic() + 20)
            result["sender_lag"] = round(time.monotonic() - receiver_ended, 1)
        wait_until(procs, deadline)
        run["hung"] = [name for name, p in (("receiver", receiver), ("sender", sender))
                       if p.poll() is None]
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        result["receiver_rc"], result["sender_rc"] = receiver.returncode, sender.returncode
        if run["hung"]:
            result["hung"] = run["hung"]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        time.sleep(0.2)  # the last bytes on the line reach the trace
        stats, trace = line.stop()
    result["seconds"] = round(time.monotonic() - start, 1)
    result["stats"] = {k: v for k, v in stats.items() if k != "seconds" and v}

    files = sorted(os.listdir(recv_dir))

    def content(path):
        return open(path, "rb").read() if os.path.exists(path) else None

    got = content(os.path.join(recv_dir, NAME))
    run.update(receiver_rc=result.get("receiver_rc"), sender_rc=result.get("sender_rc"),
               files=files, received_same=got == data,
               old_intact=content(os.path.join(recv_dir, OLD_NAME)) == old,
               sent_intact=content(os.path.join(send_dir, NAME)) == data,
               wire=wire_facts(trace, bursts), errors=[])
    for log in ("receiver.err", "sender.err"):
        text = unexpected_output(open(os.path.join(work, log), "rb").read())
        if text:
            run["errors"].append((log, repr(text[:300])))
    if run["receiver_rc"] == 0 and run["sender_rc"] == 0 and got is not None and got != data:
        run["escaped"] = result["escaped"] = escaped_blocks(trace, data)
    outcome, problems = classify(run)
    if outcome not in ("ok", "check value escape"):
        result["cause"] = cause_of_failure(run["wire"])
        result["replies_hit"] = run["wire"]["replies_hit"]
    # The trace accounts for every byte the receiver sent that left the line.
    replies = trace.stream("B>A")
    if (len(replies) != stats.get("ba_bytes_in", 0) - stats.get("ba_bytes_pending", 0) or
            sum(got is None for _, _, got in replies) != stats.get("ba_bytes_dropped", 0)):
        result["analysis"] = "the trace's replies do not match the simulator's counts"
    result["outcome"] = "BUG" if problems else outcome
    if problems:
        result["problems"] = problems
    if (problems or args.keep_all) and args.keep:
        dest = os.path.join(args.keep, f"{setting}-{seed}")
        shutil.rmtree(dest, ignore_errors=True)
        shutil.copytree(work, dest)
        result["kept"] = dest
    shutil.rmtree(work, ignore_errors=True)
    return result


# --- start order ------------------------------------------------------------
START_ORDER_SIZE = 1000
START_WINDOW_S = 0.001


def start_order_run(args, n):
    """Receiver and sender started within a millisecond of each other on a
    clean line; even runs start the receiver first, odd ones the sender."""
    rng = random.Random(f"start-order/{n}")
    data = rng.randbytes(START_ORDER_SIZE)
    work = tempfile.mkdtemp(prefix="karven-start-")
    for side in ("send", "recv"):
        os.mkdir(os.path.join(work, side))
    sent_path = os.path.join(work, "send", NAME)
    received_path = os.path.join(work, "recv", NAME)
    with open(sent_path, "wb") as f:
        f.write(data)
    start = time.monotonic()
    line = kh.Line(args.linesim, work, args.baud, max_seconds=args.cap + 60)
    sides = {"receiver": ([args.karven, "R1", received_path],
                          {**os.environ, "KARVEN_COM1": line.b},
                          os.path.join(work, "receiver.err")),
             "sender": ([args.karven, "S1", sent_path], {**os.environ, "KARVEN_COM1": line.a},
                        os.path.join(work, "sender.err"))}
    order = ["receiver", "sender"] if n % 2 == 0 else ["sender", "receiver"]
    pids = {}
    try:
        first, second, gap = kh.spawn_together(sides[order[0]], sides[order[1]])
        pids = {order[0]: first, order[1]: second}
        codes = {}
        deadline = time.monotonic() + args.cap
        while len(codes) < 2 and time.monotonic() < deadline:
            for name, pid in pids.items():
                if name not in codes:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        codes[name] = os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
    finally:
        for name, pid in pids.items():
            if name not in codes:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        line.stop()
    received = open(received_path, "rb").read() if os.path.exists(received_path) else None
    errors = [unexpected_output(open(sides[name][2], "rb").read()) for name in sides]
    result = {"run": n, "first": order[0], "gap_ms": round(gap * 1000, 3),
              "receiver_rc": codes.get("receiver"), "sender_rc": codes.get("sender"),
              "identical": received == data, "seconds": round(time.monotonic() - start, 1)}
    result["ok"] = (result["receiver_rc"] == 0 and result["sender_rc"] == 0 and
                    result["identical"] and not any(errors))
    shutil.rmtree(work, ignore_errors=True)
    return result


def start_order(args):
    """Runs until N transfers have started within START_WINDOW_S of each
    other (at most 3 N in all), one after the other: the starts fork, which
    wants no threads. Every run counts for the failures."""
    wanted, failures, close, k = args.start_order, 0, 0, 0
    gaps = []
    while close < wanted and k < 3 * wanted:
        r = start_order_run(args, k)
        k += 1
        gaps.append(r["gap_ms"])
        within = r["gap_ms"] <= START_WINDOW_S * 1000
        close += within
        failures += not r["ok"]
        print(f"[{k}] {r['first']} first, starts {r['gap_ms']:.3f} ms apart"
              f"{'' if within else ' (not counted: more than a millisecond)'}: "
              f"receiver {r['receiver_rc']}, sender {r['sender_rc']}, "
              f"{'identical' if r['identical'] else 'file differs or missing'}, "
              f"{r['seconds']} s{'' if r['ok'] else '  FAILED'}", flush=True)
    gaps.sort()
    print(f"\nstart order: {k} runs, {close} of them started within "
          f"{START_WINDOW_S * 1000:g} ms of each other (median {gaps[len(gaps) // 2]:.3f} ms, "
          f"largest {gaps[-1]:.3f} ms); {failures} failed")
    return 1 if failures or close < wanted else 0


# --- many transfers through one ser2net ------------------------------------
# ser2net's gensio stack in front of TCP and karven's scheme for it. nodelay:
# ser2net does not hold the end of a block back until our side has
# acknowledged the bytes before it.
SER2NET_ACCEPTERS = [("tcp", ""), ("telnet", "telnet,"), ("rfc2217", "telnet(rfc2217),")]
SER2NET_NAME = "S2N.BIN"


def start_ser2net(work, devices, attempts=3):
    """One ser2net in the foreground serving each device on a port of its
    own; returns (process, [(scheme, port)]) once every port listens. A port
    taken by someone else before ser2net's bind: started afresh on new ones."""
    program = shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/usr/local/sbin")
    if program is None:
        sys.exit("soak: ser2net is not installed (scripts/soak --ser2net installs it)")
    for _ in range(attempts):
        ports = kh.free_ports(len(devices))
        served, config = [], []
        for i, (device, port) in enumerate(zip(devices, ports)):
            scheme, stack = SER2NET_ACCEPTERS[i % len(SER2NET_ACCEPTERS)]
            served.append((scheme, port))
            config.append(f"connection: &line{i}\n"
                          f"  accepter: {stack}tcp(nodelay),127.0.0.1,{port}\n"
                          f"  connector: serialdev,{device},115200n81,local\n")
        path = os.path.join(work, "ser2net.yaml")
        with open(path, "w") as f:
            f.write("".join(config))
        with open(os.path.join(work, "ser2net.log"), "wb") as log:
            proc = subprocess.Popen([program, "-n", "-d", "-u", "-c", path],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not set(ports) <= kh.listening_ports():
            time.sleep(0.05)
        if set(ports) <= kh.listening_ports():
            return proc, served
        proc.kill()
        proc.wait()
    sys.exit("soak: ser2net does not listen on its ports; see " + os.path.join(work, "ser2net.log"))


def ser2net_soak(args):
    """args.ser2net transfers at once through one ser2net; 1 when any of them
    did not end with 0 on both sides and an identical file."""
    n = args.ser2net
    size = args.ser2net_kib * 1024
    work = tempfile.mkdtemp(prefix="karven-ser2net-")
    lines, procs, ser2net = [], [], None
    runs = []
    started = time.monotonic()
    try:
        for i in range(n):
            line_work = os.path.join(work, f"line{i}")
            for side in ("", "send", "recv"):
                os.makedirs(os.path.join(line_work, side), exist_ok=True)
            lines.append(kh.Line(args.linesim, line_work, args.baud, seed=i + 1,
                                 max_seconds=args.cap + 60, trace=False))
        ser2net, served = start_ser2net(work, [line.a for line in lines])
        for i, (line, (scheme, port)) in enumerate(zip(lines, served)):
            line_work = os.path.join(work, f"line{i}")
            data = kh.soak_file(random.Random(f"ser2net/{i}"), size)
            with open(os.path.join(line_work, "send", SER2NET_NAME), "wb") as f:
                f.write(data)
            network = f"{scheme}://127.0.0.1:{port}"
            network_sends = i % 2 == 0
            run = {"n": i, "scheme": scheme, "network side": "sends" if network_sends else
                   "receives", "data": data, "work": line_work}
            for mode, side, port_name in (("R1", "recv", line.b if network_sends else network),
                                          ("S1", "send", network if network_sends else line.b)):
                with open(os.path.join(line_work, mode + ".err"), "wb") as err:
                    run[mode] = kh.start_karven(args.karven, mode, SER2NET_NAME,
                                                os.path.join(line_work, side), port_name,
                                                stderr=err,
                                                log=os.path.join(line_work, mode + ".log"))
                procs.append(run[mode])
            runs.append(run)
        done = wait_until(procs, started + args.cap)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if ser2net is not None:
            kh.end(ser2net)
        for line in lines:
            line.stop()
    seconds = time.monotonic() - started
    failures = 0
    for run in runs:
        received = os.path.join(run["work"], "recv", SER2NET_NAME)
        same = os.path.exists(received) and open(received, "rb").read() == run["data"]
        # Standard output is not a terminal: each side's plain lines end
        # with the outcome.
        endings = [open(os.path.join(run["work"], m + ".err"), "rb").read().strip()
                   .split(b"\n")[-1] for m in ("R1", "S1")]
        ok = (run["R1"].returncode == 0 and run["S1"].returncode == 0 and same and
              all(e.startswith(b"karven: Done!") for e in endings))
        failures += not ok
        print(f"[{run['n'] + 1}/{n}] {run['scheme']}, network side {run['network side']}: "
              f"receiver {run['R1'].returncode}, sender {run['S1'].returncode}, "
              f"{'identical' if same else 'file differs or missing'}"
              f"{'' if ok else '  FAILED: ' + repr(endings)}", flush=True)
    total = n * size
    print(f"\nser2net soak: {n} transfers at once through one ser2net, {failures} failed"
          f"{'' if done else ' (stopped at the cap)'}; {total / kh.MIB:.1f} MiB in {seconds:.1f} s,"
          f" {total / seconds / 1000:,.0f} kB/s in all, lines at {args.baud} baud")
    if failures and args.keep:
        shutil.copytree(work, os.path.join(args.keep, os.path.basename(work)))
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures or not done else 0


# --- the table --------------------------------------------------------------
OUTCOMES = ["ok", "failed", "CAN lost", "last ACK lost", "check value escape", "BUG"]
CAUSES = ["ACK damaged", "reply lost", "reply hit by burst", "ten NAKs for a block",
          "length over 9216", "receiver: ten short reads", "receiver gave up"]
TABLE_HEAD = ["Setting", "Runs", "Both 0, identical", "Both 7, clean",
              "Receiver's CAN lost, sender gave up", "Last ACK lost",
              "Both 0, file differs (check value)", "BUG", "Failure causes", "Median s"]


def table(results, settings):
    lines = [kh.md_header(TABLE_HEAD, "lrrrrrrrlr")]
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
        lines.append(kh.md_row([setting, len(rs), counts["ok"], counts["failed"],
                                counts["CAN lost"], counts["last ACK lost"],
                                counts["check value escape"], counts["BUG"], cause_text,
                                f"{median:.0f}"]))
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(here, "..", "build-soak-rel"),
                   help="build directory with transfer/karven and tools/karven_linesim")
    p.add_argument("--runs", type=int, default=20, help="seeded runs per setting")
    p.add_argument("--first-seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--cap", type=float, default=DEFAULT_CAP,
                   help="seconds a run may take at most")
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
    p.add_argument("--start-order", type=int, metavar="N",
                   help="instead: N runs of a small file on a clean line, both sides started "
                        "within a millisecond, one run at a time; counts the runs that did not "
                        "end 0/0 with an identical file (cap default 120 s a run)")
    p.add_argument("--ser2net", type=int, metavar="N",
                   help="instead: N transfers at once through one ser2net, each on its own "
                        "port and line, the accepters and directions taking turns (cap default "
                        "300 s in all)")
    p.add_argument("--ser2net-kib", type=int, default=1024,
                   help="with --ser2net: the size of each file")
    args = p.parse_args()
    args.karven, args.linesim = kh.karven_paths(args.build)
    for exe in (args.karven, args.linesim):
        if not os.access(exe, os.X_OK):
            sys.exit(f"soak: {exe} is missing; build it first")
    if args.start_order is not None:
        if args.cap == DEFAULT_CAP:
            args.cap = 120
        return start_order(args)
    if args.ser2net is not None:
        if args.cap == DEFAULT_CAP:
            args.cap = 300
        return ser2net_soak(args)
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
