// What the Windows tests ask of the system itself, kept apart from the
// file service's header: windows.h has a FILE_CREATE of its own.
#pragma once

#include <string>

unsigned long system_process_id();

// name in the ANSI code page, as a console not set to UTF-8 passes it; ""
// when the code page cannot spell it.
std::string ansi_spelling(const wchar_t* name);

// A named pipe of this process, open for whoever opens its name, for as long
// as the object lives: a name that opens but is no disk file.
class NamedPipe {
public:
    NamedPipe();
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
    void* pipe_;
};
