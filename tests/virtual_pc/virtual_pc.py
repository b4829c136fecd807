#!/usr/bin/env python3
"""karven on a virtual PC: the real 8250 driver, real UARTs at the classic
addresses, sysfs `port`/`irq`, modem lines, the lock and the port's settings,
none of which a pseudo-terminal has; and a USB serial adapter on the real
ftdi_sio driver, with its latency timer, that can be pulled out.

    virtual_pc.py --state DIR --karven K --karvtest T --linesim L boot
    virtual_pc.py --state DIR --karven K --karvtest T --linesim L case NAME
    virtual_pc.py --state DIR stop
    virtual_pc.py --list

One boot serves every case of a run (CTest runs `boot` as the fixture's
set-up and `stop` as its clean-up). The guest's COM1 is its console; COM2
(2F8h/IRQ 3, ttyS1) faces karven on the host, COM3 (3E8h/IRQ 4, ttyS2) and
COM4 (2E8h/IRQ 3, ttyS3) face each other, each time through a line simulator
on the host. The guest's ports are left in the kernel's cooked mode (echo,
ICRNL, IXON, ISIG) before karven opens them, so random data only arrives
intact when karven's raw mode has taken hold on the real driver. The USB
cases plug QEMU's FT232 in (ttyUSB0 to the guest), its line to karven on the
host through a line simulator, and pull it out when they end.
"""

import argparse
import contextlib
import shutil
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import terminal  # noqa: E402
from machine import (SANITIZER_WORDS, case_registry, SERIAL_PORTS, USB_ADAPTER, AdapterLog, Console,  # noqa: E402
                     Failure, HostKarven, HostPrograms, LineSim, Monitor, State, alive, boot, check, console_tail,
                     kill, outcome, stop, unread)

COM2, COM3, COM4 = "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"
USB0 = "/dev/ttyUSB0"
LATENCY_TIMER = "/sys/class/tty/ttyUSB0/device/latency_timer"
# Every transfer here ends within seconds (a lost byte costs 10 s); a
# minute means it is stuck.
TRANSFER_BOUND_S = 60
EXIT_FAILED = 7


class Run(HostPrograms):
    """What a case works with: the guest's shell, QEMU's monitor, the host's
    programs and a folder of its own on each side."""

    transfer_bound_s = TRANSFER_BOUND_S

    def __init__(self, args, run_dir, console, monitor, name):
        self.args = args
        self.run_dir = run_dir
        self.console = console
        self.monitor = monitor
        self.data = run_dir / "data"
        self.adapter_log = AdapterLog(run_dir)
        self.plugged = False  # a USB serial adapter is in
        self.work = run_dir / "cases" / name
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.jobs = []
        self.hosts = []
        # Whatever a case that was cut short left running goes first.
        console.sh("for p in /tmp/case/*.pid; do [ -e \"$p\" ] && [ ! -e \"${p%.pid}.rc\" ] "
                   "&& kill -KILL $(cat $p); done")
        console.out("date +%s > /tmp/.used && cd / && rm -rf /tmp/case && mkdir /tmp/case && cd /tmp/case")


    def stop_guest_programs(self):
        for name in self.jobs:
            self.console.sh(f"[ -e {name}.rc ] || signal KILL {name}")

    def sh(self, command, timeout=20):
        return self.console.out(command, timeout)

    # --- the guest's ports and programs

    def settings(self, device):
        return self.sh(f"stty -g -F {device}")

    def prepare(self, *devices):
        """Sets the ports to 115200 baud, 8N1 and the cooked defaults, as a
        port is before karven; returns the settings karven must give back.
        Each case starts from these, whatever an earlier one left."""
        return [self.sh(f"stty -F {d} sane 115200 cs8 -parenb -cstopb -clocal && stty -g -F {d}")
                for d in devices]

    def lines(self, device):
        return set(filter(None, self.sh(f"lines {device}").split("|")))

    def start(self, name, command):
        self.jobs.append(name)
        self.sh(f"start {name} {command}")

    def finish(self, name, seconds=TRANSFER_BOUND_S):
        """A started guest program's exit status, once it has ended."""
        status = self.sh(f"await {name} {seconds}", timeout=seconds + 15)
        if status == "running":
            self.console.sh(f"signal KILL {name}")
            raise Failure(f"`{name}` in the guest did not end within {seconds} s")
        errors = self.sh(f"cat {name}.err")
        check(not any(w in errors for w in SANITIZER_WORDS),
              f"`{name}` in the guest reported:\n{errors}")
        return int(status)

    def running(self, name):
        return self.sh(f"await {name} 0") == "running"

    def exists(self, path):
        return self.console.sh(f"[ -e {path} ]")[0] == 0

    def same_in_guest(self, a, b):
        status, output = self.console.sh(f"cmp {a} {b}")
        check(status == 0, f"{a} and {b} differ in the guest: {output.decode().strip()}")

    def on_screen(self, command, timeout=20):
        """Runs a command in the foreground on the console (a terminal, so
        karven draws its screen there); its exit status and every row shown."""
        status, output = self.console.sh(command, timeout)
        return status, terminal.rows_seen(output)

    # --- the host side

    @contextlib.contextmanager
    def line(self, options, guest_ports):
        """A line simulator with its side A on the guest's UART(s): one port
        leaves side B to the host, two ports are joined to each other."""
        sim = LineSim(self.args.linesim, options, self.work)
        plugged = []
        try:
            for port, device in zip(guest_ports, (sim.a, sim.b)):
                self.monitor.plug(port, device)
                plugged.append(port)
            yield sim
        finally:
            for port in plugged:
                self.monitor.plug(port, None)
            sim.counts = sim.close()

    @contextlib.contextmanager
    def adapter(self, options):
        """A USB serial adapter (QEMU's FT232, ttyUSB0 to the guest's
        ftdi_sio) plugged in for the case, its line joined to side A of a
        line simulator; side B is left to the host. It is pulled out when
        the case ends, unless the case did that itself."""
        # The guest lets go of an adapter a moment after it was pulled out.
        self.wait_for("the last adapter leaving", lambda: not self.exists(USB0), 15)
        sim = LineSim(self.args.linesim, options, self.work)
        self.plugged = False
        try:
            self.monitor.plug_adapter(sim.a)
            self.plugged = True
            self.wait_for("the guest's ttyUSB0", lambda: self.exists(USB0), 15)
            yield sim
        finally:
            try:
                if self.plugged:
                    self.pull_out(sim)
            finally:
                self.monitor.pull_adapter()  # and lets go of its line
                sim.counts = sim.close()

    def pull_out(self, sim):
        """Pulls the adapter out (device_del); returns when it went. Its line
        is stopped first, and QEMU has taken every byte it carried: QEMU
        7.2's FT232 crashes QEMU when a byte from its line comes in just as
        the device is pulled out (it wakes an endpoint of a device already
        off its bus)."""
        with sim.stopped():
            self.wait_for("QEMU taking the last bytes of the adapter's line",
                          lambda: unread(sim.a) == 0, 10)
            time.sleep(0.05)  # the pass of QEMU's main loop that took them
            pulled = time.monotonic()
            reply = self.monitor.command(f"device_del {USB_ADAPTER}")
        check(reply == "", f"device_del {USB_ADAPTER}: {reply}")
        self.plugged = False
        return pulled

    def host(self, mode, name, device, cwd=None):
        host = HostKarven(self.args.karven, mode, name, device, cwd or self.work,
                          self.work / f"host-{len(self.hosts)}.err")
        self.hosts.append(host)
        return host


CASES, case, table = case_registry()


def received_at_host(folder, name):
    """What a receive on the host has written of name so far: its staged
    file (written under ".NAME.karven-partial.PID" until whole) or the
    file itself; 0 when neither is there yet."""
    for path in sorted(folder.glob(f".{name}.karven-partial.*")) + [folder / name]:
        if path.exists():
            return path.stat().st_size
    return 0


def left_at_host(folder, name):
    """Whether a receive on the host left name, or its staged file."""
    return (folder / name).exists() or any(folder.glob(f".{name}.karven-partial.*"))


# The same in the guest's working folder; a pattern that matches nothing
# stays as it is and stat fails on it.
def received_in_guest(run, name):
    sizes = run.sh(f"stat -c %s .{name}.karven-partial.* {name} 2> /dev/null; echo 0")
    return int(sizes.split()[0])


def left_in_guest(run, name):
    """Whether a receive in the guest left name, or its staged file."""
    staged = run.console.sh(f"ls -a | grep -q '^\\.{name}\\.karven-partial\\.'")
    return run.exists(name) or staged[0] == 0


# --- Host <-> guest --------------------------------------------------------------

@case
def host_guest_round_trip(run):
    """The guest receives on the port it finds by (2F8:3) through sysfs, then
    sends a file back on COM2 by number."""
    (before,) = run.prepare(COM2)
    with run.line(["--baud", "0"], ["com2"]) as sim:
        host = run.host("S2", "RANDOM64.BIN", sim.b, cwd=run.data)
        run.start("receive", "karven 'R(2F8:3)' IN.BIN")
        check(run.finish("receive") == 0, "the guest's receive did not end with 0")
        check(run.host_finish(host) == 0, "the host's send did not end with 0")
        run.same_in_guest("IN.BIN", "/data/RANDOM64.BIN")
        check(run.settings(COM2) == before, "the guest's COM2 settings changed after a receive")

        host = run.host("R2", "BACK.BIN", sim.b)
        run.start("send", "karven S2 /data/BACK48.BIN")
        check(run.finish("send") == 0, "the guest's send did not end with 0")
        check(run.host_finish(host) == 0, "the host's receive did not end with 0")
    check((run.work / "BACK.BIN").read_bytes() == (run.data / "BACK48.BIN").read_bytes(),
          "the file the guest sent back differs")
    check(run.settings(COM2) == before, "the guest's COM2 settings changed after a send")


# --- Guest <-> guest ------------------------------------------------------------

@table("guest_to_guest", [
    # QEMU takes bytes from its UARTs as fast as the guest writes them; only
    # the simulator paces this line.
    ("paced_115200", ["--baud", "115200"], "RANDOM100.BIN"),
    ("unpaced_random", ["--baud", "0"], "RANDOM256.BIN"),
    ("unpaced_mostly_zeros", ["--baud", "0"], "ZEROS400.BIN"),
])
def guest_to_guest(run, options, name):
    """COM3 sends to COM4 inside the guest; the receiver names its port by
    (2E8:3), which shares IRQ 3 with COM2."""
    before = run.prepare(COM3, COM4)
    with run.line(options, ["com3", "com4"]):
        run.start("receive", "karven 'R(2E8:3)' IN.BIN")
        run.start("send", f"karven S3 /data/{name}")
        send, receive = run.finish("send"), run.finish("receive")
    check((send, receive) == (0, 0), f"sender ended with {send}, receiver with {receive}")
    run.same_in_guest("IN.BIN", f"/data/{name}")
    check([run.settings(COM3), run.settings(COM4)] == before,
          "the guest's port settings changed after a transfer")


# --- What the real driver shows ---------------------------------------------------

def started(run, device, found):
    """karven has the port: its raw mode is in force. SIGINT becomes the user
    break a moment after that, so a little time is given on top."""
    run.wait_for(f"karven taking {device}", lambda: run.settings(device) != found, 15)
    time.sleep(1)


@table("settings_restored_after", [
    ("ctrl_c_while_waiting", "guest", False),
    ("ctrl_c_mid_transfer", "guest", True),
    ("peer_cancel_mid_transfer", "host", True),
])
def settings_restored(run, who_breaks, mid_transfer):
    """Whatever the way out, karven gives the port back as it found it. The
    host receives at 115200 so that the transfer lasts; the break comes once
    the host has written 16 KiB."""
    (before,) = run.prepare(COM2)
    with run.line(["--baud", "115200"], ["com2"]) as sim:
        host = run.host("R2", "IN.BIN", sim.b) if mid_transfer else None
        run.start("send", "karven S2 /data/LONG.BIN")
        if mid_transfer:
            run.wait_for("16 KiB at the host",
                         lambda: received_at_host(run.work, "IN.BIN") >= 16384, 40)
        else:
            started(run, COM2, before)
        if who_breaks == "guest":
            run.sh("signal INT send")
        else:
            host.interrupt()
        check(run.finish("send", 30) == EXIT_FAILED, "the guest's karven did not end with 7")
        if host:
            check(run.host_finish(host, 30) == EXIT_FAILED, "the host's karven did not end with 7")
            check(not left_at_host(run.work, "IN.BIN"), "the host kept a partial file")
    check(run.settings(COM2) == before, f"COM2 settings before:\n{before}\nafter:\n{run.settings(COM2)}")


@case
def modem_lines_raised_by_karven(run):
    """DTR and RTS are on while karven runs and stay on after it. An ordinary
    open raises them anyway, so another program holds the port open and
    speed 0 drops them first: then only karven's own request can raise them
    (the guest reads them back from the driver)."""
    run.sh(f"stty -F {COM4} clocal")
    run.start("holder", f"sh -c 'exec sleep 600 < {COM4}'")
    run.wait_for("the holder opening COM4", lambda: "DTR" in run.lines(COM4), 15)
    # busybox stty reads speed 0 back differently and says it failed; the
    # lines tell whether it took.
    run.console.sh(f"stty -F {COM4} 0")
    check(not run.lines(COM4) & {"DTR", "RTS"}, "speed 0 did not drop DTR and RTS")
    before = run.settings(COM4)

    run.start("receive", "karven R4 IN.BIN")
    run.wait_for("DTR and RTS from karven", lambda: {"DTR", "RTS"} <= run.lines(COM4), 15)
    time.sleep(1)  # SIGINT is the user break a moment after karven raised them
    run.sh("signal INT receive")
    check(run.finish("receive", 30) == EXIT_FAILED, "karven did not end with 7 on Ctrl-C")
    check({"DTR", "RTS"} <= run.lines(COM4), "karven lowered DTR or RTS")
    check(run.settings(COM4) == before, "COM4 settings changed")
    check(not left_in_guest(run, "IN.BIN"), "the stopped receive left its file")
    run.sh("signal TERM holder")


@case
def second_karven_refused(run):
    """A port that one karven holds is refused to a second one, with the
    message on its screen and exit 7; the first goes on undisturbed."""
    (before,) = run.prepare(COM3)
    run.start("first", "karven R3 IN.BIN")
    started(run, COM3, before)
    status, rows = run.on_screen("karven 'S(3E8:4)' /data/SMALL.TXT 2> second.err")
    check(status == EXIT_FAILED, f"the second karven ended with {status}, not 7")
    message = "Can't open the port: /dev/ttyS2: in use by another"
    check(any(message in row for row in rows),
          f"no '{message}' on the second karven's screen:\n" + "\n".join(rows[-25:]))
    check(run.running("first"), "the first karven ended when the second one was refused")
    run.sh("signal INT first")
    check(run.finish("first", 30) == EXIT_FAILED, "the first karven did not end with 7 on Ctrl-C")
    check(run.settings(COM3) == before, "COM3 settings changed")


@case
def ports_without_uart(run):
    """(base:irq) pairs that no UART of the machine has: one address with
    the other's IRQ. karven says so on its screen and ends with 7, leaving
    no file behind."""
    for mode, base_irq, name in [("S", "3F8:3", "/data/SMALL.TXT"), ("R", "2F8:4", "NEW.BIN")]:
        status, rows = run.on_screen(f"karven '{mode}({base_irq})' {name} 2> karven.err")
        check(status == EXIT_FAILED, f"karven {mode}({base_irq}) ended with {status}, not 7")
        message = f"Can't open the port: ({base_irq}): no serial device"
        check(any(message in row for row in rows),
              f"no '{message}' on the screen:\n" + "\n".join(rows[-25:]))
        check(not run.exists("NEW.BIN"), f"karven {mode}({base_irq}) left NEW.BIN")


@table("karvtest", [
    ("file_then_codec", "32\\nF\\nY\\n", ["Closing file", "Checking CRC of"]),
    ("codec", "600\\nC\\n", ["Filling the buffer with 599 bytes", "Checking CRC of"]),
])
def karvtest(run, answers, expected):
    """karvtest's own checks, in the guest's tmpfs."""
    status, output = run.console.sh(f"printf '{answers}' | karvtest > karvtest.out 2> karvtest.err",
                                    timeout=60)
    text = run.sh("cat karvtest.out karvtest.err")
    check(status == 0, f"karvtest ended with {status}:\n{text[-2000:]}")
    for line in expected:
        check(line in text, f"karvtest printed no '{line}'")
    check(run.sh("ls -1") == "karvtest.err\nkarvtest.out", "karvtest left scratch files: " + run.sh("ls"))


# --- A USB serial adapter ----------------------------------------------------------

# What ftdi_sio asks of the FT232 (bRequestType << 8 | bRequest).
GET_MODEM_STATUS = 0xC005
SET_LATENCY_TIMER = 0x4009


def latency_timer(run):
    return run.sh(f"cat {LATENCY_TIMER}")


def start_over_adapter(run, sim, guest_mode, name):
    """karven in the guest on the adapter, receiving (R) or sending (S) the
    file `name`, and karven on the host against it once the guest's holds
    the adapter; the receiver writes IN.BIN. Returns the host's karven."""
    run.start("guest", f"env KARVEN_COM1={USB0} karven {guest_mode}1 "
              + ("IN.BIN" if guest_mode == "R" else f"/data/{name}"))
    # Set at open, before the handshake: the adapter answers at once from
    # the first NAK on.
    run.wait_for("a latency timer of 1 while karven holds the adapter",
                 lambda: latency_timer(run) == "1", 15)
    if guest_mode == "R":
        return run.host("S2", name, sim.b, cwd=run.data)
    return run.host("R2", "IN.BIN", sim.b)


def check_requests_while_held(requests, old_latency):
    """karven's open asks the adapter for its modem lines (TIOCMGET) and
    then sets the low-latency flag, which ftdi_sio turns into a 1 ms latency
    timer; the flag given back at close restores the old timer. In between
    the transfer ran with karven looking at the lines before every hand-over
    and every 50 ms, yet the adapter was asked for them at most once more
    (the driver's own drain at close): the line-change counts stood still."""
    shown = ", ".join(f"{r:04x}:{v:x}" for r, v in requests[:40])
    shown += f"... ({len(requests)} in all)" if len(requests) > 40 else ""
    check((SET_LATENCY_TIMER, 1) in requests, f"no 1 ms latency timer reached the adapter: {shown}")
    held = requests.index((SET_LATENCY_TIMER, 1))
    check(held > 0 and requests[held - 1][0] == GET_MODEM_STATUS,
          f"karven's open did not read the modem lines from the adapter: {shown}")
    check((SET_LATENCY_TIMER, old_latency) in requests[held + 1:],
          f"the old latency timer ({old_latency}) did not reach the adapter again: {shown}")
    given_back = requests.index((SET_LATENCY_TIMER, old_latency), held + 1)
    asked = [r for r, _ in requests[held + 1:given_back]].count(GET_MODEM_STATUS)
    check(asked <= 1, f"the modem lines were asked of the adapter {asked} times during the "
          f"transfer, though they never changed: {shown}")


@table("usb_adapter", [
    # QEMU's FT232 takes bytes as fast as the guest hands them over; only
    # the simulator could pace this line.
    ("host_to_guest_random", "R", "RANDOM256.BIN"),
    ("guest_to_host_mostly_zeros", "S", "ZEROS400.BIN"),
])
def usb_adapter(run, guest_mode, name):
    """karven on ttyUSB0 through ftdi_sio against karven on the host. While
    karven holds the adapter its latency timer reads 1 (the low-latency
    flag); after it, the old value and the old settings again."""
    with run.adapter(["--baud", "0"]) as sim:
        (before,) = run.prepare(USB0)
        old_latency = latency_timer(run)
        run.adapter_log.mark()
        host = start_over_adapter(run, sim, guest_mode, name)
        guest, host_status = run.finish("guest"), run.host_finish(host)
        check((guest, host_status) == (0, 0),
              f"the guest's karven ended with {guest}, the host's with {host_status}")
        after = latency_timer(run)
        check(after == old_latency,
              f"the latency timer reads {after} after karven, not {old_latency}")
        settings = run.settings(USB0)
        check(settings == before, f"ttyUSB0 settings before:\n{before}\nafter:\n{settings}")
        check_requests_while_held(run.adapter_log.since(), int(old_latency))
    if guest_mode == "R":
        run.same_in_guest("IN.BIN", f"/data/{name}")
    else:
        check((run.work / "IN.BIN").read_bytes() == (run.data / name).read_bytes(),
              "the file the guest sent differs at the host")
    print(f"latency timer {old_latency} before, 1 while karven held ttyUSB0, {after} after")


# karven ends a transfer whose port went away at once, then pauses for 1 to 2
# s after its last byte, as after any failure; the rest is the console.
PULLED_OUT_BOUND_S = 3


@table("usb_adapter_pulled_out", [
    # The guest's side, and the bytes at the receiver when the adapter goes.
    ("while_guest_receives_16k", "R", 16 * 1024),
    ("while_guest_receives_96k", "R", 96 * 1024),
    ("while_guest_sends_16k", "S", 16 * 1024),
])
def usb_adapter_pulled_out(run, guest_mode, at_bytes):
    """The adapter is pulled out (device_del, see pull_out) in the middle of
    a transfer paced at 115200. karven in the guest ends with 7 within 3 s, its pause
    after the failure included, saying the port went away; a receiver keeps
    no partial file. The line goes with the adapter: its simulator stops, and
    karven on the host ends with 7 too (left alone, it would end only by its
    silence limit, about a minute later)."""
    with run.adapter(["--baud", "115200"]) as sim:
        run.prepare(USB0)
        host = start_over_adapter(run, sim, guest_mode, "LONG.BIN")
        if guest_mode == "R":
            received = lambda: received_in_guest(run, "IN.BIN")  # noqa: E731
        else:
            received = lambda: received_at_host(run.work, "IN.BIN")  # noqa: E731
        run.wait_for(f"{at_bytes} bytes at the receiver", lambda: received() >= at_bytes, 40)
        during = latency_timer(run)
        check(during == "1", f"the latency timer reads {during} during the transfer, not 1")
        pulled = run.pull_out(sim)
        guest = run.finish("guest", 15)
        seconds = time.monotonic() - pulled
    line_gone = time.monotonic()  # the simulator stopped as the adapter was put away
    check(guest == EXIT_FAILED, f"the guest's karven ended with {guest}, not 7")
    errors = run.sh("cat guest.err")
    check("Aborted!" in errors and "the port went away" in errors,
          f"the guest's karven did not say the port went away:\n{errors}")
    check(seconds < PULLED_OUT_BOUND_S,
          f"the guest's karven ended {seconds:.1f} s after the adapter was pulled out")
    host_status = run.host_finish(host, 20)
    host_seconds = time.monotonic() - line_gone
    check(host_status == EXIT_FAILED, f"the host's karven ended with {host_status}, not 7")
    if guest_mode == "R":
        check(not left_in_guest(run, "IN.BIN"), "the guest kept a partial file")
    else:
        check(not left_at_host(run.work, "IN.BIN"), "the host kept a partial file")
    print(f"pulled out at {at_bytes} bytes: the guest's karven ended with 7 {seconds:.2f} s later; "
          f"the host's {host_seconds:.2f} s after its line went")


# --- Bad lines on a real UART -----------------------------------------------------

@case
def bad_line_host_to_guest(run):
    """The line loses one of the host's bytes to the guest and two bursts of
    noise hit them. The transfer ends identical with 0, or with 7 on both
    sides and no partial file. (Each lost byte costs the receiver's 10 s
    wait for the rest of its block; this seed loses one.)"""
    (before,) = run.prepare(COM2)
    options = ["--baud", "0", "--seed", "5", "--drop-ba", "0.00001",
               "--burst-ba", "20000:40", "--burst-ba", "40000:40"]
    with run.line(options, ["com2"]) as sim:
        host = run.host("S2", "RANDOM64.BIN", sim.b, cwd=run.data)
        run.start("receive", "karven R2 IN.BIN")
        guest, sender = run.finish("receive"), run.host_finish(host)
    check(sim.counts.get("ba_burst_bytes") == 80 and sim.counts.get("ba_bytes_dropped", 0) >= 1,
          f"the line did not do its damage: {sim.counts}")
    if (guest, sender) == (0, 0):
        run.same_in_guest("IN.BIN", "/data/RANDOM64.BIN")
    else:
        check((guest, sender) == (EXIT_FAILED, EXIT_FAILED),
              f"receiver ended with {guest}, sender with {sender}")
        check(not left_in_guest(run, "IN.BIN"), "the failed receive left a partial file")
    check(run.settings(COM2) == before, "COM2 settings changed")
    print(f"receiver ended with {guest}, sender with {sender}")


# --- Driving ----------------------------------------------------------------------

def answers(console):
    try:
        console.sh("true", timeout=15)
        return True
    except Failure:
        return False


def reset_ports(monitor):
    """The UARTs unjoined and the adapter out, whatever a case cut short
    left."""
    for port in SERIAL_PORTS:
        monitor.plug(port, None)
    monitor.pull_adapter()


def run_case(args, name, cases=None, machine="the virtual PC", reset=reset_ports):
    """Runs one case of `cases` (the virtual PC's unless others are given)
    on the running machine; `reset(monitor)` first puts right what an
    earlier case cut short may have left. A machine that stops answering
    is killed, so later cases fail at once."""
    cases = cases or CASES
    state = State(args.state)
    run_dir, pid = state.load()
    if not alive(pid):
        raise Failure(f"{machine} is no longer running; console's last lines:\n"
                      + console_tail(run_dir))
    with Console(run_dir) as console, Monitor(run_dir) as monitor:
        if not answers(console):
            kill(pid)
            raise Failure(f"{machine} does not answer and was killed; console's last lines:\n"
                          + console_tail(run_dir))
        reset(monitor)
        run = Run(args, run_dir, console, monitor, name)
        try:
            cases[name](run)
        except Failure as e:
            # A guest stuck in a command would fail every later case slowly.
            hung = not answers(console)
            if hung:
                kill(pid)
            else:
                run.stop_guest_programs()
            raise Failure(f"{e}\n" + (f"{machine} stopped answering and was killed; " if hung else "")
                          + f"console's last lines:\n{console_tail(run_dir)}") from e
        finally:
            run.stop_host_programs()
        run.stop_guest_programs()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--state", help="folder that tells the cases where the machine is")
    parser.add_argument("--karven")
    parser.add_argument("--karvtest")
    parser.add_argument("--linesim")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("action", nargs="?", choices=["boot", "case", "stop"])
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    for option in ("state", "karven", "karvtest", "linesim"):
        if getattr(args, option):
            setattr(args, option, Path(getattr(args, option)).resolve())
    if args.list:
        print(";".join(CASES))
        return 0
    return outcome(args.action, args.name, lambda: perform(args, parser))


def perform(args, parser):
    if args.action == "boot":
        run_dir = boot(State(args.state), args.karven, args.karvtest)
        with Console(run_dir) as console:
            ports = console.out("for t in /sys/class/tty/ttyS?; do echo "
                                "\"${t##*/} $(cat $t/port):$(cat $t/irq)\"; done")
            usb = console.out("cat /sys/bus/usb/devices/usb*/product; "
                              "ls -1 /sys/bus/usb-serial/drivers").split("\n")
        print("guest UARTs:", ports.replace("\n", ", "))
        check(ports.split("\n") == ["ttyS0 0x3F8:4", "ttyS1 0x2F8:3", "ttyS2 0x3E8:4",
                                    "ttyS3 0x2E8:3"], "the guest's UARTs are not the PC's four")
        print("guest USB:", ", ".join(usb))
        check("xHCI Host Controller" in usb and "ftdi_sio" in usb,
              "the guest has no xHCI controller or no ftdi_sio driver")
    elif args.action == "case":
        check(args.name in CASES, f"no case {args.name}")
        run_case(args, args.name)
    elif args.action == "stop":
        stop(State(args.state))
    else:
        parser.error("boot, case NAME or stop")


if __name__ == "__main__":
    sys.exit(main())
