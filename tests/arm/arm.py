#!/usr/bin/env python3
"""karven at the board end: the static ARM karven against the host's.

    arm.py --arch A --arm-karven K --host-karven H --linesim L user NAME
    arm.py --arch A --state DIR --arm-karven K --arm-karvtest T --host-karven H --linesim L boot
    arm.py --arch A --state DIR ... case NAME
    arm.py --arch A --state DIR stop
    arm.py --list-user | --list-board

`user` cases run the ARM karven under qemu-user (qemu-aarch64-static,
qemu-arm-static) against the host's karven over the line simulator. The
board is QEMU's ARM virt machine (arm64: cortex-a53; armhf: cortex-a15
with the LPAE kernel) with Debian's kernel and a busybox initramfs, as the
virtual PC is built (tests/virtual_pc): its console is a PCI 16550 (ttyS0),
which leaves the machine's one PL011 (ttyAMA0, the uart-pl011 driver) to
karven; the PL011 is joined to side A of a line simulator and the host's
karven sits on side B. One boot serves every case of a run.
"""

import argparse
import os
import random
import re
import contextlib
import hashlib
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "virtual_pc"))

from machine import (case_registry, Console, Failure, HostKarven, LineSim, State, _connect,  # noqa: E402
                     build_initramfs, check, launch, mostly_zero, outcome, stop)
from virtual_pc import (EXIT_FAILED, SANITIZER_WORDS, TRANSFER_BOUND_S, left_at_host,  # noqa: E402
                        left_in_guest, received_at_host, received_in_guest, run_case)

HERE = Path(__file__).resolve().parent
VPC = HERE.parent / "virtual_pc"
AMA0 = "/dev/ttyAMA0"
PL011_SOCKET = "pl011.sock"  # where QEMU serves the PL011's line
BOARD_MEMORY_MIB = 256
BOARD_IDLE_S = 600
NO_INPUTS = "shows none of its modem inputs"

MACHINES = {
    "arm64": {"qemu": "qemu-system-aarch64", "machine": "virt", "cpu": "cortex-a53",
              "user": "qemu-aarch64-static", "uname": "aarch64"},
    "armhf": {"qemu": "qemu-system-arm", "machine": "virt,highmem=off", "cpu": "cortex-a15",
              "user": "qemu-arm-static", "uname": "armv7l"},
}

DATA_FILES = {
    "RANDOM200.BIN": lambda: random.Random(11).randbytes(200 * 1024),
    "RANDOM1M.BIN": lambda: random.Random(14).randbytes(1024 * 1024),
    "ZEROS400.BIN": lambda: mostly_zero(400 * 1024 + 3, 12),
    "LONG.BIN": lambda: random.Random(13).randbytes(200 * 1024),
}


def write_data(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in DATA_FILES.items():
        (folder / name).write_bytes(make())


def check_built(*programs):
    for program in programs:
        check(program.is_file(), f"no {program}: the static ARM build (its build test) did not pass")


def fetched(script, arch):
    try:
        return subprocess.run([str(VPC / script), arch], check=True, capture_output=True,
                              text=True, timeout=900).stdout.strip()
    except subprocess.CalledProcessError as e:
        raise Failure(f"{script} {arch}: {e.stderr.strip()}") from e


# --- qemu-user ----------------------------------------------------------------------

USER_CASES = {
    # name: (the ARM side's mode, the file, the line's options)
    "host_to_arm_random": ("R", "RANDOM1M.BIN", ["--baud", "0"]),
    "arm_to_host_mostly_zeros": ("S", "ZEROS400.BIN", ["--baud", "0"]),
    "arm_to_host_random_115200": ("S", "RANDOM200.BIN", ["--baud", "115200"]),
}


def user_case(args, name):
    """The ARM karven under qemu-user on side A, the host's on side B; both
    end with 0 and the file arrives byte for byte."""
    emulator = shutil.which(MACHINES[args.arch]["user"])
    check(emulator is not None, f"{MACHINES[args.arch]['user']} is missing (qemu-user-static)")
    mode, file, options = USER_CASES[name]
    check_built(args.arm_karven)
    with tempfile.TemporaryDirectory(prefix="karven-arm.") as work:
        work = Path(work)
        write_data(work / "data")
        sim = LineSim(args.linesim, options, work)
        host = None
        try:
            env = dict(os.environ, KARVEN_COM1=sim.a, KARVEN_LOG=str(work / "arm.log"))
            argv = [emulator, str(args.arm_karven), f"{mode}1",
                    f"data/{file}" if mode == "S" else "IN.BIN"]
            with open(work / "arm.err", "wb") as err:
                arm = subprocess.Popen(argv, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
            try:
                host = HostKarven(args.host_karven, "R2" if mode == "S" else "S2",
                                  "IN.BIN" if mode == "S" else file, sim.b,
                                  work if mode == "S" else work / "data", work / "host.err")
                started = time.monotonic()
                host_status = host.wait(TRANSFER_BOUND_S * 3)
                arm_status = arm.wait(30)
                seconds = time.monotonic() - started
            finally:
                if arm.poll() is None:
                    arm.kill()
                    arm.wait()
        finally:
            if host:
                host.kill()
            sim.close()
        errors = (work / "host.err").read_text(errors="replace")
        check(not any(w in errors for w in SANITIZER_WORDS), f"karven on the host reported:\n{errors}")
        check((arm_status, host_status) == (0, 0),
              f"the ARM karven ended with {arm_status}, the host's with {host_status}\n"
              f"ARM side's errors:\n{(work / 'arm.err').read_text(errors='replace')}\n"
              f"ARM side's log (end):\n{(work / 'arm.log').read_text(errors='replace')[-2000:]}")
        check((work / "IN.BIN").read_bytes() == (work / "data" / file).read_bytes(),
              f"{file} arrived changed")
        print(f"{file} {'from' if mode == 'S' else 'to'} the {args.arch} karven under qemu-user, "
              f"line {' '.join(options)}: identical, both 0, {seconds:.1f} s")


# --- The board ----------------------------------------------------------------------

def boot(args):
    spec = MACHINES[args.arch]
    qemu = shutil.which(spec["qemu"])
    check(qemu is not None, f"{spec['qemu']} is missing (Debian package qemu-system-arm)")
    check_built(args.arm_karven, args.arm_karvtest)
    kernel = fetched("guest_kernel.sh", args.arch)
    busybox = fetched("guest_busybox.sh", args.arch)
    state = State(args.state)
    stop(state, quiet=True)
    run_dir = Path(tempfile.mkdtemp(prefix=f"karven-{args.arch}."))
    image = run_dir / "initrd.gz"
    try:
        write_data(run_dir / "data")
        build_initramfs(run_dir / "root", image, args.arm_karven, args.arm_karvtest,
                        run_dir / "data", [], busybox)
    except (Failure, OSError):
        shutil.rmtree(run_dir, ignore_errors=True)
        raise
    shutil.rmtree(run_dir / "root")
    argv = [qemu, "-M", spec["machine"], "-cpu", spec["cpu"], "-accel", "tcg", "-smp", "1",
            "-m", str(BOARD_MEMORY_MIB), "-nodefaults", "-no-user-config", "-display", "none",
            "-no-reboot", "-kernel", kernel, "-initrd", str(image),
            "-append", f"console=ttyS0 loglevel=1 panic=-1 karven_vpc_idle={BOARD_IDLE_S}",
            "-chardev", f"socket,id=console,path={run_dir}/console.sock,server=on,wait=off,"
                        f"logfile={run_dir}/console.log",
            "-device", "pci-serial,chardev=console",
            # The board's PL011 takes the first -serial.
            "-chardev", f"socket,id=pl011,path={run_dir}/{PL011_SOCKET},server=on,wait=off",
            "-serial", "chardev:pl011"]
    launch(state, argv, run_dir, "cat /sys/class/tty/ttyAMA0/dev")
    with Console(run_dir) as console:
        machine = console.out("uname -m")
        driver = console.out("basename $(readlink /sys/class/tty/ttyAMA0/device/driver)")
    print(f"board {args.arch}: {machine}, ttyAMA0 driven by {driver}")
    check(machine == spec["uname"], f"the board is a {machine}, not {spec['uname']}")
    check(driver == "uart-pl011", f"ttyAMA0's driver is {driver}, not uart-pl011")


class Relay:
    """Joins the PL011's line (QEMU's socket) to a terminal, side A of a
    line simulator, as QEMU's own terminal backend would: QEMU's PL011
    cannot be moved to another backend while the machine runs (no
    chardev-change), so each case connects to the socket instead, and
    leaving it leaves the PL011 with no line. Bytes pass unpaced; the
    simulator paces the line."""

    def __init__(self, socket_path, terminal):
        self.socket = _connect(socket_path, 5)
        self.socket.setblocking(False)
        self.fd = os.open(terminal, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.stop_r, self.stop_w = os.pipe()
        self.threads = [
            threading.Thread(target=self._pump, args=(self._from_socket, self._to_terminal,
                                                      self.socket.fileno(), self.fd)),
            threading.Thread(target=self._pump, args=(self._from_terminal, self._to_socket,
                                                      self.fd, self.socket.fileno())),
        ]
        for thread in self.threads:
            thread.start()

    def _from_socket(self):
        return self.socket.recv(65536)

    def _from_terminal(self):
        return os.read(self.fd, 65536)

    def _to_socket(self, data):
        return self.socket.send(data)

    def _to_terminal(self, data):
        return os.write(self.fd, data)

    def _pump(self, read, write, source, target):
        """Copies source to target until either end goes or close()."""
        try:
            while True:
                if self.stop_r in select.select([source, self.stop_r], [], [])[0]:
                    return
                try:
                    data = read()
                except BlockingIOError:
                    continue
                if not data:
                    return
                while data:
                    ready = select.select([self.stop_r], [target], [])
                    if ready[0]:
                        return
                    try:
                        data = data[write(data):]
                    except BlockingIOError:
                        pass
        except OSError:
            return  # the simulator ended (EIO) or QEMU closed the socket

    def close(self):
        os.write(self.stop_w, b"x")
        for thread in self.threads:
            thread.join(10)
        self.socket.close()
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)


@contextlib.contextmanager
def board_line(run, options):
    """A line simulator with its side A on the board's PL011 and side B
    left to the host; leaving it pulls the line (the simulator ends)."""
    sim = LineSim(run.args.linesim, options, run.work)
    relay = None
    try:
        relay = Relay(run.run_dir / PL011_SOCKET, sim.a)
        yield sim
    finally:
        sim.counts = sim.close()
        if relay:
            relay.close()


CASES, case, _ = case_registry()


def board_karven(mode, name, log="karven.log"):
    """The command line of karven on the board's PL011 as COM1."""
    return f"env KARVEN_COM1={AMA0} KARVEN_LOG={log} karven {mode}1 {name}"


def check_log(run, log="karven.log"):
    """The board's karven said once that the PL011 shows no modem inputs
    (QEMU's PL011 has none)."""
    text = run.sh(f"cat {log}")
    count = text.count(NO_INPUTS)
    check(count == 1, f"the board's log says '{NO_INPUTS}' {count} times, not once:\n{text[:3000]}")


@case
def host_to_board_and_back(run):
    """200 KiB random from the host to the board and 400 KiB mostly zeros
    back, paced at 115200 by the simulator: identical, 0 on both sides.
    While karven holds the PL011 its driver reports DTR and RTS on and no
    input line; `stty -g` reads the same before and after each transfer."""
    (before,) = run.prepare(AMA0)
    with board_line(run, ["--baud", "115200"]) as sim:
        host = run.host("S2", "RANDOM200.BIN", sim.b, cwd=run.data)
        run.start("receive", board_karven("R", "IN.BIN"))
        run.wait_for("karven raising DTR and RTS on the PL011",
                     lambda: {"DTR", "RTS"} <= run.lines(AMA0), 15)
        held = run.lines(AMA0)
        check(held == {"DTR", "RTS"}, f"the PL011's lines while karven holds it: {held}")
        check(run.finish("receive") == 0, "the board's receive did not end with 0")
        check(run.host_finish(host) == 0, "the host's send did not end with 0")
        run.same_in_guest("IN.BIN", "/data/RANDOM200.BIN")
        check_log(run)
        after = run.settings(AMA0)
        check(after == before, f"ttyAMA0 settings before:\n{before}\nafter a receive:\n{after}")

        host = run.host("R2", "BACK.BIN", sim.b)
        run.start("send", board_karven("S", "/data/ZEROS400.BIN", "send.log"))
        check(run.finish("send") == 0, "the board's send did not end with 0")
        check(run.host_finish(host) == 0, "the host's receive did not end with 0")
        check_log(run, "send.log")
    check((run.work / "BACK.BIN").read_bytes() == (run.data / "ZEROS400.BIN").read_bytes(),
          "the file the board sent differs at the host")
    after = run.settings(AMA0)
    check(after == before, f"ttyAMA0 settings before:\n{before}\nafter a send:\n{after}")
    print(f"PL011 lines while held: {'|'.join(sorted(held))}; stty -g unchanged")


@case
def karvtest_file(run):
    """karvtest's file test in the board's tmpfs."""
    status, _ = run.console.sh("printf '32\\nF\\nY\\n' | karvtest > karvtest.out 2> karvtest.err",
                               timeout=60)
    text = run.sh("cat karvtest.out karvtest.err")
    check(status == 0, f"karvtest ended with {status}:\n{text[-2000:]}")
    for line in ("Closing file", "Checking CRC of"):
        check(line in text, f"karvtest printed no '{line}':\n{text[-2000:]}")
    check(run.sh("ls -1") == "karvtest.err\nkarvtest.out", "karvtest left scratch files: " + run.sh("ls"))


README = HERE.parent.parent / "README.md"
VERSION_H = HERE.parent.parent / "common" / "version.h"


def readme_copy_steps(arch, device):
    """The commands README gives for copying karven over the board's serial
    console, as written there for arm64, for `arch` on `device`."""
    text = README.read_text()
    start = text.index("    tar -xzf build-arm64/")
    end = text.index("    exec 3<&-\n", start) + len("    exec 3<&-\n")
    steps = "\n".join(line[4:] for line in text[start:end].splitlines())
    return steps.replace("arm64", arch).replace("/dev/ttyUSB0", device)


@case
def copy_over_the_console(run):
    """README's steps for a board with only a shell on its serial console,
    word for word: a shell on the PL011, the build machine on the other end
    of the line (460800 baud, to be quick; the steps' own stty speed is the
    terminal's alone). The karven that arrives is the one in the tarball,
    and runs."""
    run.sh(f"stty -F {AMA0} sane 115200 cs8 -parenb -cstopb clocal")
    run.start("login", f"sh -c 'exec setsid sh -i <> {AMA0} >&0 2>&0'")
    version = re.search(r'KARVEN_VERSION "([^"]+)"', VERSION_H.read_text()).group(1)
    folder = run.work / "steps"
    folder.mkdir()
    # README builds in build-ARCH beside the source; the tests' build is elsewhere.
    (folder / f"build-{run.args.arch}").symlink_to(run.args.arm_karven.parent.parent)
    with board_line(run, ["--baud", "460800"]) as sim:
        steps = readme_copy_steps(run.args.arch, sim.b)
        check(f"karven-{version}-linux-" in steps,
              f"README's steps name another version than {version}:\n{steps}")
        done = subprocess.run(["bash", "-c", steps], cwd=folder, capture_output=True,
                              text=True, timeout=300)
    check(done.returncode == 0, f"README's steps failed with {done.returncode}:\n{done.stderr}")
    sums = re.findall(r"([0-9a-f]{32})  \S*karven", done.stdout)
    check(len(sums) == 2 and sums[0] == sums[1],
          f"the md5sums of README's steps differ or are missing:\n{done.stdout[-2000:]}")
    shipped = folder / f"karven-{version}-linux-{run.args.arch}" / "bin" / "karven"
    check(run.sh("md5sum /tmp/karven").split()[0] == hashlib.md5(shipped.read_bytes()).hexdigest(),
          "/tmp/karven on the board is not the tarball's karven")
    check(run.sh("/tmp/karven --version") == f"karven {version}", "the copied karven does not run")
    run.sh("signal KILL login; rm -f /tmp/karven")
    print(f"README's steps copied karven ({shipped.stat().st_size} bytes) over the console line")


@case
def screen_with_and_without_terminfo(run):
    """On the board's console (TERM=vt100) karven draws its windows with
    the vt100 entry; with no terminfo database at all it says the same in
    plain lines, draws nothing, and ends as it should."""
    command = "env KARVEN_COM1=/dev/ttyNONE karven R1 IN.BIN"
    message = "Can't open the port: /dev/ttyNONE"
    status, rows = run.on_screen(f"{command} 2> screen.err")
    check(status == EXIT_FAILED, f"karven ended with {status}, not 7")
    check(any(message in row for row in rows),
          f"no '{message}' in karven's windows:\n" + "\n".join(rows[-25:]))
    run.sh("mv /lib/terminfo /lib/terminfo.away")
    try:
        status, output = run.console.sh(f"{command} 2> plain.err")
    finally:
        run.sh("mv /lib/terminfo.away /lib/terminfo")
    plain = run.sh("cat plain.err")
    check(status == EXIT_FAILED, f"karven without terminfo ended with {status}, not 7")
    check(f"karven: {message}" in plain, f"no plain line '{message}':\n{plain}")
    check(b"\x1b[" not in output, "karven drew on the console without a terminfo entry")


@case
def board_killed_then_line_pulled(run):
    """The board's karven is killed (SIGKILL) while it receives at 115200,
    then the line is pulled (the simulator ended): the host's karven ends
    with 7."""
    run.prepare(AMA0)
    with board_line(run, ["--baud", "115200"]) as sim:
        host = run.host("S2", "LONG.BIN", sim.b, cwd=run.data)
        run.start("receive", board_karven("R", "IN.BIN"))
        run.wait_for("16 KiB on the board", lambda: received_in_guest(run, "IN.BIN") >= 16384, 40)
        run.sh("signal KILL receive")
        check(run.finish("receive", 15) == 128 + 9, "the board's karven was not killed")
        check(host.process.poll() is None, "the host's karven ended before its line was pulled")
    pulled = time.monotonic()
    status = run.host_finish(host, 30)
    check(status == EXIT_FAILED, f"the host's karven ended with {status}, not 7")
    print(f"host's karven ended with 7 {time.monotonic() - pulled:.1f} s after its line went")


@case
def line_pulled_then_ctrl_c(run):
    """The line is pulled (the simulator ended) while the board sends to the
    host at 115200: the host's karven ends with 7 and keeps no partial file.
    The board's karven, left with a silent line, is stopped by Ctrl-C: it
    ends with 7 after its pause after a failure (1 to 2 s after its last
    byte), and gives the PL011 back as it found it."""
    (before,) = run.prepare(AMA0)
    with board_line(run, ["--baud", "115200"]) as sim:
        host = run.host("R2", "IN.BIN", sim.b)
        run.start("send", board_karven("S", "/data/LONG.BIN"))
        run.wait_for("16 KiB at the host",
                     lambda: received_at_host(run.work, "IN.BIN") >= 16384, 40)
    status = run.host_finish(host, 30)
    check(status == EXIT_FAILED, f"the host's karven ended with {status}, not 7")
    check(not left_at_host(run.work, "IN.BIN"), "the host kept a partial file")
    check(run.running("send"), "the board's karven ended without its line")
    interrupted = time.monotonic()
    run.sh("signal INT send")
    check(run.finish("send", 30) == EXIT_FAILED, "the board's karven did not end with 7 on Ctrl-C")
    seconds = time.monotonic() - interrupted
    check(seconds >= 1, f"the board's karven ended {seconds:.2f} s after Ctrl-C, without its pause")
    errors = run.sh("cat send.err")
    check("Aborted!" in errors, f"the board's karven did not say it was stopped:\n{errors}")
    after = run.settings(AMA0)
    check(after == before, f"ttyAMA0 settings before:\n{before}\nafter Ctrl-C:\n{after}")
    print(f"board's karven ended with 7 {seconds:.2f} s after Ctrl-C")


@case
def ctrl_c_while_waiting(run):
    """Ctrl-C while the board's karven waits for the other side: 7, no file
    left behind, the PL011 given back as found."""
    (before,) = run.prepare(AMA0)
    run.start("receive", board_karven("R", "IN.BIN"))
    run.wait_for("karven taking ttyAMA0", lambda: run.settings(AMA0) != before, 15)
    time.sleep(1)  # SIGINT is the user break a moment after the port is open
    run.sh("signal INT receive")
    check(run.finish("receive", 30) == EXIT_FAILED, "the board's karven did not end with 7 on Ctrl-C")
    check(not left_in_guest(run, "IN.BIN"), "the stopped receive left its file")
    after = run.settings(AMA0)
    check(after == before, f"ttyAMA0 settings before:\n{before}\nafter Ctrl-C:\n{after}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", choices=sorted(MACHINES))
    parser.add_argument("--state")
    parser.add_argument("--arm-karven")
    parser.add_argument("--arm-karvtest")
    parser.add_argument("--host-karven")
    parser.add_argument("--linesim")
    parser.add_argument("--list-user", action="store_true")
    parser.add_argument("--list-board", action="store_true")
    parser.add_argument("action", nargs="?", choices=["user", "boot", "case", "stop"])
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    for option in ("state", "arm_karven", "arm_karvtest", "host_karven", "linesim"):
        if getattr(args, option):
            setattr(args, option, Path(getattr(args, option)).resolve())
    if args.list_user or args.list_board:
        print(";".join(USER_CASES if args.list_user else CASES))
        return 0
    return outcome(args.action, args.name, lambda: perform(args, parser))


def perform(args, parser):
    if args.action == "user":
        check(args.name in USER_CASES, f"no case {args.name}")
        user_case(args, args.name)
    elif args.action == "boot":
        boot(args)
    elif args.action == "case":
        check(args.name in CASES, f"no case {args.name}")
        args.karven = args.host_karven  # what a case starts on the host
        run_case(args, args.name, CASES, f"the {args.arch} board", lambda monitor: None)
    elif args.action == "stop":
        stop(State(args.state))
    else:
        parser.error("user NAME, boot, case NAME or stop")


if __name__ == "__main__":
    sys.exit(main())
