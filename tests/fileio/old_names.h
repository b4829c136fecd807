// The .OLD naming rule as a table, checked on the names alone
// (dos_old_name) and on real files moved aside by the file service.
#pragma once

#include <string>

struct OldNameCase {
    const char* name;
    const char* old_name;
};

// In the last part of the path everything from its first dot on becomes
// ".OLD"; dots that begin the name belong to it.
inline const OldNameCase OLD_NAMES[] = {
    {"README", "README.OLD"},
    {"A.B.C", "A.OLD"},
    {"FILE.", "FILE.OLD"},
    {"FILE.TXT", "FILE.OLD"},
    {"DIR.X/FILE", "DIR.X/FILE.OLD"},
    {"KARVEN.$$$", "KARVEN.OLD"},
    {"/TMP/IN/DATA.BIN", "/TMP/IN/DATA.OLD"},
    {"./REPORT.TXT", "./REPORT.OLD"},
    {"../V1.2/DATA", "../V1.2/DATA.OLD"},
    {"V1.2/DATA", "V1.2/DATA.OLD"},
    {"V1.2/A.B.C", "V1.2/A.OLD"},
    {"V1.2/../V1.2/SUB.D/REPORT.TXT", "V1.2/../V1.2/SUB.D/REPORT.OLD"},
    {".PROFILE", ".PROFILE.OLD"},
    {".BASHRC", ".BASHRC.OLD"},
    {"..HIDDEN.TXT", "..HIDDEN.OLD"},
    {"DIR/.PROFILE.BAK", "DIR/.PROFILE.OLD"},
    {"", ".OLD"},
};

// Whether the name is a file that a test can make in its own folder (not
// empty, not absolute, not above the folder).
inline bool inside_the_folder(const std::string& name) {
    return !name.empty() && name[0] != '/' && name.rfind("../", 0) != 0;
}
