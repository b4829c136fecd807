#!/usr/bin/env python3
"""karven on a machine whose one serial port is its console, as on most
boards: a login shell on the port, karven typed at that shell with the line
named as its own standard input and output (`karven R- FILE`) or by the
console's device (`KARVEN_COM1=/dev/ttyAMA0 karven R1 FILE`), and the
host's karven on the other end of the line.

    console_line.py --machine M --state DIR --karven K --host-karven H boot
    console_line.py --machine M --state DIR --host-karven H case NAME
    console_line.py --machine M --state DIR stop
    console_line.py --list

The machines (M): `pc`, the virtual PC with only COM1 (ttyS0, the 8250
driver), and `arm64`, QEMU's ARM virt board with only its PL011 (ttyAMA0,
the uart-pl011 driver). Each boots Debian's kernel with the console on that
port and a busybox initramfs that runs getty there (guest_init's
karven_login); the test logs in as root, as a person at a terminal program
would. QEMU gives the port's line to the host as a pseudo-terminal: the
test holds it as a terminal program holds a serial port (raw), types at the
shell through it and reads the shell's answers; the host's karven is
started on the same device (KARVEN_COM1) while the test reads nothing.
QEMU does not pace the line: bytes go as fast as both ends take them.

One boot serves every case of a run, as for the other machines here.
"""

import argparse
import hashlib
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

from machine import (SANITIZER_WORDS, case_registry, Failure, HostKarven, HostPrograms, Monitor,  # noqa: E402
                     State, alive, build_initramfs, check, console_tail, guest_kernel, kill, launch_with, outcome, stop)
from virtual_pc import left_at_host  # noqa: E402

HERE = Path(__file__).resolve().parent
EXIT_FAILED = 7
MEBIBYTE = 1024 * 1024
# The root shell's prompt (guest_init's /etc/profile) as busybox's line
# editing shows it: it asks the terminal where its cursor is after it.
PROMPT = rb"(?:^|[\r\n])# (?:\x1b\[6n)?$"
IDLE_S = 600

MACHINES = {
    # The 8250 driver would make four ttyS devices whatever the machine has:
    # the guest's /dev shows the one serial port there is.
    "pc": {"qemu": "qemu-system-x86_64", "package": "qemu-system-x86", "tty": "ttyS0",
           "arch": None, "memory": 512, "kernel": "8250.nr_uarts=1",
           "machine": ["-accel", "tcg"]},
    "arm64": {"qemu": "qemu-system-aarch64", "package": "qemu-system-arm", "tty": "ttyAMA0",
              "arch": "arm64", "memory": 256, "kernel": "8250.nr_uarts=0",
              "machine": ["-M", "virt", "-cpu", "cortex-a53", "-accel", "tcg"]},
}

DATA_FILES = {
    "RANDOM1M.BIN": lambda: random.Random(21).randbytes(MEBIBYTE),
    "BACK1M.BIN": lambda: random.Random(22).randbytes(MEBIBYTE),
    "RANDOM256.BIN": lambda: random.Random(23).randbytes(256 * 1024 + 5),
}


# --- The host's end of the console ------------------------------------------------

class Line:
    """The host's end of the guest's console line: QEMU's pseudo-terminal,
    held as a terminal program holds a serial port (raw, no echo). What the
    guest writes stays in the terminal until `expect` reads it; nothing is
    read while the host's karven has the line."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.pending = b""
        self.serial = random.randrange(1 << 30)
        self.prompted = False  # the last prompt has been read

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)

    def type(self, data):
        """Writes what a person types (str or bytes)."""
        data = data.encode() if isinstance(data, str) else data
        while data:
            select.select([], [self.fd], [], 5)
            try:
                data = data[os.write(self.fd, data):]
            except BlockingIOError:
                pass

    def _read(self, seconds):
        """Adds what arrives within `seconds` to pending; False when nothing did."""
        if not select.select([self.fd], [], [], max(seconds, 0))[0]:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except BlockingIOError:
            return False
        self.pending += chunk
        return bool(chunk)

    def wait_for(self, pattern, seconds):
        """The first match of the bytes pattern in what the guest writes from
        now on (pending included), or None after `seconds`; consumes up to
        its end."""
        deadline = time.monotonic() + seconds
        while True:
            m = re.search(pattern, self.pending)
            if m:
                self.pending = self.pending[m.end():]
                return m
            if not self._read(deadline - time.monotonic()) and time.monotonic() >= deadline:
                return None

    def expect(self, pattern, seconds, what):
        m = self.wait_for(pattern, seconds)
        if m is None:
            tail = self.pending[-600:].decode("latin-1")
            raise Failure(f"the console showed no {what} within {seconds} s; last bytes: {tail!r}")
        return m

    def forget(self):
        """Drops what the guest wrote so far."""
        while self._read(0):
            pass
        self.pending = b""

    def typed(self, command, seconds=15):
        """Types a command line at the shell's prompt, as a person does, and
        returns once the shell has taken it (its echo and the new line after
        it are back). (Typed before the prompt, a line would be echoed twice:
        by the terminal, then by the shell's line editing.)"""
        if not self.prompted:
            self.expect(PROMPT, seconds, "prompt")
        self.prompted = False
        self.forget()
        self.type(command + "\r")
        # (\n alone when the terminal was left raw)
        self.expect(re.escape(command.encode()) + rb"\r?\n", seconds, f"echo of `{command}`")

    def sh(self, command, seconds=20):
        """Runs a command line at the shell; its exit status and its output
        (the bytes between two markers the line prints around it). The
        command finds the exit status of the line before in $last."""
        self.serial += 1
        # The markers are built by printf, so the echo of the line (which
        # may come twice, see typed) never contains them.
        line = (f"last=$?; printf '@@%s@@\\n' {self.serial}; {command}; "
                f"printf '\\n@@%s:%s@@\\n' {self.serial} \"$?\"")
        self.typed(line, seconds)
        serial = str(self.serial).encode()
        self.expect(rb"@@" + serial + rb"@@\r?\n", seconds, f"start of `{command}`")
        m = self.expect(rb"\r?\n@@" + serial + rb":(\d+)@@\r?\n", seconds, f"end of `{command}`")
        return int(m.group(1)), m.string[: m.start()]

    def out(self, command, seconds=20):
        """The command's text output; it must succeed."""
        status, output = self.sh(command, seconds)
        text = output.decode("latin-1").replace("\r", "")
        check(status == 0, f"`{command}` failed in the guest with {status}: {text.strip()}")
        return text.strip("\n")

    def widen(self):
        """A serial line tells the guest no size; the test's command lines
        are longer than the 80 columns the shell's line editing breaks lines
        at when it knows none, so the terminal is given 250 columns (typed
        bare: the line fits in 80)."""
        self.typed("stty cols 250")
        self.expect(PROMPT, 20, "prompt after stty")
        self.prompted = True

    def prompt(self, tries=7, keys=b"\r"):
        """Presses Enter (`keys`) until the shell shows its prompt again, each
        time waiting twice as long as before (0.5 s first). An empty line
        leaves $? as it was. Returns what the console showed meanwhile."""
        seen = b""
        wait = 0.5
        for _ in range(tries):
            self.type(keys)
            m = self.wait_for(PROMPT, wait)
            if m:
                self.prompted = True
                return seen + m.string
            seen += self.pending
            self.pending = b""
            wait *= 2
        raise Failure(f"the shell showed no prompt after {tries} presses of Enter; "
                      f"the console showed: {seen[-600:]!r}")


def pty_of(run_dir):
    """The host's end of the console: the pseudo-terminal QEMU made for it."""
    with Monitor(run_dir) as monitor:
        reply = monitor.command("info chardev")
    m = re.search(r"^console: filename=pty:(\S+)", reply, re.M)
    check(m is not None, f"QEMU's console is no pseudo-terminal: {reply}")
    return m.group(1)


def log_in(line, pid, deadline):
    """Logs in as root at getty's prompt (pressing Enter until it shows,
    each wait twice as long as the one before); returns once the shell
    runs commands."""
    wait = 2
    while line.wait_for(rb"login: $", wait) is None:
        check(time.monotonic() < deadline and alive(pid), "no login prompt on the console")
        line.type(b"\r")
        wait = min(wait * 2, 20)
    line.type(b"root\r")
    line.expect(PROMPT, 20, "shell prompt after logging in")
    line.prompted = True
    line.widen()
    line.out("true")


# --- The machine ------------------------------------------------------------------

def fetched(script, arch):
    """guest_kernel.sh or guest_busybox.sh for arch: the path it prints."""
    try:
        return subprocess.run([str(HERE / script), arch], check=True, capture_output=True,
                              text=True, timeout=900).stdout.strip()
    except subprocess.CalledProcessError as e:
        raise Failure(f"{script} {arch}: {e.stderr.strip()}") from e


def boot(args):
    spec = MACHINES[args.machine]
    qemu = shutil.which(spec["qemu"])
    check(qemu is not None, f"{spec['qemu']} is missing (Debian package {spec['package']})")
    check(args.karven.is_file(), f"no {args.karven} (its build did not pass)")
    if spec["arch"]:
        kernel, busybox = fetched("guest_kernel.sh", spec["arch"]), fetched("guest_busybox.sh",
                                                                             spec["arch"])
    else:
        kernel, busybox = str(guest_kernel()), None
    state = State(args.state)
    stop(state, quiet=True)
    run_dir = Path(tempfile.mkdtemp(prefix=f"karven-{args.machine}-console."))
    image = run_dir / "initrd.gz"
    try:
        data = run_dir / "data"
        data.mkdir()
        for name, make in DATA_FILES.items():
            (data / name).write_bytes(make())
        build_initramfs(run_dir / "root", image, args.karven, None, data, [], busybox)
    except (Failure, OSError):
        shutil.rmtree(run_dir, ignore_errors=True)
        raise
    shutil.rmtree(run_dir / "root")
    device = spec["tty"]
    argv = [qemu, *spec["machine"], "-smp", "1", "-m", str(spec["memory"]), "-nodefaults",
            "-no-user-config", "-display", "none", "-no-reboot", "-kernel", kernel,
            "-initrd", str(image),
            "-append", f"console={device} loglevel=1 panic=-1 karven_vpc_idle={IDLE_S} "
                       f"karven_login={device} {spec['kernel']}",
            # The machine's one serial port (the PC's COM1, the board's PL011).
            "-chardev", f"pty,id=console,logfile={run_dir}/console.log",
            "-serial", "chardev:console"]

    def logged_in(pid, deadline):
        with Line(pty_of(run_dir)) as line:
            log_in(line, pid, deadline)

    launch_with(state, argv, run_dir, logged_in)
    with Line(pty_of(run_dir)) as line:
        line.prompt()
        terminal = line.out("tty")
        driver = line.out(f"basename $(readlink /sys/class/tty/{device}/device/driver)")
        ports = line.out("ls /sys/class/tty | grep -E '^tty(S|AMA|USB)' || true")
        # The settings getty gave the console: a case that leaves them
        # changed has them put back.
        (Path(args.state) / "login-settings").write_text(line.out("stty -g"))
    print(f"{args.machine}: a login shell on {terminal} ({driver}); serial ports: "
          + ports.replace("\n", " "))
    check(terminal == f"/dev/{device}", f"the shell's terminal is {terminal}, not /dev/{device}")
    check(ports.split() == [device], f"the machine has more serial ports than its console: {ports}")


# --- Cases ------------------------------------------------------------------------

CAN = b"\x18"
# A transfer here takes 15 to 30 s on a busy host; one that has not ended
# within this is stuck.
TRANSFER_BOUND_S = 120


class Run(HostPrograms):
    """What a case works with: the console line and the shell behind it,
    the host's karven, a folder on each side (the guest's is /tmp/case)."""

    transfer_bound_s = TRANSFER_BOUND_S

    def __init__(self, args, run_dir, line, name):
        self.args = args
        self.run_dir = run_dir
        self.line = line
        self.data = run_dir / "data"
        self.device = "/dev/" + MACHINES[args.machine]["tty"]
        self.work = run_dir / "cases" / name
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.hosts = []

    def sh(self, command, seconds=20):
        return self.line.out(command, seconds)

    def md5_in_guest(self, path):
        return self.sh(f"md5sum {path}").split()[0]

    def host(self, mode, name):
        """karven on the host, on the console line (its COM2), sending a data
        file or receiving into the case's folder."""
        host = HostKarven(self.args.host_karven, mode, name, self.line.path,
                          self.data if mode.startswith("S") else self.work,
                          self.work / f"host-{len(self.hosts)}.err")
        self.hosts.append(host)
        return host


    def transfer(self, command, host_mode, host_file):
        """Types `command` at the guest's shell, then runs the host's karven
        against it (as a person starts the other end once the board's
        command is under way). Returns the host's exit status, the guest's
        (the shell's $? once it shows its prompt again), the seconds the
        host's karven ran and what the console showed after it."""
        self.line.typed(command)
        started = time.monotonic()
        host = self.host(host_mode, host_file)
        host_status = self.host_finish(host)
        seconds = time.monotonic() - started
        # Until the guest's karven has given its line back, what is typed
        # is line noise to it; Enter, pressed until the prompt shows, is
        # harmless either way and keeps $?.
        shown = self.line.prompt()
        guest_status = int(self.sh('echo "rc=$last"').removeprefix("rc="))
        return host_status, guest_status, seconds, shown


def recover(line, settings):
    """Brings the shell back, whatever a case left on the console: what the
    host's karven left unsent is dropped, a guest's karven still on the line is cancelled as its peer cancels (six CAN
    bytes), a half typed line is dropped (Ctrl-C), a shell that ended (a
    Ctrl-D among line noise) is logged in again; a terminal left raw by a
    killed karven gets getty's settings back. Each round presses the keys
    and waits twice as long as the one before for a prompt."""
    # What the host's karven wrote and QEMU has not yet taken goes first.
    termios.tcflush(line.fd, termios.TCOFLUSH)
    failure = None
    for _ in range(3):
        keys, wait = b"\r", 0.5
        for attempt in range(12):
            line.type(keys)
            m = line.wait_for(rb"login: $|" + PROMPT, wait)
            if m and m.group(0).endswith(b"login: "):
                # getty would take more keys for part of the name
                keys, wait = b"root\r", 20
            elif m:
                break
            else:
                keys, wait = CAN * 6 + b"\x03\r", min(wait * 2, 16)
        else:
            raise Failure("the shell on the console does not come back")
        line.prompted = True
        if attempt == 0:
            return
        try:
            restore(line, settings)
            return
        except Failure as e:
            failure = e  # a prompt among the last of the noise: once more
    raise failure


def restore(line, settings):
    """Gives the console getty's settings back (`settings`, its stty -g),
    and the test's width."""
    line.typed("stty sane")  # short and bare: the terminal may be raw
    line.widen()
    line.out(f"stty {settings}")


CASES, case, table = case_registry()


def check_arrived(run, guest_received, name):
    """The file the guest received (IN.BIN) or sent (the data file name,
    received at the host as IN.BIN) is the one sent: md5sum in the guest
    against the host's."""
    host_side = run.data / name if guest_received else run.work / "IN.BIN"
    check(host_side.exists(), f"the host's karven left no {host_side.name}")
    at_host = hashlib.md5(host_side.read_bytes()).hexdigest()
    in_guest = run.md5_in_guest("IN.BIN" if guest_received else f"/data/{name}")
    check(in_guest == at_host, f"{name} arrived changed (md5 {in_guest} in the guest, "
                               f"{at_host} at the host)")


@table("board", [
    # The line named as karven's standard input and output, and by the
    # console's device as COM1 (DEVICE: the machine's).
    ("receives_on_stdio", "karven R- IN.BIN", "RANDOM1M.BIN"),
    ("sends_on_stdio", "karven S- /data/BACK1M.BIN", "BACK1M.BIN"),
    ("receives_on_named_console", "KARVEN_COM1=DEVICE karven R1 IN.BIN", "RANDOM256.BIN"),
    ("sends_on_named_console", "KARVEN_COM1=DEVICE karven S1 /data/RANDOM256.BIN",
     "RANDOM256.BIN"),
])
def board(run, command, name):
    """karven typed at the shell on the machine's console, its line the
    console itself, the host's karven on the other end: the file arrives
    identical, both end with 0, and the shell answers afterwards with the
    console's settings (stty -g) exactly as they were. Anything but the
    protocol written to the line while the transfer runs (a screen, a
    message) breaks the transfer."""
    command = command.replace("DEVICE", run.device)
    receives = re.search(r"\bkarven R", command) is not None
    before = run.sh("stty -g")
    host_status, guest_status, seconds, shown = run.transfer(
        command, "S2" if receives else "R2", name if receives else "IN.BIN")
    check((guest_status, host_status) == (0, 0),
          f"`{command}` ended with {guest_status}, the host's karven with {host_status}\n"
          f"host's karven said:\n{run.hosts[-1].stderr.read_text(errors='replace')[-1500:]}")
    after = run.sh("stty -g")
    check(after == before, f"the console's settings before `{command}`:\n{before}\nafter:\n{after}")
    check_arrived(run, receives, name)
    size = (run.data / name).stat().st_size
    print(f"`{command}`: {size} bytes identical, both 0, {seconds:.1f} s "
          f"({size / seconds:,.0f} bytes/s); stty -g unchanged")
    # The board's outcome line follows the protocol's last byte at once;
    # the host's karven may have read it before it let go of the line.
    said = re.search(rb"karven: (?:Done|Aborted)![^\r\n]*", shown)
    print("the board said: " + (said.group(0).decode("latin-1") if said else "(not seen)"))


def answers_since(run, offset, count):
    """The board's terminal has answered `count` times ('?', see
    answer_noise) since `offset` of what the guest wrote on its line."""
    with open(run.run_dir / "console.log", "rb") as f:
        f.seek(offset)
        return f.read().count(b"?") >= count


@table("board_killed_while_it", [
    # The board's command, the host's side, its file.
    ("receives", "karven R- IN.BIN", "S2", "RANDOM1M.BIN"),
])
def board_killed(run, command, host_mode, host_file):
    """The board's karven is killed (SIGKILL) once it has read 256 KiB from
    its line, by a job the same command line started in the background.
    What the host's karven hears then is the board's terminal: `answer_noise`
    answers each line that comes, and each second of quiet, with a '?' (a
    shell would answer the like with its echo, prompts and errors, but would
    also run the bytes as commands). The sending host passes over bytes that
    are no reply and waits for one without limit, as the protocol has it: it
    still runs after three answers, and Ctrl-C (SIGINT) ends it with 7. The
    terminal, left raw by the killed karven, is made sane again and the
    shell answers."""
    offset = (run.run_dir / "console.log").stat().st_size
    run.line.typed(f"kill_karven_after 262144 & {command}; rc=$?; answer_noise")
    started = time.monotonic()
    host = run.host(host_mode, host_file)
    if host_mode == "S2":
        run.wait_for("three answers of the board's terminal",
                     lambda: answers_since(run, offset, 3), 60)
        check(host.process.poll() is None,
              f"the sending host's karven ended with {host.process.poll()} on its own")
        host.interrupt()
    host_status = run.host_finish(host)
    seconds = time.monotonic() - started
    errors = host.stderr.read_text(errors="replace")
    check(host_status == EXIT_FAILED,
          f"the host's karven ended with {host_status}, not 7:\n{errors[-1500:]}")
    check(not left_at_host(run.work, host_file), "the host's karven kept a partial file")
    # What the host's karven left unsent is dropped; a new line ends the
    # line of noise answer_noise may be in.
    termios.tcflush(run.line.fd, termios.TCOFLUSH)
    run.line.type(b"\nstop\n")
    run.line.prompt()
    killed = run.sh('echo "$rc"; pidof karven || echo none').split()
    check(killed == [str(128 + 9), "none"],
          f"the board's karven ended with {killed[0]}, not by SIGKILL, or still runs: {killed}")
    restore(run.line, (Path(run.args.state) / "login-settings").read_text())
    print(f"the host's karven ended with 7 {seconds:.1f} s after it started; it said:\n"
          + "\n".join(errors.strip().splitlines()[-2:]))


@table("kernel_messages_while_board", [
    # The board's command, the file, where the kernel speaks (bytes karven
    # has read: from its file when it sends, from its line when it receives).
    ("sends", "karven S- /data/BACK1M.BIN", "BACK1M.BIN", "262144 524288 786432"),
    ("receives", "karven R- IN.BIN", "RANDOM256.BIN", "65536 131072 196608"),
])
def kernel_messages(run, command, name, at):
    """Kernel messages printed on the console while the board's karven
    transfers over it, as a real board prints them: three warnings (the
    console's log level raised to let them through) at three points of the
    transfer. They land in the middle of the protocol's bytes on the line
    (in a block the board sends, among the replies to the blocks it
    receives); the retries absorb them: the file arrives identical and both
    end with 0."""
    receives = command.startswith("karven R")
    texts = [f"karven-test kernel message {n}" for n in (1, 2, 3)]
    log = run.run_dir / "console.log"  # what the guest wrote on its line
    offset = log.stat().st_size
    run.sh("dmesg -n 5")  # the next case starts with dmesg -n 1 again
    host_status, guest_status, seconds, shown = run.transfer(
        f"kernel_says_during_karven {at} & {command}",
        "S2" if receives else "R2", name if receives else "IN.BIN")
    run.sh("dmesg -n 1")
    with open(log, "rb") as f:
        f.seek(offset)
        written = f.read()
    printed = [text for text in texts if text.encode() in written]
    check((guest_status, host_status) == (0, 0),
          f"`{command}` ended with {guest_status}, the host's karven with {host_status}; the "
          f"kernel had printed {len(printed)} of its messages on the line\n"
          f"host's karven said:\n{run.hosts[-1].stderr.read_text(errors='replace')[-1500:]}")
    check(printed == texts, f"the kernel printed only {printed} on the console")
    check_arrived(run, receives, name)
    print(f"`{command}` with 3 kernel messages on its line: identical, both 0, {seconds:.1f} s")


def run_case(args, name):
    """Runs one case on the running machine, after bringing its shell back
    from whatever an earlier case cut short left. A machine whose shell does
    not come back is killed, so later cases fail at once."""
    state = State(args.state)
    run_dir, pid = state.load()
    if not alive(pid):
        raise Failure("the machine is no longer running; console's last lines:\n"
                      + console_tail(run_dir))
    settings = (Path(args.state) / "login-settings").read_text()
    with Line(pty_of(run_dir)) as line:
        try:
            recover(line, settings)
        except Failure as e:
            kill(pid)
            raise Failure(f"{e}: the machine was killed; console's last lines:\n"
                          + console_tail(run_dir)) from e
        line.out("dmesg -n 1 && date +%s > /tmp/.used && cd / && rm -rf /tmp/case "
                 "&& mkdir /tmp/case && cd /tmp/case")
        run = Run(args, run_dir, line, name)
        try:
            CASES[name](run)
        except Failure as e:
            raise Failure(f"{e}\nconsole's last lines:\n{console_tail(run_dir)}") from e
        finally:
            run.stop_host_programs()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--machine", choices=sorted(MACHINES))
    parser.add_argument("--state")
    parser.add_argument("--karven", help="the guest's karven")
    parser.add_argument("--host-karven")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("action", nargs="?", choices=["boot", "case", "stop"])
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    for option in ("state", "karven", "host_karven"):
        if getattr(args, option):
            setattr(args, option, Path(getattr(args, option)).resolve())
    if args.list:
        print(";".join(CASES))
        return 0
    return outcome(args.action, args.name, lambda: perform(args, parser))


def perform(args, parser):
    if args.action == "boot":
        boot(args)
    elif args.action == "case":
        check(args.name in CASES, f"no case {args.name}")
        run_case(args, args.name)
    elif args.action == "stop":
        stop(State(args.state))
    else:
        parser.error("boot, case NAME or stop")


if __name__ == "__main__":
    sys.exit(main())
