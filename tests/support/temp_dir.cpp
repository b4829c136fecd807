/*
 * Gives each test a folder of its own, plus whole-file helpers. The constructor tries up to 100
 * random 12-hex-digit suffixes until create_directory makes a new folder. The destructor first
 * calls leave(), putting back any working directory that enter() replaced, then removes everything
 * under the folder and ignores errors. staged_files and received_size look in a receive's folder
 * for names holding ".karven-partial.", and received_size prefers a staged file over the finished
 * one.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

// create_directory makes the folder only where there was none, so a name
// another process took is never shared: the next one is tried.
TempDir::TempDir(const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 names(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        // The low 48 bits of each draw fill exactly 12 zero-padded hex digits, so a suffix is "-"
        // and 12 characters.
        std::snprintf(suffix, sizeof suffix, "-%012llx",
                      static_cast<unsigned long long>(names() & 0xFFFFFFFFFFFFull));
        const fs::path made = fs::temp_directory_path() / (prefix + suffix);
        std::error_code error;
        if (fs::create_directory(made, error)) {
            path_ = made.string();
            return;
        }
        // A false return with no error means the name exists and the next one is tried; an error
        // means nothing can be made there, so trying again would not help.
        if (error)
            throw std::runtime_error("create_directory " + made.string() + ": " + error.message());
    }
    throw std::runtime_error("no free name for a temporary folder " + prefix);
}

TempDir::~TempDir() {
    leave();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDir::folder(const std::string& name) const {
    const std::string made = *this / name;
    fs::create_directories(made);
    return made;
}

void TempDir::enter() {
    // Only the first enter() saves the old directory, so after two enters leave() still returns to
    // the one from before.
    if (left_.empty()) left_ = fs::current_path().string();
    fs::current_path(path_);
}

void TempDir::leave() {
    if (left_.empty()) return;
    std::error_code ignored;
    fs::current_path(left_, ignored);
    left_.clear();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_file_until(const std::string& path, const std::string& text) {
    std::string now;
    for (int look = 0; look < 400; ++look) {
        now = read_file(path);
        if (now.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return now;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

bool file_exists(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link whose target is missing still counts.
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

std::vector<std::string> staged_files(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code e;
    for (const auto& entry : fs::directory_iterator(folder, e)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".karven-partial.") != std::string::npos) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

long long received_size(const std::string& folder, const std::string& name) {
    std::error_code e;
    for (const std::string& staged : staged_files(folder)) {
        // rfind at 0 is a prefix test: name "A" matches ".A.karven-partial.7" but not
        // ".BA.karven-partial.7".
        if (staged.rfind("." + name + ".karven-partial.", 0) != 0) continue;
        const auto n = fs::file_size(folder + "/" + staged, e);
        if (!e) return (long long)n;
    }
    const auto n = fs::file_size(folder + "/" + name, e);
    return e ? -1 : (long long)n;
}
