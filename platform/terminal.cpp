// The only file that talks to curses and to the terminal's modes.
#include "platform/terminal.h"

#include <curses.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Without a UTF-8 locale the box characters 0xB3 to 0xDA fall back to the
// terminal's own line drawing (single lines only); the letters name the
// alternate character set entries (q: horizontal, x: vertical, l k m j:
// corners, t u v w: tees, n: cross).
constexpr char BOX_LINES[] = "xuuukkuxkjjjkmvwtqnttmlvwtqnvvwwmmllnnjl";

// curses numbers its colours red-green-blue, the PC blue-green-red.
constexpr short CURSES_COLOUR[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

SCREEN* screen_handle;
bool utf8;
bool colour;
bool sixteen_colours;
short pair_of[16][8];
short next_pair;
std::string saved_locale;
termios saved_modes;

// Read by the signal handlers.
volatile std::sig_atomic_t taken;
volatile std::sig_atomic_t size_changed;
char leave_sequence[256];
std::size_t leave_length;
// Saving the cursor before the alternate screen and restoring it after is
// what puts it back on the column where it was: curses ends with a carriage
// return after leaving the alternate screen.
char cursor_save[32];
char cursor_restore[32];

void leave_on_signal(int sig) {
    if (taken) {
        ssize_t written = write(STDOUT_FILENO, leave_sequence, leave_length);
        (void)written;
        tcsetattr(STDOUT_FILENO, TCSANOW, &saved_modes);
    }
    raise(sig);  // the handler was reset to the default action on entry
}

void note_resize(int) { size_changed = 1; }

struct Hook {
    int sig;
    void (*handler)(int);
    unsigned flags;
    struct sigaction saved;
    bool installed;
};

// The signals that end the program while they keep their default action
// (the user's break keys, a hang-up, a crash), and the resize, whose redraw
// we do ourselves: curses would only notice it in its own input routine,
// which nothing here calls.
Hook hooks[] = {
    {SIGINT, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGTERM, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGHUP, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGQUIT, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGABRT, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGSEGV, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGBUS, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGFPE, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGILL, leave_on_signal, SA_RESETHAND, {}, false},
    {SIGWINCH, note_resize, SA_RESTART, {}, false},
};

void install_handlers() {
    for (Hook& hook : hooks) {
        struct sigaction old {};
        hook.installed = false;
        if (sigaction(hook.sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction ours {};
        ours.sa_handler = hook.handler;
        ours.sa_flags = static_cast<int>(hook.flags);
        sigemptyset(&ours.sa_mask);
        for (const Hook& other : hooks) sigaddset(&ours.sa_mask, other.sig);
        hook.saved = old;
        hook.installed = sigaction(hook.sig, &ours, nullptr) == 0;
    }
}

// A handler that someone else put in place since (the port's break handler)
// stays; only ours goes.
void remove_handlers() {
    for (Hook& hook : hooks) {
        if (!hook.installed) continue;
        hook.installed = false;
        struct sigaction now {};
        if (sigaction(hook.sig, nullptr, &now) == 0 && now.sa_handler == hook.handler)
            sigaction(hook.sig, &hook.saved, nullptr);
    }
}

// Appends the terminal's string capability without its padding delays;
// returns the new length.
std::size_t append_capability(char* to, std::size_t length, std::size_t size, const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return length;
    for (const char* p = value; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char* end = std::strchr(p, '>');
            if (end != nullptr) {
                p = end;
                continue;
            }
        }
        if (length + 1 < size) to[length++] = *p;
    }
    to[length] = '\0';
    return length;
}

// Read before curses takes the terminal, since taking it enters the
// alternate screen. Also tells whether the terminal's type is known at all:
// curses gives up on an unknown one less tidily.
bool read_cursor_capabilities() {
    cursor_save[0] = cursor_restore[0] = '\0';
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return false;
    // Without cursor addressing (dumb) the windows would come out as one
    // garbled line.
    char name[] = "cup";
    const char* address = tigetstr(name);
    if (address == nullptr || address == reinterpret_cast<char*>(-1)) {
        del_curterm(cur_term);
        return false;
    }
    append_capability(cursor_save, 0, sizeof cursor_save, "sc");
    append_capability(cursor_restore, 0, sizeof cursor_restore, "rc");
    del_curterm(cur_term);
    return true;
}

void prepare_leave_sequence() {
    leave_length = 0;
    for (const char* name : {"sgr0", "cnorm", "rmcup", "rc"})
        leave_length = append_capability(leave_sequence, leave_length, sizeof leave_sequence, name);
}

void write_out(const char* text) {
    for (std::size_t length = std::strlen(text); length > 0;) {
        ssize_t written = write(STDOUT_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void start_colours() {
    colour = has_colors() && start_color() == OK;
    if (!colour) return;
    use_default_colors();
    sixteen_colours = COLORS >= 16;
    std::memset(pair_of, 0, sizeof pair_of);
    next_pair = 1;
}

short pair_for(int foreground, int background) {
    if (foreground == 7 && background == 0) return 0;  // the terminal's own colours
    short& pair = pair_of[foreground][background];
    if (pair == 0 && next_pair < COLOR_PAIRS) {
        short fg = static_cast<short>(CURSES_COLOUR[foreground & 7] + (foreground & 8));
        if (init_pair(next_pair, fg, CURSES_COLOUR[background]) == OK) pair = next_pair++;
    }
    return pair;
}

attr_t attributes_of(uint8_t attribute, short* pair) {
    int foreground = attribute & 0x0F;
    int background = (attribute >> 4) & 0x07;
    attr_t result = (attribute & 0x80) != 0 ? A_BLINK : A_NORMAL;
    *pair = 0;
    if (!colour) {
        if (background != 0) result |= A_REVERSE;
        if ((foreground & 8) != 0) result |= A_BOLD;
        return result;
    }
    if (!sixteen_colours && (foreground & 8) != 0) {
        result |= A_BOLD;
        foreground &= 7;
    }
    *pair = pair_for(foreground, background);
    return result;
}

chtype narrow_glyph(uint8_t code) {
    if (code >= 0x20 && code < 0x7F) return code;
    if (code >= 0xB3 && code <= 0xDA) return NCURSES_ACS(BOX_LINES[code - 0xB3]);
    if (code >= 0xB0 && code <= 0xB2) return ACS_CKBOARD;
    if (code == 0xDB) return ACS_BLOCK;
    if (code == 0x00 || code == 0xFF) return ' ';
    return '?';
}

}  // namespace

namespace {

// The size the kernel gives for the terminal; a terminal that does not say
// is taken at its word later.
bool large_enough(uint16_t height, uint16_t width) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return true;
    return size.ws_row >= height && size.ws_col >= width;
}

// A background job that touched the terminal's modes would be stopped
// (SIGTTOU) in the middle of a transfer; only the foreground job draws.
bool terminal_is_ours() {
    if (isatty(STDOUT_FILENO) == 0) return false;
    const pid_t foreground = tcgetpgrp(STDOUT_FILENO);
    return foreground == getpgrp();
}

}  // namespace

bool terminal_start(uint16_t height, uint16_t width) {
    if (!terminal_is_ours() || !large_enough(height, width) ||
        tcgetattr(STDOUT_FILENO, &saved_modes) != 0)
        return false;
    sigset_t block, before;
    sigemptyset(&block);
    for (const Hook& hook : hooks) sigaddset(&block, hook.sig);
    sigprocmask(SIG_BLOCK, &block, &before);
    // Our handlers go in first, so that curses leaves these signals to them.
    install_handlers();
    const char* locale = std::setlocale(LC_CTYPE, nullptr);
    saved_locale = locale != nullptr ? locale : "C";
    std::setlocale(LC_CTYPE, "");
    utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::fflush(stdout);
    if (read_cursor_capabilities()) {
        write_out(cursor_save);
        screen_handle = newterm(nullptr, stdout, stdin);
    }
    if (screen_handle == nullptr) {
        std::setlocale(LC_CTYPE, saved_locale.c_str());
        remove_handlers();
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return false;
    }
    prepare_leave_sequence();
    taken = 1;
    noecho();
    start_colours();
    erase();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return true;
}

void terminal_cell(uint16_t row, uint16_t column, Cell cell) {
    if (row >= LINES || column >= COLS) return;
    short pair;
    attr_t attributes = attributes_of(static_cast<uint8_t>(cell >> 8), &pair);
    uint8_t code = static_cast<uint8_t>(cell);
    if (utf8) {
        wchar_t glyph[2] = {static_cast<wchar_t>(cp437_glyph(code)), L'\0'};
        cchar_t wide;
        setcchar(&wide, glyph, attributes, pair, nullptr);
        mvadd_wch(row, column, &wide);
    } else {
        mvaddch(row, column, narrow_glyph(code) | attributes | COLOR_PAIR(pair));
    }
}

void terminal_cursor(uint16_t row, uint16_t column, bool visible) {
    if (row < LINES && column < COLS) move(row, column);
    curs_set(visible ? 1 : 0);
}

void terminal_refresh() { refresh(); }

bool terminal_resized() {
    if (!size_changed) return false;
    size_changed = 0;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    // The terminal may have moved or dropped what it showed.
    clearok(curscr, TRUE);
    return true;
}

void terminal_stop() {
    if (screen_handle == nullptr) return;
    endwin();
    taken = 0;
    write_out(cursor_restore);
    tcsetattr(STDOUT_FILENO, TCSADRAIN, &saved_modes);
    delscreen(screen_handle);
    screen_handle = nullptr;
    remove_handlers();
    std::setlocale(LC_CTYPE, saved_locale.c_str());
}
