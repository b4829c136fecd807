// DOS file names on a case-sensitive file system.
//
// The programs upper-case the names they are given, as DOS did; these
// routines let such a name find the entry that a user spelled in any case.
#pragma once

#include <string>

// The path that name stands for. Each component, from the left, becomes the
// existing entry of exactly that name or, when there is none, the entry whose
// name differs from it only in the case of the letters A to Z (the first in
// byte order when several do). From the first component that matches nothing
// (or whose directory cannot be read) on, the rest is kept as given. "/",
// ".", ".." and empty components are kept. The result is as long as name.
std::string dos_resolve(const char* name);

// The name an existing file is moved aside to: everything from the first "."
// of the whole name on (a "." in a directory part counts too) is replaced by
// ".OLD"; a name without "." gets ".OLD" appended. README gives README.OLD,
// A.B.C gives A.OLD, FILE. gives FILE.OLD, DIR.X/FILE gives DIR.OLD.
std::string dos_old_name(const char* name);
