// The transfer: screen, the receive or the send driver, the common ending.
#pragma once

#include "transfer/buffers.h"
#include "transfer/status.h"

// Runs one transfer with the memory the entry code allocated; the buffers'
// allocation (rx_block is its start) is freed by the common ending. mode is
// 'R' or 'S'. Returns the ResultCode, the program's exit code.
ResultCode run_transfer(const char* file_name, char mode, PortSpec port,
                        TransferBuffers* buffers);
ResultCode receive_file(const char* file_name, PortSpec port);
ResultCode send_file(const char* file_name, PortSpec port);
ResultCode finish_transfer(ResultCode result);
