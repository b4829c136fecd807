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
// written. The file is closed before that block's ACK goes out, and the
// close is what gives the whole file its name (on its disk, folder
// included): the ACK promises the sender a file kept under its name, so a
// close that fails, or a name that something else took meanwhile (result 3,
// both kept), still cancels with six CAN and the sender never ends with 0.
// A receive that fails deletes its file before closing it, so the close
// never names a partial file.
ResultCode receive_blocks(FileHandle* file, const char* file_name, PortSpec port);
ResultCode receive_ending(FileHandle* file, const char* file_name, PortSpec port);
// The sender's blocks after the handshake (its result; no ending), and the
// ending with that result.
ResultCode send_blocks(FileHandle* file);
ResultCode send_ending(FileHandle* file, PortSpec port, ResultCode result);
ResultCode finish_transfer(ResultCode result);
