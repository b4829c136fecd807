/*
 * Answers the Windows tests' questions of the system: process id, ANSI spelling and a named pipe.
 */
#include "tests/fileio/windows/system_facts.h"

#include <windows.h>

unsigned long system_process_id() { return GetCurrentProcessId(); }

std::string ansi_spelling(const wchar_t* name) {
    char text[256];
    BOOL lost = FALSE;
    // lost is set when a character has no ANSI form; a name too long for 256 bytes gives n of 0.
    const int n = WideCharToMultiByte(CP_ACP, 0, name, -1, text, sizeof text, nullptr, &lost);
    return n > 0 && !lost ? std::string(text) : std::string();
}

NamedPipe::NamedPipe() : name_("\\\\.\\pipe\\karven-test-" + std::to_string(system_process_id())) {
    pipe_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0,
                             nullptr);
}

NamedPipe::~NamedPipe() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
}
