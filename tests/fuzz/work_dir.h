// Where a fuzz target keeps the files of its runs: a folder of this
// process's own, made for each run and removed after it (libFuzzer may end
// the process without running exit handlers), inside KARVEN_FUZZ_WORKDIR
// when that is set, else in memory where there is a tmpfs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::filesystem::path& fuzz_work_dir(const char* target) {
    namespace fs = std::filesystem;
    static const fs::path dir = [target] {
        const char* given = std::getenv("KARVEN_FUZZ_WORKDIR");
        const fs::path base = given != nullptr         ? fs::path(given)
                              : fs::exists("/dev/shm") ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
        return base / ("karven-fuzz-" + std::string(target) + "-" + std::to_string(getpid()));
    }();
    return dir;
}
