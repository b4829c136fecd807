// The tty kind (tty.cpp) for a terminal the program was given rather than
// one it opened by name: its standard input, when a terminal program runs
// it on the line or a user logged in on a board's console types its name.
#pragma once

#include <cstddef>

#include "ports/port.h"

// The terminal on descriptor fd as a port of the tty kind, set raw like a
// named one and given back exactly as found at close. It is not locked: the
// program that handed it over holds the device (a terminal program's own
// lock would turn us away). fd's status flags, shared with whoever gave it
// to us, are given back at close too; a terminal given for reading only is
// opened again by its name. Null with "<label>: <reason>" in error
// when it cannot be set up.
Port* tty_open_given(int fd, const char* label, char* error, size_t room);
