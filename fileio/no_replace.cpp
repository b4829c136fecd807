/*
 * Renames without replacing: the system's own call first, then on FS_UNSUPPORTED a hard link and
 * removal of the old name, or a check and a plain rename.
 */
#include "fileio/no_replace.h"

#include "fileio/file_system.h"

int rename_no_replace(const char* from, const char* to) {
    const int result = fs_rename_no_replace(from, to);
    return result == FS_UNSUPPORTED ? rename_by_link(from, to) : result;
}

int rename_by_link(const char* from, const char* to) {
    const int linked = fs_link(from, to);
    if (linked == 0) {
        if (fs_remove(from) == 0) return 0;
        // Kept across the undo so the caller sees why removing from failed.
        const int saved = fs_last_error();
        fs_remove(to);
        fs_set_last_error(saved);
        return -1;
    }
    if (linked != FS_UNSUPPORTED) return -1;
    const FsEntry entry = fs_entry(to);
    if (entry == FS_ENTRY_UNKNOWN) return -1;
    if (entry != FS_ENTRY_NONE) {
        fs_set_last_error(fs_error_of(FS_EXISTS));
        return -1;
    }
    return fs_rename(from, to);
}
