#!/usr/bin/env python3
"""The Windows console under Wine in a tmux pane of 80x25: a frame drawn
through the shadow screen shows every cell's glyph and colours, the cursor
hidden, and the screen the program found comes back when it ends.

Usage: console_test.py DRAW_EXE. Wine's console begins empty in a terminal,
so the screen the program finds is made by cmd, in the same console."""
import os
import subprocess
import sys
import time

ROWS, COLUMNS = 25, 80
SPECIAL = [0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC, 0x01, 0xDB, 0xB0, 0x82, 0x8E]


def glyph(code):
    return "\u263a" if code == 0x01 else bytes([code]).decode("cp437")


# The frame console_draw.cpp draws, as (glyph, attribute); the blink bit is
# never shown.
def expected_cell(row, column):
    background = row % 8
    foreground = 15 if column % 16 == 7 and background != 0 else column % 16
    code = SPECIAL[column % len(SPECIAL)] if row == 0 else ord("A") + (row + column) % 26
    return glyph(code), background << 4 | foreground


def pc_colour(ansi):
    """ANSI numbers its colours red-green-blue, the PC blue-green-red."""
    return (ansi & 2) | (ansi & 1) << 2 | (ansi & 4) >> 2


def apply_sgr(params, state):
    codes = [int(p) if p else 0 for p in params.split(";")] if params else [0]
    i = 0
    while i < len(codes):
        code = codes[i]
        if code == 0:
            state.update(fg=7, bg=0, bold=False)
        elif code == 1:
            state["bold"] = True
        elif code == 22:
            state["bold"] = False
        elif 30 <= code <= 37:
            state["fg"] = pc_colour(code - 30)
        elif code == 39:
            state["fg"] = 7
        elif 40 <= code <= 47:
            state["bg"] = pc_colour(code - 40)
        elif code == 49:
            state["bg"] = 0
        elif 90 <= code <= 97:
            state["fg"] = pc_colour(code - 90) | 8
        elif 100 <= code <= 107:
            state["bg"] = pc_colour(code - 100) | 8
        elif code in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
            n = codes[i + 2]
            colour = pc_colour(n & 7) | (n & 8)
            state["fg" if code == 38 else "bg"] = colour
            i += 2
        i += 1


def parse_capture(text):
    """capture-pane -e: text with SGR sequences whose state carries on."""
    state = {"fg": 7, "bg": 0, "bold": False}
    grid = [[(" ", 0x07)] * COLUMNS for _ in range(ROWS)]
    for row, line in enumerate(text.split("\n")[:ROWS]):
        column, i = 0, 0
        while i < len(line):
            if line.startswith("\x1b[", i):
                end = i + 2
                while end < len(line) and not line[end].isalpha():
                    end += 1
                if end < len(line) and line[end] == "m":
                    apply_sgr(line[i + 2:end], state)
                i = end + 1
                continue
            if column < COLUMNS:
                fg = state["fg"] | (8 if state["bold"] else 0)
                grid[row][column] = (line[i], state["bg"] << 4 | fg)
            column += 1
            i += 1
    return grid


class Pane:
    def __init__(self, command):
        self.socket = "karven-wine-%d" % os.getpid()
        self.tmux(["-f", "/dev/null", "new-session", "-d", "-x", str(COLUMNS), "-y", str(ROWS),
                   "sh", "-c", command])
        self.tmux(["set", "-g", "status", "off"])

    def tmux(self, args):
        return subprocess.run(["tmux", "-L", self.socket] + args, check=True,
                              capture_output=True, text=True).stdout

    def capture(self):
        return self.tmux(["capture-pane", "-e", "-p"])

    def rows(self):
        return [line.rstrip() for line in
                self.tmux(["capture-pane", "-p"]).split("\n")[:ROWS]]

    def cursor_visible(self):
        return self.tmux(["display", "-p", "#{cursor_flag}"]).strip() == "1"

    def until(self, done, what):
        # Wine starts in seconds, more on a busy machine.
        for _ in range(600):
            if done():
                return
            time.sleep(0.1)
        raise AssertionError("the pane never showed %s:\n%s" % (what, "\n".join(self.rows())))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    draw = sys.argv[1]
    command = "WINEDEBUG=-all wine cmd /c 'echo user screen& %s& echo after'; exec sleep 600" % (
        windows_path(draw))
    pane = Pane(command)
    failures = []
    try:
        first = "".join(expected_cell(0, c)[0] for c in range(COLUMNS))
        pane.until(lambda: pane.rows()[0] == first, "the frame")
        shown = parse_capture(pane.capture())
        for row in range(ROWS):
            for column in range(COLUMNS):
                want = expected_cell(row, column)
                if shown[row][column] != want:
                    failures.append("row %d column %d: shown %r %02X, drawn %r %02X" % (
                        row, column, shown[row][column][0], shown[row][column][1], want[0], want[1]))
        if pane.cursor_visible():
            failures.append("the cursor shows while the program hides it")
        pane.tmux(["send-keys", "Enter"])
        pane.until(lambda: any(row.startswith("after") for row in pane.rows()), "the end")
        rows = pane.rows()
        if rows[0] != "user screen" or any(rows[2:]):
            failures.append("the screen after the end:\n" + "\n".join(rows))
        if not pane.cursor_visible():
            failures.append("the cursor stays hidden after the end")
    finally:
        pane.close()
    for failure in failures[:20]:
        print(failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
