"""The virtual PC and what the host runs beside it.

QEMU emulates a PC with 16550A UARTs at 3F8h/IRQ 4, 2F8h/IRQ 3, 3E8h/IRQ 4
and 2E8h/IRQ 3 (TCG, no hardware virtualisation) and an xHCI USB controller.
Debian's kernel drives the UARTs with its 8250 driver; the initramfs holds
busybox, karven, karvtest, their libraries and the kernel's USB modules
(usbcore, the xHCI driver, usbserial and ftdi_sio), loaded at boot. COM1 is
the console: a Unix socket that one host program at a time drives as a
shell. COM2 to COM4 start unconnected; a case joins them to line simulators
on the host through QEMU's monitor (chardev-change), and unjoins them when
it ends. A case that wants a USB serial adapter plugs QEMU's FT232
emulation into the controller through the monitor (device_add) and pulls it
out again (device_del).

The machine outlives the program that boots it: `boot` leaves QEMU running
(daemonized) and writes where to find it into the state folder; each case
connects to it; `stop` ends it. Every wait is bounded.
"""

import contextlib
import fcntl
import gzip
import json
import lzma
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
GUEST_MEMORY_MIB = 768
# A guest that no case has used for this long powers off by itself (the
# cases of a CTest run may be spread over the whole run).
GUEST_IDLE_S = 600
BOOT_TIMEOUT_S = 75
SERIAL_PORTS = ("com2", "com3", "com4")  # QEMU's names of COM2..COM4
USB_BUS = "usb"
# QEMU's names of the USB serial adapter and of the line it is joined to.
USB_ADAPTER, USB_LINE = "adapter", "adapterline"
ADAPTER_LOG = "adapter.log"


class Failure(Exception):
    """A case found karven or the machine doing something it should not."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def outcome(action, name, work):
    """Runs work(); prints how the action went and returns the exit status
    of the program that ran it (1 on a Failure)."""
    started_at = time.monotonic()
    try:
        work()
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print(f"{action} {name or ''} passed in {time.monotonic() - started_at:.1f} s")
    return 0


# --- Test data ---------------------------------------------------------------

def mostly_zero(size, seed):
    """Zeros with short islands of random bytes: a file that compresses well
    but not to nothing."""
    rng = random.Random(seed)
    data = bytearray(size)
    for _ in range(size // 4096):
        at = rng.randrange(size - 64)
        length = rng.randrange(1, 64)
        data[at : at + length] = rng.randbytes(length)
    return bytes(data)


# Files the host and the guest both have (in the initramfs under /data and
# in the state folder), made the same way on every run.
DATA_FILES = {
    "RANDOM64.BIN": lambda: random.Random(1).randbytes(64 * 1024),
    "BACK48.BIN": lambda: random.Random(2).randbytes(48 * 1024 + 17),
    "RANDOM100.BIN": lambda: random.Random(3).randbytes(100 * 1024),
    "RANDOM256.BIN": lambda: random.Random(4).randbytes(256 * 1024),
    "ZEROS400.BIN": lambda: mostly_zero(400 * 1024 + 3, 5),
    "LONG.BIN": lambda: random.Random(6).randbytes(200 * 1024),
    "SMALL.TXT": lambda: b"KARVEN on a real 8250 driver.\r\n" * 10,
}


# --- The guest image ---------------------------------------------------------

def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def guest_kernel():
    """Debian's kernel image, fetched into the cache when missing."""
    try:
        return Path(run([str(HERE / "guest_kernel.sh")], timeout=600).stdout.strip())
    except subprocess.CalledProcessError as e:
        raise Failure("no kernel for the virtual PC: " + e.stderr.strip()) from e


# What the guest loads at boot for its USB serial adapter; their
# dependencies come along.
GUEST_MODULES = ("xhci_pci", "ftdi_sio")
MODULE_SUFFIXES = (".ko", ".ko.xz", ".ko.gz")


def module_name(name):
    """The kernel's own spelling: '-' and '_' are the same in a module name."""
    return name.replace("-", "_")


def module_bytes(path):
    """A module as insmod takes it: Debian may ship them compressed, and
    busybox's insmod may not read a compressed one."""
    data = path.read_bytes()
    if path.name.endswith(".xz"):
        return lzma.decompress(data)
    if path.name.endswith(".gz"):
        return gzip.decompress(data)
    return data


def guest_modules(folder):
    """The modules the guest needs, each after those it depends on, as
    (name, bytes) pairs; folder is the kernel's modules/ (guest_kernel.sh)."""
    builtin = {module_name(Path(line).name.split(".")[0])
               for line in (folder / "modules.builtin").read_text().split()}
    files = {}
    for path in (folder / "kernel").rglob("*.ko*"):
        for suffix in MODULE_SUFFIXES:
            if path.name.endswith(suffix):
                files[module_name(path.name[: -len(suffix)])] = path
    ordered, loaded = [], set()

    def add(name, wanted_by):
        if name in loaded or name in builtin:
            return
        check(name in files, f"the guest's kernel has no module {name} (wanted by {wanted_by})")
        data = module_bytes(files[name])
        m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
        loaded.add(name)
        for dependency in filter(None, (m.group(1).decode() if m else "").split(",")):
            add(module_name(dependency), name)
        ordered.append((name, data))

    for name in GUEST_MODULES:
        add(name, "the virtual PC")
    return ordered


def shared_libraries(programs):
    """The files the dynamic loader maps for these programs, by path."""
    found = set()
    for program in programs:
        out = run(["ldd", str(program)]).stdout
        for line in out.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                found.add(m.group(1))
    return sorted(found)


def is_static(path):
    """An ELF program (32 or 64 bits) with no program interpreter needs no
    libraries."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] not in (1, 2):
            return False
        if head[4] == 2:
            offset = int.from_bytes(head[32:40], "little")
            size = int.from_bytes(head[54:56], "little")
            count = int.from_bytes(head[56:58], "little")
        else:
            offset = int.from_bytes(head[28:32], "little")
            size = int.from_bytes(head[42:44], "little")
            count = int.from_bytes(head[44:46], "little")
        f.seek(offset)
        table = f.read(size * count)
    PT_INTERP = 3
    return all(int.from_bytes(table[i * size : i * size + 4], "little") != PT_INTERP
               for i in range(count))


def build_initramfs(root, image, karven, karvtest, data_dir, modules, busybox=None):
    """The guest's root: busybox (the host's unless another is named), the
    init, the shell's functions, karven and karvtest (when given) with the libraries they
    load (none when static), the modules in their loading order, a vt100
    terminfo entry and the data files; packed into `image`."""
    busybox = busybox or shutil.which("busybox")
    check(busybox is not None, "busybox is missing (Debian package busybox-static)")
    check(is_static(busybox), f"{busybox} is not statically linked (Debian package busybox-static)")
    check(shutil.which("cpio") is not None, "cpio is missing (Debian package cpio)")
    for d in ("bin", "usr/bin", "etc", "proc", "sys", "dev", "tmp", "data", "lib/terminfo/v",
              "lib/modules"):
        (root / d).mkdir(parents=True, exist_ok=True)
    # guest_init loads them in the order of their names.
    for number, (name, data) in enumerate(modules):
        (root / f"lib/modules/{number:02d}-{name}.ko").write_bytes(data)
    shutil.copy(busybox, root / "bin/busybox")
    shutil.copy(HERE / "guest_init", root / "init")
    (root / "init").chmod(0o755)
    shutil.copy(HERE / "guest_shell.sh", root / "etc/guest_shell.sh")
    shutil.copy(karven, root / "usr/bin/karven")
    if karvtest:  # a machine may go without
        shutil.copy(karvtest, root / "usr/bin/karvtest")
    programs = [p for p in (karven, karvtest) if p]
    for library in shared_libraries([p for p in programs if not is_static(p)]):
        target = root / library.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(os.path.realpath(library), target)
    terminfo = next((p for p in ("/lib/terminfo/v/vt100", "/usr/share/terminfo/v/vt100")
                     if os.path.exists(p)), None)
    check(terminfo is not None, "no terminfo entry for vt100 (Debian package ncurses-base)")
    shutil.copy(terminfo, root / "lib/terminfo/v/vt100")
    for name in os.listdir(data_dir):
        shutil.copy(data_dir / name, root / "data" / name)
    with open(image, "wb") as out:
        files = subprocess.run(["find", "."], cwd=root, check=True, capture_output=True).stdout
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gzip = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=out)
        cpio.stdout.close()
        cpio.communicate(files)
        check(gzip.wait() == 0 and cpio.returncode == 0, "the initramfs could not be packed")


# --- State shared by boot, the cases and stop ----------------------------------

class State:
    """Where the running machine is: its run folder (short, under /tmp, so
    that socket paths fit; it holds the sockets, the logs and the data
    files) and QEMU's pid."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.file = self.folder / "machine.json"

    def save(self, run_dir, pid):
        self.folder.mkdir(parents=True, exist_ok=True)
        self.file.write_text(json.dumps({"run": str(run_dir), "pid": pid}))

    def load(self):
        if not self.file.exists():
            raise Failure("the machine was not booted (its boot test did not pass)")
        info = json.loads(self.file.read_text())
        return Path(info["run"]), int(info["pid"])

    def clear(self):
        self.file.unlink(missing_ok=True)


def alive(pid):
    """QEMU is running: its process exists and is no zombie (a daemon's
    parent may be a subreaper that has not waited for it yet)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rpartition(")")[2].split()[0] != "Z"


def console_tail(run_dir, lines=30):
    log = Path(run_dir) / "console.log"
    if not log.exists():
        return "(no console log)"
    text = log.read_bytes()[-20000:].decode("latin-1")
    text = re.sub(r"\x1b(\[[0-9;?]*[@-~]|[()][0-9A-Za-z]|[78=>])", "", text)
    text = text.replace("\r", "")
    return "\n".join("  | " + line for line in text.split("\n")[-lines:])


def boot(state, karven, karvtest):
    qemu = shutil.which("qemu-system-x86_64")
    check(qemu is not None, "qemu-system-x86_64 is missing (Debian package qemu-system-x86)")
    kernel = guest_kernel()
    stop(state, quiet=True)
    run_dir = Path(tempfile.mkdtemp(prefix="karven-vpc."))
    data_dir = run_dir / "data"
    data_dir.mkdir()
    for name, make in DATA_FILES.items():
        (data_dir / name).write_bytes(make())
    image = run_dir / "initrd.gz"
    build_initramfs(run_dir / "root", image, karven, karvtest, data_dir,
                    guest_modules(kernel.parent / "modules"))
    shutil.rmtree(run_dir / "root")

    argv = [qemu, "-accel", "tcg", "-smp", "1", "-m", str(GUEST_MEMORY_MIB),
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", str(kernel), "-initrd", str(image),
            "-append", f"console=ttyS0 loglevel=1 panic=-1 karven_vpc_idle={GUEST_IDLE_S}",
            "-chardev", f"socket,id=console,path={run_dir}/console.sock,server=on,wait=off,"
                        f"logfile={run_dir}/console.log",
            "-serial", "chardev:console"]
    for port in SERIAL_PORTS:
        argv += ["-chardev", f"null,id={port}", "-serial", f"chardev:{port}"]
    # The controller a case plugs its USB serial adapter into. QEMU logs the
    # adapter's control requests (what its driver asks of the FT232).
    argv += ["-device", f"qemu-xhci,id={USB_BUS}",
             "-trace", "usb_serial_handle_control", "-D", str(run_dir / ADAPTER_LOG)]
    return launch(state, argv, run_dir, "cat /sys/class/tty/ttyS1/port")


def launch(state, argv, run_dir, ready):
    """Starts QEMU (argv, up to the monitor) daemonized with its monitor on
    run_dir/monitor.sock, records it in the state and waits until the
    guest's shell on the console socket runs the command `ready`; returns
    run_dir. A guest boots in 2 to 25 s even on a busy host. (A guest that
    never answered at all was once started again; the cause was ours: see
    Console.sh.)"""
    return launch_with(state, argv, run_dir, lambda pid, deadline: shell_ready(run_dir, pid,
                                                                            deadline, ready))


def launch_with(state, argv, run_dir, wait_ready):
    """launch() with another wait: wait_ready(pid, deadline) returns once the
    guest is up and raises Failure when it is not by the deadline."""
    argv = argv + ["-monitor", f"unix:{run_dir}/monitor.sock,server=on,wait=off",
                   "-pidfile", f"{run_dir}/qemu.pid", "-daemonize"]
    return boot_once(state, argv, run_dir, wait_ready)


def shell_ready(run_dir, pid, deadline, ready):
    """Waits until the shell on the console socket runs the command `ready`."""
    with Console(run_dir) as console:
        # A command sent before the shell runs is lost, so it is sent
        # again; each try waits twice as long as the one before, so that
        # a guest slowed by a busy host is not buried under repeats it
        # has no time to answer.
        wait = 2
        while True:
            try:
                console.sh(ready, timeout=wait)
                return
            except Failure:
                if time.monotonic() > deadline or not alive(pid):
                    raise
                wait = min(wait * 2, 30)


def boot_once(state, argv, run_dir, wait_ready):
    with open(run_dir / "qemu.log", "wb") as log:
        started = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 timeout=60, start_new_session=True)
    if started.returncode != 0:
        raise Failure("QEMU did not start:\n" + (run_dir / "qemu.log").read_text())
    pid = int((run_dir / "qemu.pid").read_text())
    state.save(run_dir, pid)
    deadline = time.monotonic() + BOOT_TIMEOUT_S
    try:
        wait_ready(pid, deadline)
    except Failure as e:
        kill(pid)
        gone_by = time.monotonic() + 10
        while alive(pid) and time.monotonic() < gone_by:
            time.sleep(0.05)
        raise Failure(f"the machine did not come up within {BOOT_TIMEOUT_S} s ({e})\n"
                      f"console's last lines:\n{console_tail(run_dir)}") from e
    return run_dir


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def stop(state, quiet=False):
    """Ends the machine (politely through its monitor, then by force) and
    removes its run folder, keeping the console log beside the state."""
    try:
        run_dir, pid = state.load()
    except Failure:
        if quiet:
            return
        raise
    if alive(pid):
        try:
            with Monitor(run_dir) as monitor:
                monitor.quit()
        except (OSError, Failure):
            pass
        deadline = time.monotonic() + 10
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        kill(pid)
    if (run_dir / "console.log").exists():
        shutil.copy(run_dir / "console.log", state.folder / "console.log")
    shutil.rmtree(run_dir, ignore_errors=True)
    state.clear()


# --- Talking to the machine --------------------------------------------------

def _connect(path, timeout):
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(path))
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise Failure(f"cannot connect to {path}")
            time.sleep(0.05)


class Console:
    """The guest's shell on COM1. `sh` runs one command line and returns its
    exit status and the bytes it wrote to the console."""

    def __init__(self, run_dir):
        self.run_dir = Path(run_dir)
        self.socket = _connect(self.run_dir / "console.sock", 5)
        self.serial = random.randrange(1 << 30)
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.socket.close()

    def sh(self, command, timeout=20):
        self.serial += 1
        # The marker is built by printf, so the command line itself never
        # contains it. The shell's own errors go elsewhere; the command's
        # come here. What the wrapper adds holds no quote: a line the guest
        # got only the end of (its UART drops what came before the shell
        # opened the console) then fails alone, where a quote left open
        # would make the shell read every later line into one unfinished
        # command and answer nothing again.
        line = f"{{ {command} ; }} 2>&1 ; printf \\\\n@@%s:%s@@\\\\n {self.serial} $?\n"
        self.socket.sendall(line.encode())
        marker = re.compile(rb"\r?\n@@" + str(self.serial).encode() + rb":(\d+)@@\r?\n")
        deadline = time.monotonic() + timeout
        while True:
            m = marker.search(self.pending)
            if m:
                output = self.pending[: m.start()]
                self.pending = self.pending[m.end():]
                return int(m.group(1)), output
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"the guest did not finish `{command}` within {timeout} s")
            ready, _, _ = select.select([self.socket], [], [], left)
            if ready:
                chunk = self.socket.recv(65536)
                if not chunk:
                    raise Failure("the virtual PC's console closed")
                self.pending += chunk

    def out(self, command, timeout=20):
        """The command's text output; it must succeed."""
        status, output = self.sh(command, timeout)
        text = output.decode("latin-1").replace("\r", "")
        check(status == 0, f"`{command}` failed in the guest with {status}: {text.strip()}")
        return text.strip("\n")


class Monitor:
    """QEMU's human monitor, for joining the UARTs to the host."""

    PROMPT = b"(qemu) "

    def __init__(self, run_dir):
        self.socket = _connect(Path(run_dir) / "monitor.sock", 5)
        self._read_prompt()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.socket.close()

    def _read_prompt(self, timeout=10):
        data = b""
        deadline = time.monotonic() + timeout
        while not data.endswith(self.PROMPT):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.socket], [], [], left)[0]:
                raise Failure("QEMU's monitor does not answer")
            chunk = self.socket.recv(4096)
            if not chunk:
                raise Failure("QEMU's monitor closed")
            data += chunk
        return data[: -len(self.PROMPT)]

    def command(self, text):
        self.socket.sendall(text.encode() + b"\n")
        reply = self._read_prompt()
        # The monitor echoes the line with its editing sequences.
        reply = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", reply).decode("latin-1")
        return reply.split("\n", 1)[1].strip() if "\n" in reply else ""

    def quit(self, timeout=10):
        """Ends QEMU; returns once it has closed the monitor."""
        self.socket.sendall(b"quit\n")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if select.select([self.socket], [], [], deadline - time.monotonic())[0]:
                if not self.socket.recv(4096):
                    return

    def plug(self, port, device):
        """Joins QEMU's UART `port` to a host terminal (None: to nothing)."""
        backend = f"serial,path={device}" if device else "null"
        reply = self.command(f"chardev-change {port} {backend}")
        check(reply == "", f"chardev-change {port} {backend}: {reply}")

    def plug_adapter(self, device):
        """Plugs QEMU's FT232 into the USB controller, its line joined to a
        host terminal. (The line is joined first: the FT232 shows itself to
        the guest only while its line is there.)"""
        for command in (f"chardev-add serial,id={USB_LINE},path={device}",
                        f"device_add usb-serial,id={USB_ADAPTER},chardev={USB_LINE},"
                        f"bus={USB_BUS}.0"):
            reply = self.command(command)
            check(reply == "", f"{command}: {reply}")

    def pull_adapter(self):
        """Pulls the adapter out (when there is one) and lets go of its line,
        which QEMU holds until it has done with the device, a moment after
        device_del."""
        self.command(f"device_del {USB_ADAPTER}")
        deadline = time.monotonic() + 10
        while True:
            reply = self.command(f"chardev-remove {USB_LINE}")
            if reply == "" or "not found" in reply:
                return
            check(time.monotonic() < deadline, f"chardev-remove {USB_LINE}: {reply}")
            time.sleep(0.05)


class AdapterLog:
    """What the adapter's driver asked of QEMU's FT232, from QEMU's trace of
    its control requests: `since()` gives the (request, value) pairs logged
    after the last `mark()`."""

    LINE = re.compile(r"got control 0x([0-9a-f]+), value 0x([0-9a-f]+)")

    def __init__(self, run_dir):
        self.path = Path(run_dir) / ADAPTER_LOG
        self.offset = 0

    def mark(self):
        self.offset = self.path.stat().st_size if self.path.exists() else 0

    def since(self):
        if not self.path.exists():
            return []
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            text = f.read().decode("latin-1")
        return [(int(m.group(1), 16), int(m.group(2), 16)) for m in self.LINE.finditer(text)]


# --- Host programs -------------------------------------------------------------

class LineSim:
    """The project's line simulator between two pseudo-terminals."""

    def __init__(self, program, options, work):
        self.stats = Path(work) / f"linesim-{os.getpid()}-{time.monotonic_ns()}.stats"
        self.process = subprocess.Popen([str(program), *options, "--max-seconds", "300",
                                         "--stats", str(self.stats)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        ends = {}
        deadline = time.monotonic() + 5
        buffer = b""
        while len(ends) < 2:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                self.close()
                raise Failure("the line simulator gave no terminals")
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                self.close()
                raise Failure("the line simulator ended at once")
            buffer += chunk
            for m in re.finditer(rb"^([AB]) (\S+)$", buffer, re.M):
                ends[m.group(1).decode()] = m.group(2).decode()
        self.a, self.b = ends["A"], ends["B"]

    @contextlib.contextmanager
    def stopped(self):
        """The line carries nothing while the simulator is held (SIGSTOP)."""
        self.process.send_signal(signal.SIGSTOP)
        try:
            yield
        finally:
            self.process.send_signal(signal.SIGCONT)

    def close(self):
        """Stops it; returns its counts."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        counts = {}
        if self.stats.exists():
            for line in self.stats.read_text().splitlines():
                key, _, value = line.partition("=")
                counts[key] = float(value) if "." in value else int(value)
            self.stats.unlink()
        return counts


def unread(terminal):
    """How many bytes wait in a terminal for its reader (FIONREAD); none
    when it cannot be opened."""
    try:
        fd = os.open(terminal, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return 0
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, bytes(4)))[0]
    finally:
        os.close(fd)


def case_registry():
    """A table of cases by name and the decorators that fill it: @case for
    one case, @table(name, rows) for one case a row, named name_<row name>."""
    cases = {}

    def case(function):
        cases[function.__name__] = function
        return function

    def table(name, rows):
        def register(function):
            for row_name, *row in rows:
                cases[f"{name}_{row_name}"] = lambda run, row=row: function(run, *row)
            return function
        return register

    return cases, case, table


# What a sanitizer says when it finds a fault in the host's karven.
SANITIZER_WORDS = ("Sanitizer", "runtime error:")


class HostPrograms:
    """The host's karven processes of one run (self.hosts) and the waits on
    them, shared by the runs of the virtual PC and of a machine's console
    line; each run sets its own bound (self.transfer_bound_s)."""

    def host_finish(self, host, seconds=None):
        status = host.wait(seconds if seconds is not None else self.transfer_bound_s)
        errors = host.stderr.read_text(errors="replace")
        check(not any(w in errors for w in SANITIZER_WORDS), f"karven on the host reported:\n{errors}")
        return status

    def wait_for(self, what, condition, seconds):
        deadline = time.monotonic() + seconds
        while not condition():
            check(time.monotonic() < deadline, f"{what} did not happen within {seconds} s")
            time.sleep(0.05)

    def stop_host_programs(self):
        for host in self.hosts:
            host.kill()


class HostKarven:
    """karven on the host, on COM2 named by the environment."""

    def __init__(self, karven, mode, name, device, cwd, stderr):
        self.stderr = stderr
        env = dict(os.environ, KARVEN_COM2=device)
        with open(self.stderr, "wb") as err:
            self.process = subprocess.Popen([str(karven), mode, name], cwd=cwd, env=env,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure(f"karven on the host did not end within {timeout} s")

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
