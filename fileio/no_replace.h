// A rename that never replaces an existing file: moving a file aside must
// not destroy another that holds the new name.
#pragma once

// Renames from to to unless an entry named to exists. 0 on success; -1 with
// fs_last_error set otherwise (errno on POSIX; FS_EXISTS when to exists),
// and then both names are as they were. Uses the system's rename that never
// replaces (RENAME_NOREPLACE; MoveFileExW without MOVEFILE_REPLACE_EXISTING),
// or rename_by_link on a file system that does not know it.
int rename_no_replace(const char* from, const char* to);

// The same by a hard link to the new name and the removal of the old one; on
// a file system without hard links, a check for the new name and a plain
// rename (which another program could race).
int rename_by_link(const char* from, const char* to);
