// A received file is written under a name of its own beside the name it is
// for, and takes that name only once it is whole and on its disk: a receiver
// killed outright (SIGKILL, the OOM killer, a crash, a power cut) never
// leaves a truncated file that looks like a whole one under the user's name.
//
// The name in the meantime is ".NAME.karven-partial.PID" in the same folder
// (NAME the last component of the path), so that a user who finds one after
// a crash sees what it is and whose it was; when a stale one of that name
// is in the way (the process id came round again), "-2", "-3", ... follow.
// NAME is cut short where the whole would be longer than a name may be,
// between two characters of UTF-8.
//
// Each system brings its own exclusive create, data flush and rename that
// never replaces (file_system.h).
#pragma once

#include <string>

struct StagedFile {
    std::string path;  // the name the file is for
    std::string temp;  // where it is written meanwhile; empty when none was made
};

// staged_commit's results besides 0.
constexpr int STAGED_FAILED = -1;  // the data may be lost; the file stays where it is
constexpr int STAGED_TAKEN = -2;   // an entry appeared at path: the file stays, whole, at temp

// The name the file for path is written under, for process pid and the
// attempt-th try (1 for the first).
std::string staged_name(const std::string& path, unsigned long pid, unsigned attempt);

// Makes a new, empty file beside path under a staged name of its own:
// exclusively, never through a symbolic link, never over anything that
// exists, with the permissions 0666 less the umask. Returns its handle, or
// -1 when no file could be made (staged->temp is then empty).
int staged_create(const std::string& path, StagedFile* staged);

// Gives the file its name: its data to the disk, the handle closed, the
// rename to path that never replaces anything, then the folder to the disk
// so the new name survives a power cut. The handle is closed and set to -1
// whatever happens, and temp is emptied once the file has left it. 0 when
// the file is at path and on the disk; STAGED_TAKEN when something stands at
// path (both stay as they are); STAGED_FAILED otherwise: still at temp when
// the data or the rename failed, at path when only the folder could not be
// written.
int staged_commit(int* handle, StagedFile* staged);
