// DOS-style file names on a case-sensitive file system.
//
// The programs upper-case the names they are given, so that a name means the
// same file whichever case it was typed in; these routines let such a name
// find the entry as it is spelled on disk. On a system that finds names in
// any case (Windows) they give the same results: the spelling on disk.
#pragma once

#include <string>

// The path that name stands for. Each component, from the left, becomes the
// existing entry of exactly that name or, when there is none, the entry whose
// name differs from it only in the case of the letters A to Z (the first in
// byte order when several do). From the first component that matches nothing
// (or whose directory cannot be read) on, the rest is kept as given, or as
// typed spells it when typed is given. "/", ".", ".." and empty components
// are kept. The result is as long as name.
//
// typed, when not null and the same as name but for case, is the spelling
// the user typed: where an entry of exactly that spelling exists, it wins
// over every other spelling of the component, and what matches nothing is
// created under it.
std::string dos_resolve(const char* name, const char* typed = nullptr);

// Whether a and b are the same name but for the case of the letters A to Z.
bool dos_same_name(const char* a, const char* b);

// The name an existing file is moved aside to, in the same directory: in the
// last component of the path, everything from its first "." on is replaced
// by ".OLD" (dots that begin the component belong to the name); a component
// without such a "." gets ".OLD" appended. README gives README.OLD, A.B.C
// gives A.OLD, FILE. gives FILE.OLD, V1.2/DATA gives V1.2/DATA.OLD,
// ./REPORT.TXT gives ./REPORT.OLD, .PROFILE gives .PROFILE.OLD.
std::string dos_old_name(const char* name);
