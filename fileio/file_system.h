// The file system as the file service uses it: every call the service makes
// to the system for files and folders. file_system_posix.cpp and
// file_system_windows.cpp each keep this contract; the build links one.
//
// Names are bytes as the user gave them. On Windows they are UTF-8 when
// they are valid UTF-8 and the ANSI code page otherwise, and "\" separates
// folders as well as "/". Handles are small numbers, never negative; -1
// stands for none. A call that fails leaves the system's reason for
// fs_last_error until the next call of this seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The longest name of one entry, and of a whole path, in bytes.
constexpr size_t FS_NAME_MAX = 255;
constexpr size_t FS_PATH_MAX = 4096;

// The result of fs_rename_no_replace and fs_link where this file system
// cannot do that at all (as opposed to -1: it could, but failed).
constexpr int FS_UNSUPPORTED = -2;

// Opens an existing file for reading; its handle, or -1. A folder is refused
// ("Is a directory"); so is anything but a disk file on a system whose
// devices have a name in every folder (NUL, CON, COM1, NUL.TXT).
int fs_open_read(const char* name);

// Makes a new, empty file open for reading and writing, with the
// permissions 0666 less the umask where the system has them: exclusively,
// never through a symbolic link, never over anything that stands at the
// name (FS_EXISTS then); only a disk file. Its handle, or -1.
int fs_create_new(const char* name);

// One read or write of at most count bytes (interrupted calls repeated):
// how many were moved, 0 at the end of the file, or -1.
long fs_read(int handle, void* data, size_t count);
long fs_write(int handle, const void* data, size_t count);

// The data written to handle goes to its disk. 0 also where there is
// nothing to flush: a handle open only for reading, a file system that
// cannot flush or is read-only.
int fs_flush(int handle);

// Closes handle; it is released even when the result is -1.
int fs_close(int handle);

// The size of the file at name, else of the open file handle; 0 when
// neither can be told.
uint64_t fs_size(const char* name, int handle);

// Renames from to to only while nothing stands at to: 0; -1 (FS_EXISTS when
// something does), and then both names are as they were; FS_UNSUPPORTED.
int fs_rename_no_replace(const char* from, const char* to);

// A second name to for the file from (a hard link): 0, -1 (FS_EXISTS when
// something stands at to), or FS_UNSUPPORTED.
int fs_link(const char* from, const char* to);

// A plain rename, which on some systems replaces what stands at to.
int fs_rename(const char* from, const char* to);

// Removes the entry name (a file or a link, never a folder): 0 or -1. An
// open file goes with the name; its data stays readable through its handle
// until it is closed.
int fs_remove(const char* name);

enum FsEntry {
    FS_ENTRY_UNKNOWN,  // cannot be told (fs_last_error says why)
    FS_ENTRY_NONE,
    FS_ENTRY_FILE,
    FS_ENTRY_FOLDER,
    FS_ENTRY_LINK,   // a symbolic link, whatever it leads to
    FS_ENTRY_OTHER,  // a device, a pipe, a socket
};

// What stands at name itself: a symbolic link there is FS_ENTRY_LINK. A
// name that stands for a device in every folder (NUL, COM1) is no entry of
// the folder, and nothing is made or moved there: FS_ENTRY_UNKNOWN, for the
// reason "not a disk file (a device)".
FsEntry fs_entry(const char* name);
// What stands at name seen through symbolic links (never FS_ENTRY_LINK); a
// link that leads nowhere is FS_ENTRY_NONE.
FsEntry fs_entry_behind(const char* name);

// The last component of path as its folder spells it (a system that finds
// names without regard to case finds it in any spelling); "" when nothing
// stands at path.
std::string fs_spelling(const std::string& path);

// Calls each with the name of every entry in folder ("" for the working
// one), in no particular order. false when the folder cannot be read.
bool fs_each_name(const std::string& folder, const std::function<void(const char*)>& each);

// The folder (with its separator; "" for the working one) to its disk, so
// that a rename in it holds after a power cut. 0 also where the system
// keeps names on its disk by itself, and for a folder that may be written
// but not read.
int fs_flush_folder(const std::string& folder);

// Where the last component of path begins: after its last separator.
size_t fs_last_name(const std::string& path);
// Whether c separates the components of a path.
bool fs_separator(char c);

unsigned long fs_process_id();

// The causes the file service tells apart; every other failure is known
// only by its reason.
enum FsCause {
    FS_EXISTS,     // "File exists"
    FS_MISSING,    // "No such file or directory"
    FS_IS_FOLDER,  // "Is a directory"
    FS_TOO_LONG,   // "File name too long"
};

// The last failure of a call of this seam, as the system's own number (0
// is never a failure).
int fs_last_error();
void fs_set_last_error(int error);
// The system's number for cause, and whether error is that cause.
int fs_error_of(FsCause cause);
bool fs_error_is(int error, FsCause cause);
// The reason for a person, in English: "No such file or directory".
std::string fs_reason(int error);
