// The kinds of port karven knows, in the order they are asked.
#include "serial/port.h"

extern const PortKind tty_port;

const PortKind* const port_kinds[] = {&tty_port, nullptr};
