#include "fileio/file_io.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/status.h"
#include "fileio/dos_name.h"
#include "fileio/file_system.h"
#include "fileio/no_replace.h"
#include "fileio/staged_file.h"
#include "screen/screen.h"

namespace {

// TransferStatus.file_name points into these after the calls return, so they
// are never freed. A name longer than a path can be is shown cut short (it
// cannot be opened anyway).
constexpr size_t NAME_ROOM = FS_PATH_MAX + sizeof ".OLD";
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

// The spelling the user typed, which wins over other spellings on disk.
std::string typed_name;

std::string resolve(const char* name) {
    return dos_resolve(name, typed_name.empty() ? nullptr : typed_name.c_str());
}

// Where the created file is: written under its staged name, left there
// after a close that failed (to be removed), kept there because its name
// was taken meanwhile, or at its name (or gone).
enum Stage { STAGE_NONE, STAGE_OPEN, STAGE_LEFT, STAGE_KEPT };

// Why the last operation failed; TransferStatus.file_error points here.
char failure[2 * NAME_ROOM + 128];
// The name the open file was opened or created by, for the reasons of the
// reads and writes that follow.
std::string current_name;

// A person knows the file by the name they typed, not by its upper-cased
// form.
const char* as_typed(const char* name) {
    return !typed_name.empty() && dos_same_name(typed_name.c_str(), name) ? typed_name.c_str()
                                                                          : name;
}

void note_failure(const char* name, const std::string& reason) {
    std::snprintf(failure, sizeof failure, "%s: %s", as_typed(name), reason.c_str());
    transfer_status.file_error = failure;
}

// A call that failed without an error of the system's own (a write that
// took nothing) still gets a reason.
std::string reason(int err) { return err != 0 ? fs_reason(err) : "no data was taken"; }

// The receive file's name, resolved once by FILE_CREATE for everything that
// follows: the create, the move aside, the close that gives the file its
// name, the removal after a failure and the putting back of the older copy.
struct ReceiveName {
    std::string given;      // as file_io was given it
    std::string path;       // the spelling on disk
    std::string shown_old;  // its .OLD name as shown
    std::string old_path;   // the older copy's spelling on disk
    bool moved;             // whether the create moved an older copy there
    StagedFile staged;      // the file while it is written
    Stage stage;
    FileHandle handle;  // the staged file's, while open
} receive_name;

int open_read(FileHandle* handle, const char* name) {
    show_opening(name);
    current_name = name;
    std::string path = resolve(name);
    *handle = fs_open_read(path.c_str());
    // The staged file was closed behind our back and its number is reused.
    if (*handle >= 0 && *handle == receive_name.handle) receive_name.stage = STAGE_NONE;
    if (*handle < 0) {
        note_failure(name, reason(fs_last_error()));
        screen(SCREEN_CANT_OPEN);
        return RESULT_CANT_OPEN;
    }
    transfer_status.bytes = fs_size(path.c_str(), *handle);
    screen(SCREEN_OPEN_OKAY, &transfer_status);
    return 0;
}

// The .OLD name of the last component, in the directory the file was found
// in, spelled as it exists if it does.
ReceiveName receive_name_for(const char* name) {
    ReceiveName r{name, resolve(name), dos_old_name(name), {}, false, {}, STAGE_NONE, -1};
    const std::string dir = r.path.substr(0, fs_last_name(r.path));
    const size_t base = fs_last_name(r.shown_old);
    r.old_path = dos_resolve((dir + r.shown_old.substr(base)).c_str());
    return r;
}

// 0 when nothing stands at path; FS_EXISTS's error when something does, or
// the system's reason why that cannot be told.
int in_the_way(const std::string& path) {
    switch (fs_entry(path.c_str())) {
    case FS_ENTRY_NONE: return 0;
    case FS_ENTRY_UNKNOWN: return fs_last_error();
    default: return fs_error_of(FS_EXISTS);
    }
}

// What an entry at the name is, seen through a symbolic link; a link that
// leads nowhere is a file of its own (the link moves, never its target).
enum Entry { ENTRY_NONE, ENTRY_DIRECTORY, ENTRY_FILE, ENTRY_OTHER };

Entry entry_at(const std::string& path) {
    FsEntry entry = fs_entry(path.c_str());
    if (entry == FS_ENTRY_LINK) {
        entry = fs_entry_behind(path.c_str());
        if (entry == FS_ENTRY_NONE || entry == FS_ENTRY_UNKNOWN) return ENTRY_FILE;
    }
    switch (entry) {
    case FS_ENTRY_NONE:
    case FS_ENTRY_UNKNOWN: return ENTRY_NONE;
    case FS_ENTRY_FOLDER: return ENTRY_DIRECTORY;
    case FS_ENTRY_FILE: return ENTRY_FILE;
    default: return ENTRY_OTHER;
    }
}

// Why the older copy stays where it is, and what the user can do about it.
void note_not_moved(const ReceiveName& r, bool regular, int err) {
    std::string why;
    if (!regular)
        why = "not a regular file (a device or a pipe), which is never moved aside";
    else if (fs_error_is(err, FS_EXISTS))
        why = r.old_path + " already exists: move or delete it, then receive again";
    else
        why = "cannot be moved aside to " + r.old_path + ": " + reason(err);
    note_failure(r.given.c_str(), why.c_str());
}

// 0 moved aside or nothing there to move; 2 an existing entry stays. Only a
// file is moved: a device or a pipe is no older copy of a file and keeps its
// name for whoever uses it, and a directory falls through to the create,
// which fails on it.
int move_aside(FileHandle* handle, ReceiveName& r) {
    const Entry entry = entry_at(r.path);
    if (entry == ENTRY_NONE || entry == ENTRY_DIRECTORY) return 0;
    transfer_status.file_name = keep_name(old_name, r.shown_old.c_str());
    const bool too_long = r.shown_old.size() >= NAME_ROOM;
    if (entry != ENTRY_FILE || too_long ||
        rename_no_replace(r.path.c_str(), r.old_path.c_str()) != 0) {
        note_not_moved(r, entry == ENTRY_FILE,
                       too_long ? fs_error_of(FS_TOO_LONG) : fs_last_error());
        *handle = -1;
        screen(SCREEN_CANT_CREATE, &transfer_status);
        return RESULT_RENAME_FAILED;
    }
    r.moved = true;
    screen(SCREEN_RENAMING, &transfer_status);
    return 0;
}

int create(FileHandle* handle, const char* name) {
    show_opening(name);
    current_name = name;
    // Resolved once: a file received in place of an existing one keeps that
    // file's spelling.
    receive_name = receive_name_for(name);
    if (move_aside(handle, receive_name) != 0) return RESULT_RENAME_FAILED;
    // Whatever appeared at the name since the move aside is refused now, not
    // at the end of the transfer. The file itself is written under a staged
    // name and takes its own at FILE_CLOSE.
    int err = in_the_way(receive_name.path);
    *handle = err == 0 ? staged_create(receive_name.path, &receive_name.staged) : -1;
    if (*handle < 0) {
        if (err == 0) err = fs_last_error();
        // A directory at the name is more than an entry that exists.
        const bool folder =
            fs_error_is(err, FS_EXISTS) && entry_at(receive_name.path) == ENTRY_DIRECTORY;
        note_failure(name, reason(folder ? fs_error_of(FS_IS_FOLDER) : err));
        screen(SCREEN_CANT_CREATE);
        return RESULT_CANT_CREATE;
    }
    receive_name.stage = STAGE_OPEN;
    receive_name.handle = *handle;
    screen(SCREEN_OPEN_OKAY, nullptr);
    return 0;
}

// The received file takes its name only at its close, once it is whole.
int give_name(FileHandle* handle) {
    ReceiveName& r = receive_name;
    const int result = staged_commit(handle, &r.staged);
    if (result == STAGED_FAILED) note_failure(current_name.c_str(), reason(fs_last_error()));
    r.handle = -1;
    if (result == STAGED_TAKEN) {
        r.stage = STAGE_KEPT;
    } else {
        r.stage = r.staged.temp.empty() ? STAGE_NONE : STAGE_LEFT;
    }
    return result == 0 ? 0 : FILE_ERROR;
}

// The created file is gone (FILE_DELETE): the older copy takes its name
// again, never replacing anything.
int put_back() {
    if (!receive_name.moved) return 0;
    receive_name.moved = false;
    return rename_no_replace(receive_name.old_path.c_str(), receive_name.path.c_str()) == 0
               ? 0
               : FILE_ERROR;
}

// The file just created is removed where it is: under its staged name until
// it has its own. Kept because another took its name, it stays, and so does
// that other.
int remove_file(const char* name) {
    ReceiveName& r = receive_name;
    if (name != r.given) return fs_remove(resolve(name).c_str()) == 0 ? 0 : FILE_ERROR;
    if (r.stage == STAGE_KEPT) return FILE_ERROR;
    const bool staged = r.stage == STAGE_OPEN || r.stage == STAGE_LEFT;
    r.stage = STAGE_NONE;
    return fs_remove((staged ? r.staged.temp : r.path).c_str()) == 0 ? 0 : FILE_ERROR;
}

// *err is why fewer than count bytes were written, 0 when the file took no
// more without saying why.
int write_all(int handle, const uint8_t* data, uint16_t count, int* err) {
    *err = 0;
    size_t done = 0;
    while (done < count) {
        const long n = fs_write(handle, data + done, count - done);
        if (n < 0) *err = fs_last_error();
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == 0 && count > 0) return FILE_ERROR;
    return static_cast<int>(done);
}

// Fewer bytes than asked only at the end of the file, even from a pipe.
int read_all(int handle, uint8_t* data, uint16_t count, int* err) {
    size_t done = 0;
    while (done < count) {
        const long n = fs_read(handle, data + done, count - done);
        // A failed read is never the end of the file, whatever came before.
        if (n < 0) {
            *err = fs_last_error();
            return FILE_ERROR;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int close_file(FileHandle* handle) {
    if (receive_name.stage == STAGE_OPEN && *handle == receive_name.handle)
        return give_name(handle);
    const int open = *handle;
    // The handle is released even when the close reports an error; a second
    // close must not reach a file opened since. A file written to is flushed
    // to its disk first: a full or remote file system may report a lost
    // write only there.
    *handle = -1;
    const bool flushed = fs_flush(open) == 0;
    const int flush_error = fs_last_error();
    if (fs_close(open) == 0 && flushed) return 0;
    note_failure(current_name.c_str(), reason(flushed ? fs_last_error() : flush_error));
    return FILE_ERROR;
}

// The reads and writes say why they came up short.
int noted(int result, uint16_t count, bool writing, int err) {
    if (result < 0 || (writing && result != count)) note_failure(current_name.c_str(), reason(err));
    return result;
}

}  // namespace

int file_io(uint16_t op, FileHandle* handle) {
    if (handle == nullptr) return RESULT_FAILED;
    if (op == FILE_CLOSE) return close_file(handle);
    if (op == FILE_PUT_BACK) return put_back();
    return RESULT_FAILED;
}

const char* file_kept_as() {
    return receive_name.stage == STAGE_KEPT ? receive_name.staged.temp.c_str() : nullptr;
}

void file_name_typed(const char* typed) { typed_name = typed != nullptr ? typed : ""; }

int file_io(uint16_t op, FileHandle* handle, const char* name) {
    if (handle == nullptr || name == nullptr) return RESULT_FAILED;
    switch (op) {
    case FILE_OPEN_READ: return open_read(handle, name);
    case FILE_CREATE: return create(handle, name);
    case FILE_DELETE: return remove_file(name);
    default: return RESULT_FAILED;
    }
}

int file_io(uint16_t op, FileHandle* handle, void* buffer, uint16_t count) {
    if (handle == nullptr || (buffer == nullptr && count > 0)) return RESULT_FAILED;
    int err = 0;
    switch (op) {
    case FILE_WRITE: {
        const int written = write_all(*handle, static_cast<uint8_t*>(buffer), count, &err);
        return noted(written, count, true, err);
    }
    case FILE_READ: {
        const int got = read_all(*handle, static_cast<uint8_t*>(buffer), count, &err);
        return noted(got, count, false, err);
    }
    default: return RESULT_FAILED;
    }
}
