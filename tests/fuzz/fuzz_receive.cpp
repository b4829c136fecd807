// Fuzz target: the whole receive path, run_transfer in mode 'R' against the
// fake port, with the fuzzer's bytes as what arrives on the line (a timed
// script, tests/fuzz/line_script.h).
//
// What must hold for every input, besides no crash and no memory fault (the
// transfer memory has poisoned gaps between its regions):
// - every block the receiver answers with ACK is sound: good check value,
//   the expected number and, when compressed, a code that expands within the
//   work area;
// - result 0 only after the ACK of a block with BLOCK_EOF, and the file then
//   holds exactly the data of the ACKed blocks;
// - any other result is 7, and the partial file is gone;
// - nothing is left under the name the file was written under meanwhile;
// - the older copy moved aside to its .OLD name is intact either way.
// With KARVEN_FUZZ_TRACE set, each run prints its result and what it took.
// A user break a minute after the last chunk ends a receiver still waiting in
// the handshake, which has no limit of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/block.h"
#include "screen/screen.h"
#include "serial/com.h"
#include "tests/fuzz/line_script.h"
#include "tests/fuzz/reference_rle.h"
#include "tests/fuzz/work_dir.h"
#include "tests/hostile/guarded_buffers.h"
#include "tests/support/fake_port.h"
#include "transfer/transfer.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t BREAK_AFTER_MS = 60000;
const std::string OLD_CONTENTS = "the older copy\n";

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_receive: %s\n", what);
        std::abort();
    }
}

bool receiving = false;  // SCREEN_RECEIVING seen: ACKs from now on are for blocks

struct Watch {
    const uint8_t* rx_block = nullptr;
    uint16_t acked = 0;
    bool eof_acked = false;
    std::vector<uint8_t> data;  // what the ACKed blocks carry
};
Watch watch;

void on_output(uint8_t byte) {
    if (byte != ACK || !receiving) return;
    require(!watch.eof_acked, "an ACK after the last block");
    BlockView view{};
    require(block_check(watch.rx_block, uint16_t(watch.acked + 1), &view) == BLOCK_GOOD,
            "ACK for a block with a bad length, check value or number");
    if (view.compressed) {
        ReferenceExpansion r = reference_expand(view.data, view.data_length, REGION_SIZE);
        require(view.data_length <= RLE_MAX_CODE && r.good,
                "ACK for a block whose code does not expand within the work area");
        watch.data.insert(watch.data.end(), r.written.begin(), r.written.end());
    } else {
        watch.data.insert(watch.data.end(), view.data, view.data + view.data_length);
    }
    watch.eof_acked = view.eof;
    ++watch.acked;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path& work_dir() { return fuzz_work_dir("receive"); }

}  // namespace

void screen(uint16_t event, TransferStatus*) {
    if (event == SCREEN_RECEIVING) receiving = true;
}

static bool staged_file_left() {
    for (const auto& entry : fs::directory_iterator(work_dir())) {
        if (entry.path().filename().string().find(".karven-partial.") != std::string::npos)
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    fs::create_directories(work_dir());
    const fs::path target = work_dir() / "IN.BIN";
    const fs::path older = work_dir() / "IN.OLD";
    std::ofstream(target, std::ios::binary) << OLD_CONTENTS;

    TransferBuffers buffers{};
    require(guarded_buffers_allocate(&buffers), "no memory");
    fake_port_reset(buffers.rx_ring);
    breaks_forget();
    transfer_status = TransferStatus{};
    receiving = false;
    watch = Watch{};
    watch.rx_block = buffers.rx_block;

    uint64_t last = LINE_START_MS;
    for (LineChunk& chunk : line_script_parse(input, size)) {
        last = chunk.at_ms;
        fake_input_at(chunk.at_ms, std::move(chunk.bytes));
    }
    fake_break_at(last + BREAK_AFTER_MS);
    fake_on_output(on_output);

    const ResultCode result = run_transfer(target.c_str(), 'R', 1, &buffers);

    static const bool trace = std::getenv("KARVEN_FUZZ_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr,
                     "fuzz_receive: result %u, %u blocks ACKed, %zu bytes, %lu virtual ms\n",
                     unsigned(result), unsigned(watch.acked), watch.data.size(),
                     static_cast<unsigned long>(fake_now_ms()));
    require(result == RESULT_OK || result == RESULT_FAILED, "a result other than 0 or 7");
    require(read_all(older) == OLD_CONTENTS, "the .OLD copy changed");
    if (result == RESULT_OK) {
        require(watch.eof_acked, "result 0 without an ACKed last block");
        const std::string got = read_all(target);
        require(got == std::string(watch.data.begin(), watch.data.end()),
                "the file differs from the data of the ACKed blocks");
        require(transfer_status.bytes == watch.data.size(), "the byte count is wrong");
    } else {
        require(!fs::exists(target), "a failed receive left its partial file");
    }
    require(!staged_file_left(), "the receive left its staged file");
    fake_on_output(nullptr);
    fs::remove_all(work_dir());
    return 0;
}
