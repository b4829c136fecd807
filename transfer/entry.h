// KARVEN's start-up: the command line, the transfer memory, the transfer.
#pragma once

#include "common/status.h"

// The whole program: check_command_line (cli.h), the transfer memory (4 when it
// cannot be had, with nothing printed), then run_transfer, whose result it
// returns as the exit code.
ResultCode karven_main(int argc, char** argv);
