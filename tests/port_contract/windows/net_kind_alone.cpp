// The table of kinds for the network kind's tests on Windows: the network
// kind alone, so that they need no COM port (the COM kind has tests of its
// own).
#include "ports/port.h"

extern const PortKind net_port;

const PortKind* const port_kinds[] = {&net_port, nullptr};
