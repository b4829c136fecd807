#include "fileio/dos_name.h"

#include <cstring>

#include "fileio/file_system.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool same_but_case(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return a[i] == '\0' && i == b.size();
}

// Whether an entry is spelled exactly as the last component of path.
bool spelled_so(const std::string& path) {
    return fs_spelling(path) == path.substr(fs_last_name(path));
}

// The entry of dir whose name equals component but for case; empty when none.
std::string find_folded(const std::string& dir, const std::string& component) {
    std::string best;
    fs_each_name(dir, [&](const char* name) {
        if (same_but_case(name, component) && (best.empty() || best > name)) best = name;
    });
    return best;
}

// The length of the component that begins at name.
size_t component_length(const char* name) {
    size_t len = 0;
    while (name[len] != '\0' && !fs_separator(name[len])) ++len;
    return len;
}

}  // namespace

bool dos_same_name(const char* a, const char* b) { return same_but_case(a, b); }

std::string dos_resolve(const char* name, const char* typed) {
    // The typed spelling counts only where it is the same name but for case.
    if (typed != nullptr && !same_but_case(typed, name)) typed = nullptr;
    std::string resolved;
    const char* rest = name;
    while (*rest != '\0') {
        const size_t len = component_length(rest);
        std::string component(rest, len);
        const std::string as_typed =
            typed != nullptr ? std::string(typed + (rest - name), len) : std::string();
        bool special = component.empty() || component == "." || component == "..";
        if (!special && !as_typed.empty() && spelled_so(resolved + as_typed)) {
            component = as_typed;
        } else if (!special) {
            const FsEntry entry = fs_entry((resolved + component).c_str());
            // A folder that cannot be searched ends the lookup.
            if (entry == FS_ENTRY_UNKNOWN) break;
            // A system that ignores case finds the entry in any spelling.
            const std::string match = entry == FS_ENTRY_NONE ? find_folded(resolved, component)
                                                             : fs_spelling(resolved + component);
            if (match.empty()) break;
            component = match;
        }
        resolved += component;
        rest += len;
        if (*rest != '\0') resolved += *rest++;
    }
    // A name that matches nothing yet is made as the user spelled it.
    return resolved + (typed != nullptr ? typed + (rest - name) : rest);
}

std::string dos_old_name(const char* name) {
    std::string old_name = name;
    const size_t base = fs_last_name(old_name);
    // Leading dots belong to the name (.PROFILE), so two hidden files never
    // share one older copy.
    const size_t stem = old_name.find_first_not_of('.', base);
    const size_t dot = stem == std::string::npos ? std::string::npos : old_name.find('.', stem);
    if (dot != std::string::npos) old_name.erase(dot);
    return old_name + ".OLD";
}
