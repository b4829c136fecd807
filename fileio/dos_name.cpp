#include "fileio/dos_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool same_but_case(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return a[i] == '\0' && i == b.size();
}

bool entry_exists(const std::string& path) {
    struct stat st;
    return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The entry of dir whose name equals component but for case; empty when none.
std::string find_folded(const std::string& dir, const std::string& component) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return {};
    std::string best;
    while (const dirent* e = readdir(d)) {
        if (same_but_case(e->d_name, component) && (best.empty() || best > e->d_name)) {
            best = e->d_name;
        }
    }
    closedir(d);
    return best;
}

}  // namespace

bool dos_same_name(const char* a, const char* b) { return same_but_case(a, b); }

std::string dos_resolve(const char* name, const char* typed) {
    // The typed spelling counts only where it is the same name but for case.
    if (typed != nullptr && !same_but_case(typed, name)) typed = nullptr;
    std::string resolved;
    const char* rest = name;
    while (*rest != '\0') {
        const char* slash = std::strchr(rest, '/');
        size_t len = slash ? static_cast<size_t>(slash - rest) : std::strlen(rest);
        std::string component(rest, len);
        const std::string as_typed =
            typed != nullptr ? std::string(typed + (rest - name), len) : std::string();
        bool special = component.empty() || component == "." || component == "..";
        if (!special && !as_typed.empty() && entry_exists(resolved + as_typed)) {
            component = as_typed;
        } else if (!special && !entry_exists(resolved + component)) {
            if (errno != ENOENT) break;
            std::string match = find_folded(resolved, component);
            if (match.empty()) break;
            component = match;
        }
        resolved += component;
        rest += len;
        if (*rest == '/') {
            resolved += '/';
            ++rest;
        }
    }
    // A name that matches nothing yet is made as the user spelled it.
    return resolved + (typed != nullptr ? typed + (rest - name) : rest);
}

std::string dos_old_name(const char* name) {
    std::string old_name = name;
    const size_t slash = old_name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    // Leading dots belong to the name (.PROFILE), so two hidden files never
    // share one older copy.
    const size_t stem = old_name.find_first_not_of('.', base);
    const size_t dot = stem == std::string::npos ? std::string::npos : old_name.find('.', stem);
    if (dot != std::string::npos) old_name.erase(dot);
    return old_name + ".OLD";
}
