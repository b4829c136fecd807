#include "transfer/entry.h"

#include <string>

#include "fileio/file_io.h"
#include "platform/log.h"
#include "platform/process.h"
#include "transfer/buffers.h"
#include "transfer/cli.h"
#include "transfer/transfer.h"

ResultCode karven_main(int argc, char** argv) {
    standard_streams_kept_open();
    if (answer_help_or_version(argc, argv)) return RESULT_OK;
    char* file_name = nullptr;
    char mode = 0;
    PortSpec port = 0;
    // The name is upper-cased in place; a file of exactly the typed spelling
    // is still the one meant.
    const std::string typed = argc >= 3 && argv != nullptr && argv[2] != nullptr ? argv[2] : "";
    log_command_line(argc, argv);
    const ResultCode bad = check_command_line(argc, argv, &file_name, &mode, &port);
    if (bad != RESULT_OK) return bad;
    file_name_typed(typed.c_str());
    file_limit_is_an_error();
    keep_running_in_background();

    // From here on the transfer's common ending gives the memory back.
    TransferBuffers buffers{};
    if (!buffers_allocate(&buffers)) return RESULT_NO_MEMORY;
    return run_transfer(file_name, mode, port, &buffers);
}
