#include "fileio/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "fileio/no_replace.h"

namespace {

constexpr char MARK[] = ".karven-partial.";
// Stale files of an earlier run under the same process id, at most.
constexpr unsigned ATTEMPTS = 100;

// The folder part with its slash; empty for a name in the working folder.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// A file system that cannot sync, or a read-only one, holds nothing to flush.
bool flushed(int result) { return result == 0 || errno == EINVAL || errno == EROFS; }

// A folder that may be written but not read cannot be opened to be flushed;
// the rename stands all the same.
bool folder_flushed(const std::string& path) {
    const std::string folder = folder_of(path);
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES;
    const bool ok = flushed(fsync(fd));
    close(fd);
    return ok;
}

}  // namespace

std::string staged_name(const std::string& path, unsigned long pid, unsigned attempt) {
    const std::string folder = folder_of(path);
    std::string tail = MARK;
    tail += std::to_string(pid);
    if (attempt > 1) {
        tail += '-';
        tail += std::to_string(attempt);
    }
    std::string name = path.substr(folder.size());
    const size_t room = NAME_MAX - 1 - tail.size();
    if (name.size() > room) name.resize(room);
    std::string staged = folder;
    staged += '.';
    staged += name;
    staged += tail;
    return staged;
}

int staged_create(const std::string& path, StagedFile* staged) {
    staged->path = path;
    staged->temp.clear();
    for (unsigned attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        std::string temp = staged_name(path, static_cast<unsigned long>(getpid()), attempt);
        const int fd =
            open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            staged->temp = temp;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int staged_commit(int* handle, StagedFile* staged) {
    const int fd = *handle;
    // Linux releases the descriptor even when close reports an error.
    *handle = -1;
    const bool synced = flushed(fdatasync(fd));
    if (close(fd) != 0 || !synced) return STAGED_FAILED;
    if (rename_no_replace(staged->temp.c_str(), staged->path.c_str()) != 0)
        return errno == EEXIST ? STAGED_TAKEN : STAGED_FAILED;
    staged->temp.clear();
    return folder_flushed(staged->path) ? 0 : STAGED_FAILED;
}
