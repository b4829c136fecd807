// Folders and files for tests: a fresh folder of one's own that goes away
// with everything in it, and whole-file reads and writes.
#pragma once

#include <string>
#include <vector>

// A new, empty folder "<system temporary folder>/<prefix>-XXXXXX", removed
// with everything in it when the object goes. Throws std::runtime_error
// when the folder cannot be made, so that a test never goes on in a folder
// it does not own.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "karven-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Makes the folder path() + "/" + name (and any missing on the way), and
    // returns its path.
    std::string folder(const std::string& name) const;

    // Makes the folder the working directory until the object goes (or
    // leave() is called); the one before is then restored.
    void enter();
    void leave();

private:
    std::string path_;
    std::string left_;  // working directory before enter(); empty when not entered
};

std::string read_file(const std::string& path);  // "" when it cannot be read
// Reads the file until it holds text (what a running program writes there,
// its standard error say), at most 400 looks 50 ms apart; what it held last.
std::string read_file_until(const std::string& path, const std::string& text);
void write_file(const std::string& path, const std::string& data);
// Whether anything has this name: a file, a folder, a device, also a
// symbolic link whose target is missing.
bool file_exists(const std::string& path);

// The files in folder that a receive writes before they take their names
// (".NAME.karven-partial.PID"), sorted.
std::vector<std::string> staged_files(const std::string& folder);
// How much of name a receive in folder has written so far: the size of its
// staged file or, once it has its name, of the file; -1 when neither is there.
long long received_size(const std::string& folder, const std::string& name);
