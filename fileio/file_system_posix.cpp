/*
 * Serves the file system seam on Linux with plain POSIX calls, the handles being the descriptors
 * themselves. Each failing call leaves errno, which fs_last_error hands on as the system's reason
 * and fs_reason turns into strerror's words. fs_entry uses lstat and fs_entry_behind uses stat,
 * and both read the result through entry_of. Paths split only at '/'.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fileio/file_system.h"

// The seam's limits are the system's own, so a name that fits FS_PATH_MAX is never refused here
// for its length alone.
static_assert(FS_NAME_MAX == NAME_MAX && FS_PATH_MAX == PATH_MAX);

namespace {

// A file system that cannot sync, or a read-only one, holds nothing to flush.
int flushed(int result) { return result == 0 || errno == EINVAL || errno == EROFS ? 0 : -1; }

FsEntry entry_of(int result, const struct stat& st) {
    // Only ENOENT means nothing is there; any other failure, such as a denied search of a parent
    // folder, is unknown, and errno keeps its reason.
    if (result != 0) return errno == ENOENT ? FS_ENTRY_NONE : FS_ENTRY_UNKNOWN;
    if (S_ISLNK(st.st_mode)) return FS_ENTRY_LINK;
    if (S_ISDIR(st.st_mode)) return FS_ENTRY_FOLDER;
    return S_ISREG(st.st_mode) ? FS_ENTRY_FILE : FS_ENTRY_OTHER;
}

}  // namespace

// A directory opens for reading on Linux, but it is no file to send.
int fs_open_read(const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        // errno is set after the close, so the reason reported is "Is a directory" and not
        // whatever close left.
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int fs_create_new(const char* name) {
    // O_EXCL with O_NOFOLLOW makes a symbolic link at the name fail instead of being followed; the
    // umask trims the 0666.
    return open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
}

long fs_read(int handle, void* data, size_t count) {
    ssize_t n;
    do n = read(handle, data, count);
    while (n < 0 && errno == EINTR);
    return n;
}

long fs_write(int handle, const void* data, size_t count) {
    ssize_t n;
    do n = write(handle, data, count);
    while (n < 0 && errno == EINTR);
    return n;
}

int fs_flush(int handle) {
    // A handle that is no open file is found out by its close.
    const int flags = fcntl(handle, F_GETFL);
    // A bad descriptor also gives 0, so its EBADF comes from the close that follows.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return 0;
    return flushed(fdatasync(handle));
}

// Linux releases the descriptor even when close reports an error.
int fs_close(int handle) { return close(handle); }

uint64_t fs_size(const char* name, int handle) {
    struct stat st;
    // The size by name comes first; the open handle is asked only when the name cannot be stat'ed.
    if (stat(name, &st) != 0 && fstat(handle, &st) != 0) return 0;
    return st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
}

int fs_rename_no_replace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // These errors mean the kernel or file system lacks RENAME_NOREPLACE; EEXIST stays -1.
    return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ? FS_UNSUPPORTED : -1;
}

int fs_link(const char* from, const char* to) {
    if (link(from, to) == 0) return 0;
    return errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK ? FS_UNSUPPORTED : -1;
}

int fs_rename(const char* from, const char* to) { return std::rename(from, to); }

int fs_remove(const char* name) { return unlink(name); }

FsEntry fs_entry(const char* name) {
    struct stat st;
    const int result = lstat(name, &st);
    return entry_of(result, st);
}

FsEntry fs_entry_behind(const char* name) {
    struct stat st;
    const int result = stat(name, &st);
    return entry_of(result, st);
}

std::string fs_spelling(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? path.substr(fs_last_name(path)) : std::string();
}

bool fs_each_name(const std::string& folder, const std::function<void(const char*)>& each) {
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    // The names handed on include "." and "..".
    if (d == nullptr) return false;
    while (const dirent* e = readdir(d)) each(e->d_name);
    closedir(d);
    return true;
}

// A folder that may be written but not read cannot be opened to be flushed;
// the rename stands all the same.
int fs_flush_folder(const std::string& folder) {
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? 0 : -1;
    const int result = flushed(fsync(fd));
    // The fsync's errno is saved across the close so that it stays the reported reason.
    const int err = errno;
    close(fd);
    errno = err;
    return result;
}

size_t fs_last_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a/b" gives 2, and "b" gives 0.
    return slash == std::string::npos ? 0 : slash + 1;
}

bool fs_separator(char c) { return c == '/'; }

unsigned long fs_process_id() { return static_cast<unsigned long>(getpid()); }

int fs_last_error() { return errno; }

void fs_set_last_error(int error) { errno = error; }

int fs_error_of(FsCause cause) {
    switch (cause) {
    case FS_EXISTS: return EEXIST;
    case FS_MISSING: return ENOENT;
    case FS_IS_FOLDER: return EISDIR;
    case FS_TOO_LONG: return ENAMETOOLONG;
    }
    return EINVAL;
}

bool fs_error_is(int error, FsCause cause) { return error == fs_error_of(cause); }

std::string fs_reason(int error) { return std::strerror(error); }
