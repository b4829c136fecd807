// The transfer: screen, the receive or the send driver, the common ending.
#pragma once

#include "common/status.h"
#include "fileio/file_io.h"
#include "transfer/buffers.h"

// Runs one transfer with the memory the entry code allocated; the buffers'
// allocation (rx_block is its start) is freed by the common ending. mode is
// 'R' or 'S'. Returns the ResultCode, the program's exit code.
ResultCode run_transfer(const char* file_name, char mode, PortSpec port, TransferBuffers* buffers);
ResultCode receive_file(const char* file_name, PortSpec port);
ResultCode send_file(const char* file_name, PortSpec port);

// The steps of the drivers, each ending through finish_transfer. The
// receiver's blocks after the handshake; its ending once the last block is
// written (the file is closed before that block's ACK goes out).
ResultCode receive_blocks(FileHandle* file, const char* file_name, PortSpec port);
ResultCode receive_ending(FileHandle* file, const char* file_name, PortSpec port);
// The sender's blocks after the handshake (its result; no ending), and the
// ending with that result.
ResultCode send_blocks(FileHandle* file);
ResultCode send_ending(FileHandle* file, PortSpec port, ResultCode result);
ResultCode finish_transfer(ResultCode result);
