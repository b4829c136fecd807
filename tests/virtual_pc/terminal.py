"""A small VT100 screen, enough to read what karven's status screen shows on
the virtual PC's console.

The console is a plain serial terminal (TERM=vt100): karven draws on it and
clears what it drew when it ends, so a message that was on the screen for a
moment is only found in the screens that were there before an erase. Every
erase keeps a copy of the screen first; `rows_seen` gives all of them.
"""

import re

ROWS = 25
COLUMNS = 80

_CSI = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")


class Screen:
    def __init__(self):
        self.cells = [[" "] * COLUMNS for _ in range(ROWS)]
        self.row = 0
        self.column = 0
        self.saved = (0, 0)
        self.snapshots = []

    def _snapshot(self):
        self.snapshots.append(["".join(line) for line in self.cells])

    def _put(self, ch):
        if self.column >= COLUMNS:
            self.column = 0
            self._down()
        self.cells[self.row][self.column] = ch
        self.column += 1

    def _down(self):
        if self.row < ROWS - 1:
            self.row += 1
        else:
            self._snapshot()
            self.cells.pop(0)
            self.cells.append([" "] * COLUMNS)

    def _erase_display(self, mode):
        self._snapshot()
        if mode == 0:
            self._erase_line(0)
            for r in range(self.row + 1, ROWS):
                self.cells[r] = [" "] * COLUMNS
        elif mode == 1:
            self._erase_line(1)
            for r in range(0, self.row):
                self.cells[r] = [" "] * COLUMNS
        else:
            self.cells = [[" "] * COLUMNS for _ in range(ROWS)]

    def _erase_line(self, mode):
        line = self.cells[self.row]
        start, end = {0: (self.column, COLUMNS), 1: (0, self.column + 1)}.get(mode, (0, COLUMNS))
        for c in range(start, min(end, COLUMNS)):
            line[c] = " "

    def _csi(self, params, final):
        private = params.startswith("?")
        numbers = [int(p) if p else 0 for p in params.lstrip("?").split(";")] if params.lstrip("?") else []

        def n(i=0, default=1):
            return numbers[i] if len(numbers) > i and numbers[i] else default

        if private:
            return
        if final in "Hf":
            self.row = min(n(0) - 1, ROWS - 1)
            self.column = min(n(1) - 1, COLUMNS - 1)
        elif final == "A":
            self.row = max(self.row - n(), 0)
        elif final == "B":
            self.row = min(self.row + n(), ROWS - 1)
        elif final == "C":
            self.column = min(self.column + n(), COLUMNS - 1)
        elif final == "D":
            self.column = max(self.column - n(), 0)
        elif final == "G":
            self.column = min(n() - 1, COLUMNS - 1)
        elif final == "d":
            self.row = min(n() - 1, ROWS - 1)
        elif final == "J":
            self._erase_display(n(0, 0))
        elif final == "K":
            self._snapshot()
            self._erase_line(n(0, 0))
        elif final == "r":
            self.row, self.column = 0, 0
        # SGR and the modes change no cell.

    def feed(self, data: bytes):
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1B:
                m = _CSI.match(data, i)
                if m:
                    self._csi(m.group(1).decode(), chr(m.group(2)[0]))
                    i = m.end()
                    continue
                nxt = data[i + 1 : i + 2]
                if nxt in (b"(", b")", b"*", b"+"):
                    i += 3  # character set designation
                    continue
                if nxt == b"7":
                    self.saved = (self.row, self.column)
                elif nxt == b"8":
                    self.row, self.column = self.saved
                i += 2
                continue
            if b == 0x0D:
                self.column = 0
            elif b == 0x0A:
                self._down()
            elif b == 0x08:
                self.column = max(self.column - 1, 0)
            elif b == 0x09:
                self.column = min((self.column // 8 + 1) * 8, COLUMNS - 1)
            elif b >= 0x20 and b != 0x7F:
                self._put(chr(b) if b < 0x80 else "?")
            i += 1

    def rows_seen(self):
        """Every row of every screen shown so far, the current one last."""
        seen = []
        for snapshot in self.snapshots + [["".join(line) for line in self.cells]]:
            seen.extend(snapshot)
        return seen


def rows_seen(data: bytes):
    screen = Screen()
    screen.feed(data)
    return screen.rows_seen()
