/*
 * Stages a file under a hidden name of its own beside its target, then moves it into place.
 * staged_create tries staged_name for attempts 1 upward until an exclusive create succeeds.
 * staged_commit flushes, closes, renames without replacing and flushes the folder. StagedFile
 * carries both names between the two calls.
 */
#include "fileio/staged_file.h"

#include "fileio/file_system.h"
#include "fileio/no_replace.h"

namespace {

constexpr char MARK[] = ".karven-partial.";
// Stale files of an earlier run under the same process id, at most.
constexpr unsigned ATTEMPTS = 100;

}  // namespace

std::string staged_name(const std::string& path, unsigned long pid, unsigned attempt) {
    const std::string folder = path.substr(0, fs_last_name(path));
    std::string tail = MARK;
    tail += std::to_string(pid);
    if (attempt > 1) {
        tail += '-';
        tail += std::to_string(attempt);
    }
    std::string name = path.substr(folder.size());
    // One byte is left for the leading dot: if FS_NAME_MAX were 255 and the tail 21 bytes, name
    // would keep at most 233 bytes, and the staged name would be 1 + 233 + 21 = 255 bytes.
    size_t room = FS_NAME_MAX - 1 - tail.size();
    // Cut between characters: a name cut inside one is no UTF-8, which
    // Windows would then read in the ANSI code page.
    if (name.size() > room) {
        while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
        name.resize(room);
    }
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
        std::string temp = staged_name(path, fs_process_id(), attempt);
        const int handle = fs_create_new(temp.c_str());
        if (handle >= 0) {
            staged->temp = temp;
            return handle;
        }
        // Only a name already taken is worth another attempt; any other error ends at once with
        // temp still empty.
        if (!fs_error_is(fs_last_error(), FS_EXISTS)) return -1;
    }
    return -1;
}

int staged_commit(int* handle, StagedFile* staged) {
    const int open = *handle;
    *handle = -1;
    // The flush result is kept but close still runs, so the handle is let go even when the data
    // did not reach the disk.
    const bool synced = fs_flush(open) == 0;
    if (fs_close(open) != 0 || !synced) return STAGED_FAILED;
    if (rename_no_replace(staged->temp.c_str(), staged->path.c_str()) != 0)
        return fs_error_is(fs_last_error(), FS_EXISTS) ? STAGED_TAKEN : STAGED_FAILED;
    staged->temp.clear();
    const std::string& path = staged->path;
    return fs_flush_folder(path.substr(0, fs_last_name(path))) == 0 ? 0 : STAGED_FAILED;
}
