// The COM port kind: a Windows serial port (\\.\COMn) through overlapped
// I/O. One read is kept under way into the port's own buffer, so its event
// tells the host's wait that bytes came, or that the device went away (a
// blocking read would never notice); one write of a copy of what was handed
// over is under way at a time, and its event is the room the line layer
// waits for.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/log.h"
#include "ports/port.h"

extern const PortKind com_port;

namespace {

constexpr size_t READ_SIZE = 16384;
// A read that has some of its bytes ends once the line is quiet this long:
// a reply shorter than the read expected (a block that broke off) is not
// held back longer than that.
constexpr DWORD READ_GAP_MS = 20;
// The close looks at the transmit queue this often while it drains.
constexpr int64_t DRAIN_LOOK_NS = 10000000;

struct ComPort : Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB saved{};
    DCB used{};
    COMMTIMEOUTS saved_timeouts{};
    bool lines_kept = false;
    bool gone = false;
    // The read under way, or the bytes it brought that were not yet taken
    // (from read_at to read_have).
    OVERLAPPED read_ov{};
    bool reading = false;
    bool cancelled = false;
    DWORD read_at = 0;
    DWORD read_have = 0;
    // The write under way and the copy it writes from.
    OVERLAPPED write_ov{};
    bool writing = false;
    std::vector<uint8_t> write_copy;
    uint8_t read_buffer[READ_SIZE];
    char device[MAX_PATH + 16] = {};
};

ComPort* comport_of(Port* port) { return static_cast<ComPort*>(port); }

std::wstring wide(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, w.data(), n);
    w.resize(std::wcslen(w.c_str()));
    return w;
}

// The ports the system lists, as "COM1, COM3"; empty when it lists none.
std::string known_ports() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return {};
    std::string known;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD name_size = 256;
        wchar_t value[64];
        DWORD value_size = sizeof value - sizeof(wchar_t);
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(value),
                          &value_size) != ERROR_SUCCESS)
            break;
        if (type != REG_SZ) continue;
        value[value_size / sizeof(wchar_t)] = L'\0';
        char one[128];
        WideCharToMultiByte(CP_UTF8, 0, value, -1, one, sizeof one, nullptr, nullptr);
        known += (known.empty() ? "" : ", ") + std::string(one);
    }
    RegCloseKey(key);
    return known;
}

std::string system_message(DWORD err) {
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(err) : s;
}

// Why the port could not be opened, with what a person can do about it.
std::string open_failure(DWORD err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: {
        const std::string known = known_ports();
        return std::string("the port does not exist (") +
               (err == ERROR_FILE_NOT_FOUND ? "ERROR_FILE_NOT_FOUND" : "ERROR_PATH_NOT_FOUND") +
               "): " +
               (known.empty() ? std::string("this machine lists no serial ports")
                              : "the ports this machine has are " + known);
    }
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return std::string("in use by another program (") +
               (err == ERROR_ACCESS_DENIED ? "ERROR_ACCESS_DENIED" : "ERROR_SHARING_VIOLATION") +
               "): close the program that holds it, or name another port";
    default: return system_message(err) + " (error " + std::to_string(err) + ")";
    }
}

void set_error(char* error, size_t room, const char* device, const std::string& reason) {
    std::snprintf(error, room, "%s: %s", device, reason.c_str());
}

// Errors that say the device itself went away (unplugged, its driver gone),
// not that one operation failed.
bool gone_for_good(DWORD err) {
    switch (err) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_ACCESS_DENIED: return true;
    default: return false;
    }
}

// Raw bytes both ways; the speed, byte size, parity and stop bits stay as
// found. Line errors are not checked: nothing above looks at them.
void make_raw(DCB& d) {
    d.fBinary = TRUE;
    d.fParity = FALSE;
    d.fOutxCtsFlow = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fDsrSensitivity = FALSE;
    d.fTXContinueOnXoff = TRUE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fErrorChar = FALSE;
    d.fNull = FALSE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fAbortOnError = FALSE;
}

// The handle is set up as the port, or error says why not.
bool setup_port(ComPort* c, const char* device, char* error, size_t room) {
    c->read_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c->write_ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (c->read_ov.hEvent == nullptr || c->write_ov.hEvent == nullptr) {
        set_error(error, room, device, system_message(GetLastError()));
        return false;
    }
    c->saved.DCBlength = sizeof c->saved;
    if (!GetCommState(c->handle, &c->saved) || !GetCommTimeouts(c->handle, &c->saved_timeouts)) {
        const DWORD err = GetLastError();
        set_error(error, room, device,
                  "not a serial port" + (err != 0 ? " (" + system_message(err) + ")" : ""));
        return false;
    }
    c->used = c->saved;
    make_raw(c->used);
    // The read ends at the first quiet gap after its first byte, and never
    // by a total: the host's wait on its event keeps the time.
    COMMTIMEOUTS timeouts{READ_GAP_MS, 0, 0, 0, 0};
    if (!SetCommState(c->handle, &c->used) || !SetCommTimeouts(c->handle, &timeouts)) {
        set_error(error, room, device, system_message(GetLastError()));
        SetCommState(c->handle, &c->saved);
        SetCommTimeouts(c->handle, &c->saved_timeouts);
        return false;
    }
    return true;
}

void free_port(ComPort* c) {
    if (c->read_ov.hEvent != nullptr) CloseHandle(c->read_ov.hEvent);
    if (c->write_ov.hEvent != nullptr) CloseHandle(c->write_ov.hEvent);
    if (c->handle != INVALID_HANDLE_VALUE) CloseHandle(c->handle);
    delete c;
}

// What one byte takes on the line: start bit, data bits, parity, stop bits
// (one and a half counted as two).
uint8_t bits_per_character(const DCB& d) {
    return uint8_t(1 + d.ByteSize + (d.Parity != NOPARITY ? 1 : 0) +
                   (d.StopBits == ONESTOPBIT ? 1 : 2));
}

// The line's settings in stty's words, with its frame as "8N1".
std::string comport_settings(const DCB& d) {
    const char parity = "NOEMS"[d.Parity <= SPACEPARITY ? d.Parity : 0];
    const char* stop = d.StopBits == ONESTOPBIT ? "1" : d.StopBits == ONE5STOPBITS ? "1.5" : "2";
    std::string s = std::to_string(d.BaudRate) + " " + std::to_string(d.ByteSize) + parity + stop;
    s += d.fOutxCtsFlow ? " crtscts" : " -crtscts";
    s += d.fOutX ? " ixon" : " -ixon";
    s += d.fDtrControl != DTR_CONTROL_DISABLE ? " dtr" : " -dtr";
    s += d.fRtsControl != RTS_CONTROL_DISABLE ? " rts" : " -rts";
    s += d.fBinary ? " raw" : "";
    return s;
}

void went_away(ComPort* c, DWORD err) {
    if (!c->gone) log_event("%s went away (error %lu)", c->device, static_cast<unsigned long>(err));
    c->gone = true;
}

// The read under way, if it ended, gives its bytes to the port. A read we
// cancelled keeps the bytes it had; one that ended on a quiet gap may say
// so with ERROR_TIMEOUT and still have some.
void finish_read(ComPort* c) {
    if (!c->reading) return;
    DWORD n = 0;
    if (!GetOverlappedResult(c->handle, &c->read_ov, &n, FALSE)) {
        const DWORD err = GetLastError();
        if (err == ERROR_IO_INCOMPLETE) return;
        if (gone_for_good(err) || (err == ERROR_OPERATION_ABORTED && !c->cancelled))
            went_away(c, err);
    }
    c->reading = false;
    c->cancelled = false;
    c->read_at = 0;
    c->read_have = n;
}

// Bytes in the driver's queue that no read has asked for yet.
size_t waiting_in_driver(ComPort* c) {
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(c->handle, &errors, &status) ? status.cbInQue : 0;
}

// Starts a read of want bytes once every byte of the last was taken. True
// when it ended at once (the port has bytes, or went away).
bool start_read(ComPort* c, size_t want) {
    if (c->reading || c->gone || c->read_at < c->read_have) return false;
    if (want > READ_SIZE) want = READ_SIZE;
    c->read_at = c->read_have = 0;
    DWORD n = 0;
    if (ReadFile(c->handle, c->read_buffer, DWORD(want), &n, &c->read_ov)) {
        c->read_have = n;
        return n > 0;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
        c->reading = true;
        return false;
    }
    if (gone_for_good(err)) went_away(c, err);
    return c->gone;
}

// The write under way, if it ended, lets the next one start.
void finish_write(ComPort* c) {
    if (!c->writing) return;
    DWORD n = 0;
    if (!GetOverlappedResult(c->handle, &c->write_ov, &n, FALSE)) {
        const DWORD err = GetLastError();
        if (err == ERROR_IO_INCOMPLETE) return;
        if (gone_for_good(err) || err == ERROR_OPERATION_ABORTED) went_away(c, err);
    }
    c->writing = false;
}

// Cancels the read under way and keeps what it had; it has ended when this
// returns, so its buffer is free.
void stop_read(ComPort* c) {
    if (!c->reading) return;
    c->cancelled = true;
    CancelIoEx(c->handle, &c->read_ov);
    DWORD n = 0;
    GetOverlappedResult(c->handle, &c->read_ov, &n, TRUE);
    finish_read(c);
}

bool comport_claims(const char*) { return true; }

Port* comport_open(const char* device, char* error, size_t room) {
    auto* c = new ComPort{};
    c->kind = &com_port;
    std::snprintf(c->device, sizeof c->device, "%s", device);
    c->handle = CreateFileW(wide(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (c->handle == INVALID_HANDLE_VALUE) {
        set_error(error, room, device, open_failure(GetLastError()));
        free_port(c);
        return nullptr;
    }
    if (!setup_port(c, device, error, room)) {
        free_port(c);
        return nullptr;
    }
    // A driver without modem lines (a virtual port) says so with
    // ERROR_NOT_SUPPORTED: the lines neither hold nor end the transfer.
    DWORD lines = 0;
    c->lines_kept = GetCommModemStatus(c->handle, &lines) != 0;
    if (!c->lines_kept)
        log_event("%s has no modem lines (error %lu): nothing on the line can hold our sending",
                  device, static_cast<unsigned long>(GetLastError()));
    return c;
}

int comport_opening(Port*) { return 0; }

int64_t earlier(int64_t deadline, int64_t from_now) {
    const int64_t at = host_now_ns() + from_now;
    return at < deadline ? at : deadline;
}

long comport_queued(Port* port);

// Given back once every byte written has gone out (a last ACK, the CAN
// bytes of a cancel), or at the limit.
void comport_close(Port* port) {
    ComPort* c = comport_of(port);
    const int64_t limit = host_now_ns() + PORT_CLOSE_LIMIT_NS;
    while (!c->gone && comport_queued(port) > 0 && host_now_ns() < limit) {
        HostWatch w{reinterpret_cast<intptr_t>(c->write_ov.hEvent), HOST_WRITABLE, 0};
        host_wait(c->writing ? &w : nullptr, c->writing ? 1 : 0, earlier(limit, DRAIN_LOOK_NS));
        finish_write(c);
    }
    if (c->writing) {
        CancelIoEx(c->handle, &c->write_ov);
        DWORD n = 0;
        GetOverlappedResult(c->handle, &c->write_ov, &n, TRUE);
    }
    stop_read(c);
    SetCommState(c->handle, &c->saved);
    SetCommTimeouts(c->handle, &c->saved_timeouts);
    free_port(c);
}

const char* comport_error(Port*) { return ""; }

long comport_modem_lines(Port* port) {
    ComPort* c = comport_of(port);
    if (c->gone) return PORT_WENT_AWAY;
    if (!c->lines_kept) return 0;
    DWORD lines = 0;
    if (GetCommModemStatus(c->handle, &lines)) return long(lines & 0xF0);  // MS_*_ON are MSR bits
    const DWORD err = GetLastError();
    if (!gone_for_good(err)) return 0;
    went_away(c, err);
    return PORT_WENT_AWAY;
}

bool comport_has_modem_lines(Port* port) { return comport_of(port)->lines_kept; }

size_t comport_hand_over_size(Port* port) { return port_hand_over(comport_of(port)->lines_kept); }

bool comport_held(Port*) { return false; }

long comport_hand_over(Port* port, const uint8_t* bytes, size_t count) {
    ComPort* c = comport_of(port);
    finish_write(c);
    if (c->gone) return PORT_WENT_AWAY;
    if (c->writing || count == 0) return 0;
    c->write_copy.assign(bytes, bytes + count);
    DWORD n = 0;
    if (WriteFile(c->handle, c->write_copy.data(), DWORD(count), &n, &c->write_ov))
        return long(count);
    const DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
        c->writing = true;
        return long(count);
    }
    if (gone_for_good(err)) {
        went_away(c, err);
        return PORT_WENT_AWAY;
    }
    return long(count);  // the line cannot take them: they go nowhere
}

long comport_queued(Port* port) {
    ComPort* c = comport_of(port);
    finish_write(c);
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(c->handle, &errors, &status)) return -1;
    // A driver that counts only its own queue does not count the write
    // still under way.
    const long under_way = c->writing ? long(c->write_copy.size()) : 0;
    return long(status.cbOutQue) > under_way ? long(status.cbOutQue) : under_way;
}

// What the last read brought, then what waits in the driver: a read of
// just that many bytes ends at once.
long comport_take(Port* port, uint8_t* dst, size_t room) {
    ComPort* c = comport_of(port);
    size_t taken = 0;
    finish_read(c);
    while (taken < room) {
        if (c->read_at < c->read_have) {
            size_t n = c->read_have - c->read_at;
            if (n > room - taken) n = room - taken;
            std::memcpy(dst + taken, c->read_buffer + c->read_at, n);
            c->read_at += DWORD(n);
            taken += n;
            continue;
        }
        const size_t there = c->reading || c->gone ? 0 : waiting_in_driver(c);
        if (there == 0 || !start_read(c, there) || c->gone) break;
    }
    // Every byte that came is taken before the port says it went away.
    return taken == 0 && c->gone ? PORT_WENT_AWAY : long(taken);
}

// The read under way is started here, where the line layer says how many
// bytes it waits for: the read ends once they are all there (or the line
// went quiet after some), not for each piece the driver gets.
unsigned comport_wait(Port* port, int64_t deadline_ns, unsigned wanted, size_t expected) {
    ComPort* c = comport_of(port);
    finish_read(c);
    finish_write(c);
    const size_t there = waiting_in_driver(c);
    start_read(c, there > expected ? there : expected < 1 ? 1 : expected);
    unsigned seen = 0;
    if (c->read_at < c->read_have) seen |= PORT_INPUT;
    if ((wanted & PORT_ROOM) && !c->writing) seen |= PORT_ROOM;
    if (c->gone) seen |= PORT_GONE;
    if (seen != 0) return seen;
    HostWatch w[2];
    int count = 0;
    if (c->reading)
        w[count++] = HostWatch{reinterpret_cast<intptr_t>(c->read_ov.hEvent), HOST_READABLE, 0};
    if ((wanted & PORT_ROOM) && c->writing)
        w[count++] = HostWatch{reinterpret_cast<intptr_t>(c->write_ov.hEvent), HOST_WRITABLE, 0};
    if (host_wait(w, count, deadline_ns) <= 0) return 0;
    finish_read(c);
    finish_write(c);
    if (c->read_at < c->read_have) seen |= PORT_INPUT;
    if ((wanted & PORT_ROOM) && !c->writing) seen |= PORT_ROOM;
    if (c->gone) seen |= PORT_GONE;
    return seen;
}

// What the read under way had is dropped with the driver's queue.
void comport_purge(Port* port) {
    ComPort* c = comport_of(port);
    stop_read(c);
    c->read_at = c->read_have = 0;
    PurgeComm(c->handle, PURGE_RXCLEAR);
}

// A port without modem lines (a virtual one, or Wine's pseudo-terminal) has
// a speed in its settings but maybe no line that runs at it.
uint32_t comport_line_speed(Port* port, uint8_t* bits) {
    const ComPort* c = comport_of(port);
    *bits = bits_per_character(c->used);
    return c->lines_kept ? c->used.BaudRate : 0;
}

void comport_describe(Port* port, char* text, size_t room) {
    const ComPort* c = comport_of(port);
    std::snprintf(text, room, "%s, %s", c->device, comport_settings(c->used).c_str());
}

void comport_peer(Port*, char* text, size_t room) {
    if (room > 0) text[0] = '\0';
}

}  // namespace

extern const PortKind com_port = {
    .name = "com",
    .claims = comport_claims,
    .open = comport_open,
    .opening = comport_opening,
    .close = comport_close,
    .error = comport_error,
    .modem_lines = comport_modem_lines,
    .has_modem_lines = comport_has_modem_lines,
    .hand_over_size = comport_hand_over_size,
    .held = comport_held,
    .hand_over = comport_hand_over,
    .queued = comport_queued,
    .take = comport_take,
    .wait = comport_wait,
    .purge = comport_purge,
    .line_speed = comport_line_speed,
    .describe = comport_describe,
    .peer = comport_peer,
};
