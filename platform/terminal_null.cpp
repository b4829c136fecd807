// The terminal of programs and tests that draw nothing: the shadow screen
// works as ever, and nothing reaches standard output. Linked in place of the
// ncurses terminal, so they do not link curses at all.
#include "platform/terminal.h"

bool terminal_start(uint16_t, uint16_t) { return false; }
void terminal_cell(uint16_t, uint16_t, Cell) {}
void terminal_cursor(uint16_t, uint16_t, bool) {}
void terminal_refresh() {}
bool terminal_resized() { return false; }
void terminal_stop() {}
