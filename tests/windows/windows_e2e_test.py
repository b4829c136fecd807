"""karven.exe under Wine against the Linux karven: whole transfers over the
line simulator both ways and over the network kinds, the other end killed
half-way, the status screen in a tmux pane and Ctrl-C there.

Wine's COMn ports are the links $KARVEN_WINE_PORTS/comN, set once in the
prefix's registry (scripts/lib/windows.sh); each case points the link of
its own port at the simulator's pseudo-terminal, so cases that run at the
same time never share a port. The environment names the programs:
KARVEN_EXE, LINUX_KARVEN, KARVEN_LINESIM; WINEPREFIX and a running Wine
server come from the caller.
"""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import karvenharness as kh  # noqa: E402

KARVEN_EXE = os.environ.get("KARVEN_EXE", "")
LINUX_KARVEN = os.environ.get("LINUX_KARVEN", "")
LINESIM = os.environ.get("KARVEN_LINESIM", "")
PORTS = os.environ.get("KARVEN_WINE_PORTS", "")
WINE = shutil.which("wine") or "wine"
# A case's whole transfer, at most: Wine under a busy two-core machine is
# slow to start, and 1 MiB over the unpaced line takes a few seconds.
TRANSFER_LIMIT_S = 240


def wine_env(**more):
    return {**os.environ, "WINEDEBUG": "-all", **more}


def wine_karven(mode, name, cwd, port, **env):
    """karven.exe with COM1 named by port (a COMn of the prefix, or a URL),
    drawing nothing: its output is no console."""
    with open(os.path.join(cwd, "karven.exe.err"), "wb") as err:
        return subprocess.Popen([WINE, KARVEN_EXE, mode, name], cwd=cwd,
                                env=wine_env(KARVEN_COM1=port, **env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)


def linux_karven(mode, name, cwd, port):
    with open(os.path.join(cwd, "karven.err"), "wb") as err:
        return kh.start_karven(LINUX_KARVEN, mode, name, cwd, port, stderr=err)


def stop(proc):
    """A process still running is killed and reaped, by its id."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def finish(proc, limit=TRANSFER_LIMIT_S):
    try:
        return proc.wait(limit)
    except subprocess.TimeoutExpired:
        stop(proc)
        return None


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def tail(path):
    try:
        with open(path, "rb") as f:
            return f.read()[-600:].decode(errors="replace")
    except OSError:
        return ""


def leftovers(folder, name):
    """What a receive of name left in folder besides name itself: staged
    copies."""
    return [e for e in os.listdir(folder) if ".karven-partial." in e and name.upper() in e.upper()]


@unittest.skipUnless(KARVEN_EXE and LINUX_KARVEN and LINESIM and PORTS,
                     "KARVEN_EXE, LINUX_KARVEN, KARVEN_LINESIM and KARVEN_WINE_PORTS name the "
                     "programs and the prefix's ports")
class LineCase(unittest.TestCase):
    """Two folders, a sender's and a receiver's; every process and the line
    simulator ended at the end."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="karven-win-")
        self.sender_dir = os.path.join(self.work, "send")
        self.receiver_dir = os.path.join(self.work, "receive")
        os.mkdir(self.sender_dir)
        os.mkdir(self.receiver_dir)
        self.procs = []
        self.line = None

    def tearDown(self):
        for proc in self.procs:
            stop(proc)
        if self.line is not None:
            self.line.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def file(self, name, size, seed):
        data = random.Random(seed).randbytes(size)
        with open(os.path.join(self.sender_dir, name), "wb") as f:
            f.write(data)
        return data

    def serial_line(self, com, baud=0):
        """The simulator with side A as the prefix's COMn (its link) and
        side B for the Linux karven."""
        link = os.path.join(PORTS, f"com{com}")
        if os.path.lexists(link):
            os.unlink(link)
        self.line = kh.Line(LINESIM, self.work, baud, options=["--link-a", link], trace=False)
        return f"COM{com}", self.line.b

    def started(self, proc):
        self.procs.append(proc)
        return proc

    def received(self, name):
        with open(os.path.join(self.receiver_dir, name), "rb") as f:
            return f.read()

    def explain(self):
        return ("karven.exe: " + tail(os.path.join(self.sender_dir, "karven.exe.err")) +
                tail(os.path.join(self.receiver_dir, "karven.exe.err")) + "\nkarven: " +
                tail(os.path.join(self.sender_dir, "karven.err")) +
                tail(os.path.join(self.receiver_dir, "karven.err")))



@unittest.skipUnless(KARVEN_EXE and LINUX_KARVEN and LINESIM and PORTS,
                     "KARVEN_EXE, LINUX_KARVEN, KARVEN_LINESIM and KARVEN_WINE_PORTS name the "
                     "programs and the prefix's ports")
class WindowsAgainstLinux(LineCase):
    def transfer_over_serial(self, windows_sends, com):
        data = self.file("DATA.BIN", 1 << 20, seed=com)
        win_port, linux_port = self.serial_line(com)
        if windows_sends:
            receiver = self.started(linux_karven("R1", "DATA.BIN", self.receiver_dir, linux_port))
            sender = self.started(wine_karven("S1", "DATA.BIN", self.sender_dir, win_port))
        else:
            receiver = self.started(wine_karven("R1", "DATA.BIN", self.receiver_dir, win_port))
            sender = self.started(linux_karven("S1", "DATA.BIN", self.sender_dir, linux_port))
        self.assertEqual((finish(sender), finish(receiver)), (0, 0), self.explain())
        self.assertEqual(self.received("DATA.BIN"), data)
        self.assertEqual(leftovers(self.receiver_dir, "DATA.BIN"), [])

    def test_windows_sends_a_mebibyte_over_the_serial_line(self):
        self.transfer_over_serial(windows_sends=True, com=5)

    def test_windows_receives_a_mebibyte_over_the_serial_line(self):
        self.transfer_over_serial(windows_sends=False, com=6)

    def test_the_network_kinds(self):
        # karven.exe calls a Linux karven that listens, then listens itself
        # for a Linux karven that calls.
        for windows_listens in (False, True):
            with self.subTest(windows_listens=windows_listens):
                data = self.file("NET.BIN", 300 << 10, seed=7 + windows_listens)
                port = kh.free_ports(1)[0]
                listen, call = f"tcp-listen://127.0.0.1:{port}", f"tcp://127.0.0.1:{port}"
                if windows_listens:
                    receiver = self.started(wine_karven("R1", "NET.BIN", self.receiver_dir,
                                                        listen))
                    self.await_listener(port)
                    sender = self.started(linux_karven("S1", "NET.BIN", self.sender_dir, call))
                else:
                    receiver = self.started(linux_karven("R1", "NET.BIN", self.receiver_dir,
                                                         listen))
                    self.await_listener(port)
                    sender = self.started(wine_karven("S1", "NET.BIN", self.sender_dir, call))
                self.assertEqual((finish(sender), finish(receiver)), (0, 0), self.explain())
                self.assertEqual(self.received("NET.BIN"), data)
                os.unlink(os.path.join(self.receiver_dir, "NET.BIN"))

    def await_listener(self, port):
        for _ in range(2000):
            if port in kh.listening_ports():
                return
            time.sleep(0.01)
        self.fail(f"nothing listens on 127.0.0.1:{port}: {self.explain()}")

    def test_the_other_end_killed_half_way(self):
        # The Linux sender dies outright while karven.exe receives: over
        # the network the connection ends at once; on the serial line the
        # line goes quiet and the receiver gives up after its retries.
        # Either way 7, and nothing of the file is left.
        for over in ("network", "serial"):
            with self.subTest(over=over):
                self.file("HALF.BIN", 4 << 20, seed=11)
                if over == "network":
                    port = kh.free_ports(1)[0]
                    win_port = f"tcp-listen://127.0.0.1:{port}"
                    linux_port = f"tcp://127.0.0.1:{port}"
                else:
                    win_port, linux_port = self.serial_line(7, baud=115200)
                receiver = self.started(wine_karven("R1", "HALF.BIN", self.receiver_dir,
                                                    win_port))
                if over == "network":
                    self.await_listener(port)
                sender = self.started(linux_karven("S1", "HALF.BIN", self.sender_dir, linux_port))
                staged = self.await_staged("HALF.BIN")
                self.assertTrue(staged, "the receive never began: " + self.explain())
                sender.kill()
                sender.wait()
                self.assertEqual(finish(receiver), 7, self.explain())
                self.assertEqual(os.listdir(self.receiver_dir), ["karven.exe.err"])

    def await_staged(self, name):
        for _ in range(12000):
            staged = leftovers(self.receiver_dir, name)
            if staged and os.path.getsize(os.path.join(self.receiver_dir, staged[0])) > 0:
                return staged
            time.sleep(0.01)
        return []


# --- the status screen in a tmux pane ------------------------------------------

SGR = re.compile(r"\x1b\[([0-9;]*)m")
# ANSI colour numbers to the PC's: black, red, green, yellow, blue, magenta,
# cyan, white become black, blue, green, cyan, red, magenta, brown, grey.
PC_OF_ANSI = [0, 4, 2, 6, 1, 5, 3, 7]


def grid_of_capture(text):
    """capture-pane -e -p as rows of (glyph, PC attribute) cells; the
    default colours count as light grey on black, bold or 90-97 as a bright
    foreground."""
    rows = []
    fg, bg, bold = 7, 0, False
    for line in text.split("\n"):
        row = []
        at = 0
        for m in list(SGR.finditer(line)) + [None]:
            end = m.start() if m else len(line)
            attribute = (bg << 4) | (fg | (8 if bold and fg < 8 else 0))
            row += [(ch, attribute) for ch in line[at:end]]
            if m is None:
                break
            at = m.end()
            codes = [int(c) if c else 0 for c in m.group(1).split(";")]
            i = 0
            while i < len(codes):
                c = codes[i]
                if c == 0:
                    fg, bg, bold = 7, 0, False
                elif c == 1:
                    bold = True
                elif c == 22:
                    bold = False
                elif 30 <= c <= 37:
                    fg = PC_OF_ANSI[c - 30]
                elif c == 39:
                    fg = 7
                elif 40 <= c <= 47:
                    bg = PC_OF_ANSI[c - 40]
                elif c == 49:
                    bg = 0
                elif 90 <= c <= 97:
                    fg = PC_OF_ANSI[c - 90] | 8
                elif 100 <= c <= 107:
                    bg = PC_OF_ANSI[c - 100] | 8
                elif c in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                    n = codes[i + 2]
                    pc = PC_OF_ANSI[n % 8] | (8 if 8 <= n < 16 else 0)
                    if c == 38:
                        fg = pc
                    else:
                        bg = pc
                    i += 2
                i += 1
        rows.append(row + [(" ", 0x07)] * (80 - len(row)))
    return rows


def tmux(*args):
    return subprocess.run(["tmux", *args], capture_output=True, text=True).stdout


@unittest.skipUnless(KARVEN_EXE and LINUX_KARVEN and LINESIM and PORTS and shutil.which("tmux"),
                     "needs the programs, the prefix's ports and tmux")
class WindowsScreen(LineCase):
    """karven.exe sends in an 80x25 tmux pane, Wine's console on it."""

    def start_in_pane(self, com):
        data = self.file("SHOW.BIN", 200000, seed=3)
        win_port, linux_port = self.serial_line(com, baud=115200)
        self.session = f"karven-win-{os.getpid()}-{com}"
        pid_file = os.path.join(self.work, "pid")
        status_file = os.path.join(self.work, "status")
        # The inner shell writes its id and becomes Wine's loader, which
        # becomes karven.exe: the id of the program itself, to end it by.
        program = (f"echo \\$\\$ > {pid_file}; exec env WINEDEBUG=-all KARVEN_COM1={win_port} "
                   f"{WINE} {KARVEN_EXE} S1 SHOW.BIN 2>karven.exe.err")
        # The pane's shell outlives the Ctrl-C sent to the program to write
        # its status: a trap that runs a command (unlike one that ignores)
        # is not handed down to the program.
        inner = (f"trap true INT; cd {self.sender_dir}; sh -c \"{program}\"; "
                 f"echo $? > {status_file}; sleep 600")
        receiver = self.started(linux_karven("R1", "SHOW.BIN", self.receiver_dir, linux_port))
        tmux("-L", self.session, "new-session", "-d", "-x", "80", "-y", "25", "-s", self.session,
             "sh", "-c", inner)
        self.pane_pid = None
        for _ in range(1000):
            text = read_text(pid_file)
            if text:
                self.pane_pid = int(text)
                break
            time.sleep(0.01)
        self.status_file = status_file
        return data, receiver

    def tearDown(self):
        if getattr(self, "pane_pid", None):
            try:
                os.kill(self.pane_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if getattr(self, "session", None):
            tmux("-L", self.session, "kill-server")
        super().tearDown()

    def shown(self):
        return grid_of_capture(tmux("-L", self.session, "capture-pane", "-e", "-p"))

    def text_at(self, grid, row, column, n):
        return "".join(ch for ch, _ in grid[row][column:column + n])

    def await_screen(self, row, column, text, limit_s=60):
        grid = None
        for _ in range(limit_s * 20):
            grid = self.shown()
            if len(grid) > row and self.text_at(grid, row, column, len(text)) == text:
                return grid
            time.sleep(0.05)
        self.fail(f"the pane never showed {text!r}:\n" +
                  tmux("-L", self.session, "capture-pane", "-p") + self.explain())

    def exit_status(self, limit_s=120):
        for _ in range(limit_s * 20):
            text = read_text(self.status_file)
            if text:
                return int(text)
            time.sleep(0.05)
        return None

    def test_the_status_screen_shows_cells_and_colours(self):
        data, receiver = self.start_in_pane(com=8)
        grid = self.await_screen(18, 29, "Transmitting file")
        for row, column, text in ((6, 8, "     K A R V E N"), (7, 8, "File transfer protocol"),
                                  (10, 15, "Opening file SHOW.BIN"), (11, 15, "Open okay"),
                                  (11, 50, "File size = 200000"), (13, 29, "   Block :"),
                                  (17, 29, "  Status :"), (5, 4, "\u2554\u2550\u2550"),
                                  (12, 25, "\u2554"), (19, 51, "\u255d")):
            self.assertEqual(self.text_at(grid, row, column, len(text)), text, (row, column))
        for row, column, attribute, what in ((5, 4, 0x2C, "title frame: light red on green"),
                                             (6, 8, 0x2F, "title text: bright white on green"),
                                             (9, 12, 0x1F, "message frame: white on blue"),
                                             (10, 15, 0x1E, "message text: yellow on blue"),
                                             (12, 25, 0x3C, "status frame: light red on cyan"),
                                             (13, 29, 0x3E, "status label: yellow on cyan"),
                                             (0, 0, 0x07, "outside the windows")):
            self.assertEqual(grid[row][column][1], attribute, what)
        self.assertEqual(self.exit_status(), 0, self.explain())
        self.assertEqual(finish(receiver), 0, self.explain())
        self.assertEqual(self.received("SHOW.BIN"), data)

    def test_ctrl_c_ends_the_transfer_with_7(self):
        _, receiver = self.start_in_pane(com=9)
        self.await_screen(18, 29, "Transmitting file")
        tmux("-L", self.session, "send-keys", "-t", self.session, "C-c")
        self.assertEqual(self.exit_status(60), 7, self.explain())
        # The Linux receiver hears the cancel and ends with 7 too.
        self.assertEqual(finish(receiver, 60), 7, self.explain())


if __name__ == "__main__":
    unittest.main()
