// The kinds of port karven knows on Windows, in the order they are asked.
#include "ports/port.h"

extern const PortKind net_port;
extern const PortKind com_port;

// The network kind claims its schemes (tcp://, telnet://, ...); the COM
// kind every other name.
const PortKind* const port_kinds[] = {&net_port, &com_port, nullptr};
