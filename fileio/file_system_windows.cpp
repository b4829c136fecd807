// The file system on Windows. Names become UTF-16 here and every call is a
// wide one, so a name outside the ANSI code page still reaches its file.
// Handles are slots of a table of this file's own: the file service's
// handle stays a small number, and a stale one never reaches a HANDLE.
#include <windows.h>

#include <mutex>
#include <vector>

#include "fileio/file_system.h"

namespace {

// Failures found without a failing call, in the range Windows leaves to
// programs (bit 29), so they never mean one of its own.
constexpr DWORD ERROR_OWN_IS_FOLDER = 0x20000001;
constexpr DWORD ERROR_OWN_NOT_DISK = 0x20000002;

int failed(DWORD error) {
    SetLastError(error);
    return -1;
}

std::wstring wide_in(UINT page, DWORD flags, const char* name) {
    const int n = MultiByteToWideChar(page, flags, name, -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(page, flags, name, -1, w.data(), n);
    w.resize(static_cast<size_t>(n) - 1);
    return w;
}

// A name typed at a console that is not set to UTF-8 arrives in the ANSI
// code page; bytes that are not valid UTF-8 are taken to be that.
std::wstring wide(const char* name) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    return n > 0 ? wide_in(CP_UTF8, MB_ERR_INVALID_CHARS, name) : wide_in(CP_ACP, 0, name);
}

std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n) - 1);
    return s;
}

// NUL, CON, COM1, NUL.TXT and their like name a device in every folder;
// Windows spells their full path \\.\NAME. Found by the name, a device is
// never opened: opening a serial port alone raises its modem lines.
bool is_device(const std::wstring& name) {
    if (name.rfind(L"\\\\", 0) == 0) return false;
    wchar_t full[16];
    const DWORD n = GetFullPathNameW(name.c_str(), 16, full, nullptr);
    return n > 0 && n < 16 && std::wstring(full).rfind(L"\\\\.\\", 0) == 0;
}

std::mutex table_lock;
std::vector<HANDLE> table;  // by handle; null where free

// Only a disk file is taken: a pipe or a device is closed again.
int adopt(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return failed(ERROR_OWN_NOT_DISK);
    }
    const std::lock_guard<std::mutex> hold(table_lock);
    for (size_t slot = 0; slot < table.size(); ++slot) {
        if (table[slot] == nullptr) {
            table[slot] = h;
            return static_cast<int>(slot);
        }
    }
    table.push_back(h);
    return static_cast<int>(table.size() - 1);
}

HANDLE handle_of(int handle, bool release = false) {
    const std::lock_guard<std::mutex> hold(table_lock);
    if (handle < 0 || static_cast<size_t>(handle) >= table.size() || table[handle] == nullptr)
        return INVALID_HANDLE_VALUE;
    const HANDLE h = table[handle];
    if (release) table[handle] = nullptr;
    return h;
}

bool missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Symbolic links and junctions lead elsewhere; other reparse points (a
// deduplicated or cloud file) are files and folders like any other.
bool is_link(const std::wstring& name) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(name.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

FsEntry entry_of(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FS_ENTRY_FOLDER : FS_ENTRY_FILE;
}

FsEntry unknown(DWORD error) {
    SetLastError(error);
    return FS_ENTRY_UNKNOWN;
}

FsEntry not_there() { return missing(GetLastError()) ? FS_ENTRY_NONE : FS_ENTRY_UNKNOWN; }

// The words a person on Linux reads for the same cause.
const char* common_reason(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return "No such file or directory";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "File exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
    case ERROR_WRITE_PROTECT: return "Read-only file system";
    case ERROR_FILE_TOO_LARGE: return "File too large";
    case ERROR_OWN_IS_FOLDER: return "Is a directory";
    case ERROR_OWN_NOT_DISK: return "not a disk file (a device)";
    default: return nullptr;
    }
}

// The system's own words in English where it has them, else in its own
// language, without the line end and the full stop.
std::string system_reason(DWORD error) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t text[512];
    DWORD n = FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             text, 512, nullptr);
    if (n == 0) n = FormatMessageW(flags, nullptr, error, 0, text, 512, nullptr);
    if (n == 0) return "Windows error " + std::to_string(error);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' ||
                     text[n - 1] == L'.'))
        --n;
    text[n] = L'\0';
    return narrow(text);
}

}  // namespace

int fs_open_read(const char* name) {
    const std::wstring w = wide(name);
    if (is_device(w)) return failed(ERROR_OWN_NOT_DISK);
    const HANDLE h =
        CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return adopt(h);
    // A folder cannot be opened as a file, and Windows calls that a denied
    // access.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(w.c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return failed(folder ? ERROR_OWN_IS_FOLDER : error);
}

// Shared for deletion: a receive that fails removes its file before it
// closes it.
int fs_create_new(const char* name) {
    const std::wstring w = wide(name);
    if (is_device(w)) return failed(ERROR_OWN_NOT_DISK);
    const HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : adopt(h);
}

long fs_read(int handle, void* data, size_t count) {
    const HANDLE h = handle_of(handle);
    if (h == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE);
    DWORD got = 0;
    const DWORD ask = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    if (ReadFile(h, data, ask, &got, nullptr)) return static_cast<long>(got);
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

long fs_write(int handle, const void* data, size_t count) {
    const HANDLE h = handle_of(handle);
    if (h == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE);
    DWORD put = 0;
    const DWORD ask = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    if (WriteFile(h, data, ask, &put, nullptr)) return static_cast<long>(put);
    return put > 0 ? static_cast<long>(put) : -1;
}

// FlushFileBuffers refuses a handle open only for reading; a handle that
// is no open file is found out by its close.
int fs_flush(int handle) {
    const HANDLE h = handle_of(handle);
    if (h == INVALID_HANDLE_VALUE || FlushFileBuffers(h)) return 0;
    const DWORD error = GetLastError();
    const bool nothing = error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
                         error == ERROR_WRITE_PROTECT;
    return nothing ? 0 : -1;
}

int fs_close(int handle) {
    const HANDLE h = handle_of(handle, true);
    if (h == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE);
    return CloseHandle(h) ? 0 : -1;
}

uint64_t fs_size(const char* name, int handle) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(wide(name).c_str(), GetFileExInfoStandard, &data))
        return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    LARGE_INTEGER size;
    const HANDLE h = handle_of(handle);
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size) || size.QuadPart < 0) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

// Without MOVEFILE_REPLACE_EXISTING the move never replaces anything.
int fs_rename_no_replace(const char* from, const char* to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int fs_link(const char* from, const char* to) {
    if (CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr)) return 0;
    const DWORD error = GetLastError();
    const bool cannot = error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
                        error == ERROR_TOO_MANY_LINKS;
    return cannot ? FS_UNSUPPORTED : -1;
}

int fs_rename(const char* from, const char* to) { return fs_rename_no_replace(from, to); }

// A link to a folder is removed as a folder.
int fs_remove(const char* name) {
    const std::wstring w = wide(name);
    if (DeleteFileW(w.c_str())) return 0;
    const DWORD error = GetLastError();
    if (is_link(w) && RemoveDirectoryW(w.c_str())) return 0;
    return failed(error);
}

// A device name is no entry of the folder, and nothing may be made or moved
// there: its entry cannot be told, for that reason.
FsEntry fs_entry(const char* name) {
    const std::wstring w = wide(name);
    if (is_device(w)) return unknown(ERROR_OWN_NOT_DISK);
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return not_there();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link(w)) return FS_ENTRY_LINK;
    return entry_of(attributes);
}

FsEntry fs_entry_behind(const char* name) {
    const std::wstring w = wide(name);
    if (is_device(w)) return unknown(ERROR_OWN_NOT_DISK);
    // No access asked: only what the entry is.
    const HANDLE h =
        CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return not_there();
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!disk) return FS_ENTRY_OTHER;
    if (!known) return unknown(error);
    return entry_of(info.dwFileAttributes);
}

// A drive ("C:") is no entry of a folder and keeps its spelling.
std::string fs_spelling(const std::string& path) {
    const std::string name = path.substr(fs_last_name(path));
    if (name.empty() || name.find(':') != std::string::npos) return name;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(wide(path.c_str()).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return {};
    FindClose(search);
    return narrow(found.cFileName);
}

bool fs_each_name(const std::string& folder, const std::function<void(const char*)>& each) {
    std::wstring pattern = wide(folder.c_str());
    if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do each(narrow(found.cFileName).c_str());
    while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

// NTFS writes a rename to its log by itself (MOVEFILE_WRITE_THROUGH waits
// for it); a folder cannot be flushed on its own.
int fs_flush_folder(const std::string&) { return 0; }

size_t fs_last_name(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator != std::string::npos) return separator + 1;
    // "C:FILE" is FILE in the working folder of drive C.
    return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

bool fs_separator(char c) { return c == '/' || c == '\\'; }

unsigned long fs_process_id() { return GetCurrentProcessId(); }

int fs_last_error() { return static_cast<int>(GetLastError()); }

void fs_set_last_error(int error) { SetLastError(static_cast<DWORD>(error)); }

int fs_error_of(FsCause cause) {
    switch (cause) {
    case FS_EXISTS: return ERROR_FILE_EXISTS;
    case FS_MISSING: return ERROR_FILE_NOT_FOUND;
    case FS_IS_FOLDER: return static_cast<int>(ERROR_OWN_IS_FOLDER);
    case FS_TOO_LONG: return ERROR_FILENAME_EXCED_RANGE;
    }
    return ERROR_INVALID_PARAMETER;
}

bool fs_error_is(int error, FsCause cause) {
    const DWORD e = static_cast<DWORD>(error);
    if (cause == FS_EXISTS) return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    if (cause == FS_MISSING) return missing(e);
    return error == fs_error_of(cause);
}

std::string fs_reason(int error) {
    const char* common = common_reason(static_cast<DWORD>(error));
    return common != nullptr ? common : system_reason(static_cast<DWORD>(error));
}
