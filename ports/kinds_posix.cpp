// The kinds of port karven knows, in the order they are asked.
#include "ports/port.h"

extern const PortKind net_port;
extern const PortKind streams_port;
extern const PortKind tty_port;

// The network kind claims its schemes (tcp://, telnet://, ...), the
// streams kind "-"; the tty kind every other name.
const PortKind* const port_kinds[] = {&net_port, &streams_port, &tty_port, nullptr};
