#include "fileio/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "fileio/dos_name.h"
#include "fileio/no_replace.h"
#include "screen/screen.h"
#include "transfer/status.h"

namespace {

// TransferStatus.file_name points into these after the calls return, so they
// are never freed. A name longer than a path can be is shown cut short (it
// cannot be opened anyway).
constexpr size_t NAME_ROOM = PATH_MAX + sizeof ".OLD";
char opened_name[NAME_ROOM];
char old_name[NAME_ROOM];

const char* keep_name(char* room, const char* name) {
    std::strncpy(room, name, NAME_ROOM - 1);
    room[NAME_ROOM - 1] = '\0';
    return room;
}

void show_opening(const char* name) {
    transfer_status.file_name = keep_name(opened_name, name);
    screen(SCREEN_OPENING_FILE, &transfer_status);
}

// A directory opens for reading on Linux but never did on DOS.
int open_for_read(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

uint32_t size_by_name(const std::string& path, int fd) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && fstat(fd, &st) != 0) return 0;
    if (st.st_size < 0) return 0;
    return st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
}

int open_read(FileHandle* handle, const char* name) {
    show_opening(name);
    std::string path = dos_resolve(name);
    *handle = open_for_read(path);
    if (*handle < 0) {
        screen(SCREEN_CANT_OPEN);
        return 1;
    }
    transfer_status.bytes = size_by_name(path, *handle);
    screen(SCREEN_OPEN_OKAY, &transfer_status);
    return 0;
}

// 0 moved aside or nothing there to move; 2 an existing entry stays. Only a
// regular file is moved: a device or a pipe is never renamed (DOS could not
// rename its devices either), and a directory falls through to the create,
// which fails on it.
int move_aside(FileHandle* handle, const char* name, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    if (S_ISREG(st.st_mode)) {
        *handle = open_for_read(path);
        if (*handle < 0) return 0;
        close(*handle);
    }
    std::string new_name = dos_old_name(name);
    transfer_status.file_name = keep_name(old_name, new_name.c_str());
    if (!S_ISREG(st.st_mode) || new_name.size() >= NAME_ROOM ||
        rename_no_replace(path.c_str(), dos_resolve(new_name.c_str()).c_str()) != 0) {
        *handle = -1;
        screen(SCREEN_CANT_CREATE, &transfer_status);
        return 2;
    }
    screen(SCREEN_RENAMING, &transfer_status);
    return 0;
}

int create(FileHandle* handle, const char* name) {
    show_opening(name);
    // Resolved once: a file received in place of an existing one keeps that
    // file's spelling.
    std::string path = dos_resolve(name);
    if (move_aside(handle, name, path) != 0) return 2;
    *handle = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (*handle < 0) {
        screen(SCREEN_CANT_CREATE);
        return 3;
    }
    screen(SCREEN_OPEN_OKAY, nullptr);
    return 0;
}

int write_all(int fd, const uint8_t* data, uint16_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == 0 && count > 0) return FILE_ERROR;
    return static_cast<int>(done);
}

// Fewer bytes than asked only at the end of the file, even from a pipe.
int read_all(int fd, uint8_t* data, uint16_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && done == 0) return FILE_ERROR;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int close_file(FileHandle* handle) {
    int fd = *handle;
    // Linux releases the descriptor even when close reports an error; a
    // second close must not reach a descriptor opened since.
    *handle = -1;
    return close(fd) == 0 ? 0 : FILE_ERROR;
}

}  // namespace

int file_io(uint16_t op, FileHandle* handle) {
    if (op != FILE_CLOSE || handle == nullptr) return 7;
    return close_file(handle);
}

int file_io(uint16_t op, FileHandle* handle, const char* name) {
    if (handle == nullptr || name == nullptr) return 7;
    switch (op) {
    case FILE_OPEN_READ:
        return open_read(handle, name);
    case FILE_CREATE:
        return create(handle, name);
    case FILE_DELETE:
        return unlink(dos_resolve(name).c_str()) == 0 ? 0 : FILE_ERROR;
    default:
        return 7;
    }
}

int file_io(uint16_t op, FileHandle* handle, void* buffer, uint16_t count) {
    if (handle == nullptr || (buffer == nullptr && count > 0)) return 7;
    switch (op) {
    case FILE_WRITE:
        return write_all(*handle, static_cast<uint8_t*>(buffer), count);
    case FILE_READ:
        return read_all(*handle, static_cast<uint8_t*>(buffer), count);
    default:
        return 7;
    }
}
