// The file service: the programs' only access to the file system.
//
// Names are resolved without regard to case: each path component matches an
// existing entry exactly or, failing that, one spelled in another case; a
// name that matches nothing is used as given.
#pragma once

#include <cstdint>

enum FileOp : uint16_t {
    FILE_OPEN_READ = 1,  // name   -> 0 opened, 1 cannot be opened
    FILE_CREATE = 2,     // name   -> 0 created, 2 rename to .OLD failed, 3 create failed
    FILE_WRITE = 3,      // buffer, count -> bytes written, or -1
    FILE_CLOSE = 4,      //        -> 0, or -1
    FILE_DELETE = 5,     // name   -> 0, or -1
    FILE_READ = 6,       // buffer, count -> bytes read, 0 at end, or -1
    FILE_PUT_BACK = 7,   //        -> 0, or -1
};

using FileHandle = int;  // -1 after a failed open or create

constexpr int FILE_ERROR = -1;

// - FILE_OPEN_READ and FILE_CREATE raise the screen events of the file
//   service and point TransferStatus.file_name at copies of their own that
//   stay valid after the call; FILE_OPEN_READ sets TransferStatus.bytes to the
//   file's whole size, 4 GiB and more included. After a nonzero result no
//   file is open and the handle is -1.
// - FILE_CREATE moves an existing regular file (or a symbolic link to one, or
//   a dangling one: the link moves, not its target) aside to its .OLD name
//   (dos_old_name), in the same directory, and never replaces anything
//   there; a device or a pipe of that name is never moved and gives 2. Where
//   anything still stands at the name then, the result is 3. The file is
//   made new, with the permissions 0666 less the umask, under a staged name
//   of its own beside the name (staged_file.h), and takes the name only at
//   its FILE_CLOSE: until then a process killed outright never leaves a
//   part of the file under the name.
// - FILE_WRITE returns fewer than count only when the rest could not be
//   written (a full disk), and -1 when nothing could be. FILE_READ returns
//   fewer than count only at the end of the file, and -1 when a read fails,
//   even after part of the count was read.
// - FILE_CLOSE sets the handle to -1, so that a second close cannot reach a
//   descriptor opened since. A file open for writing is flushed to its disk
//   first; -1 when that or the close fails (the data may be lost). The file
//   of a FILE_CREATE then takes its name, never replacing anything, and the
//   folder is flushed too, so the name holds after a power cut; -1 when any
//   of that fails. When the name was taken meanwhile, the file stays whole
//   under its staged name (file_kept_as) beside what took it.
// - FILE_DELETE of the name given to FILE_CREATE removes that file wherever
//   it is: under its staged name until its close gave it the name (so a
//   receive that failed deletes before it closes, and the close never names
//   a partial file), else at the name. A file kept beside another that took
//   its name is removed by neither: -1.
// - FILE_PUT_BACK, after a FILE_CREATE whose file was removed again with
//   FILE_DELETE: the older copy that the create moved aside takes the
//   file's name again (never replacing anything). 0 when it did or when the
//   create moved nothing.
// - After a nonzero result of FILE_OPEN_READ or FILE_CREATE, and after a
//   FILE_WRITE, FILE_READ or FILE_CLOSE that failed, TransferStatus.file_error
//   says why, for a person: the name as the user typed it (file_name_typed)
//   and the system's reason ("report.txt: No such file or directory"); for an
//   older copy that cannot be moved aside, also what to do about it. It is
//   set before the screen event of the failure is raised.
// Any op that does not match the argument shape, or any unknown op, gives 7.
int file_io(uint16_t op, FileHandle* handle);
int file_io(uint16_t op, FileHandle* handle, const char* name);
int file_io(uint16_t op, FileHandle* handle, void* buffer, uint16_t count);

// The staged name of the file kept because its name was taken when its
// FILE_CLOSE gave it (that close gave -1); null in every other case.
const char* file_kept_as();

// The name as the user typed it, before it was upper-cased. Where a file of
// exactly that spelling exists, the names given to file_io that differ from
// it only in case resolve to it first; a name that matches no existing file
// is created with this spelling. Null forgets it.
void file_name_typed(const char* typed);
