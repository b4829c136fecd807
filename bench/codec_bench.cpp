// Throughput of compress, expand and block_crc on full 8,192-byte blocks of
// three kinds of data: noise (which does not shrink), zeros (one run) and
// text. Bytes per second count the block's data bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "codec/rle.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t BLOCK = 8192;

enum Kind { RANDOM, ZERO, TEXT };

const char* const KIND_NAMES[] = {"random", "zero", "text"};

Bytes block_of(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    state.SetLabel(KIND_NAMES[kind]);
    Bytes data(BLOCK, 0);
    if (kind == RANDOM) {
        std::mt19937 rng(1);
        for (uint8_t& b : data) b = uint8_t(rng());
    } else if (kind == TEXT) {
        // A column report, the kind of text file whose blank padding the
        // codec shrinks; prose alone rarely gains.
        static const char prose[] =
            "Item        Description                      Qty      Price\r\n"
            "----------  ------------------------------  ----  ---------\r\n"
            "A-1001      Serial cable, null modem           2      12.50\r\n"
            "A-1002      Gender changer DB9                10       3.75\r\n"
            "B-2310      UART 16550, socketed               1       8.00\r\n"
            "\r\n";
        for (size_t i = 0; i < BLOCK; ++i) data[i] = uint8_t(prose[i % (sizeof prose - 1)]);
    }
    return data;
}

// A code that expands to the block: compress's own when it gains, else the
// data read as literals (with RLE_SENTINEL taken out, so it is one).
Bytes code_of(const Bytes& data) {
    Bytes code(data.size() + 4);
    const uint16_t length = compress(uint16_t(data.size()), data.data(), code.data());
    if (length != RLE_NO_GAIN) {
        code.resize(length);
        return code;
    }
    code = data;
    for (uint8_t& b : code) b = b == RLE_SENTINEL ? uint8_t(RLE_SENTINEL - 1) : b;
    return code;
}

void bm_compress(benchmark::State& state) {
    const Bytes data = block_of(state);
    Bytes dst(BLOCK + 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(compress(uint16_t(BLOCK), data.data(), dst.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BLOCK));
    const uint16_t code = compress(uint16_t(BLOCK), data.data(), dst.data());
    state.SetLabel(std::string(KIND_NAMES[state.range(0)]) +
                   (code == RLE_NO_GAIN ? ", no gain" : ", code " + std::to_string(code)));
}

void bm_expand(benchmark::State& state) {
    const Bytes code = code_of(block_of(state));
    Bytes dst(9216);
    uint16_t written = 0;
    for (auto _ : state) {
        written = expand(uint16_t(code.size()), code.data(), dst.data(), dst.size());
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    if (written != BLOCK) state.SkipWithError("the code does not expand to a block");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BLOCK));
    state.SetLabel(std::string(KIND_NAMES[state.range(0)]) + ", code " +
                   std::to_string(code.size()));
}

void bm_block_crc(benchmark::State& state) {
    Bytes block = block_of(state);
    block.resize(BLOCK + 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block_crc(CRC_COMPUTE, uint16_t(block.size()), block.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BLOCK));
}

void kinds(benchmark::internal::Benchmark* b) {
    b->ArgName("data")->Arg(RANDOM)->Arg(ZERO)->Arg(TEXT);
}

}  // namespace

BENCHMARK(bm_compress)->Apply(kinds);
BENCHMARK(bm_expand)->Apply(kinds);
BENCHMARK(bm_block_crc)->Apply(kinds);

BENCHMARK_MAIN();
