// The port contract against the COM kind, on COM1, with the other end of
// the line on COM2: the two ends of the line simulator that the test's
// fixture (wine_line.sh) keeps running, which Wine maps to COM1 and COM2
// through its registry. The other end uses plain Win32 calls of its own.
// The other end goes away by asking the fixture for a new line: the line
// simulator is stopped, so the pseudo-terminal behind COM1 hangs up, and
// started again on the same links for the next case.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/port_contract/contract_cases.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fixture's folder as Wine names it: the Unix root is drive Z:.
std::string line_folder() {
    const char* build = std::getenv("KARVEN_BUILD_DIR");
    std::string folder = std::string("Z:") + (build != nullptr ? build : "") + "/wine-line";
    for (char& c : folder)
        if (c == '/') c = '\\';
    return folder;
}

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// One overlapped transfer, waited for whole: the other end's reads and
// writes may run in two threads at once on its one handle.
class Transfer {
public:
    Transfer() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Transfer() { CloseHandle(ov.hEvent); }
    // How many bytes moved; -1 on an error other than a timeout.
    long read(HANDLE h, uint8_t* dst, size_t room) {
        return finish(h, ReadFile(h, dst, DWORD(room), nullptr, &ov));
    }
    long write(HANDLE h, const uint8_t* src, size_t count) {
        return finish(h, WriteFile(h, src, DWORD(count), nullptr, &ov));
    }

private:
    long finish(HANDLE h, BOOL started) {
        DWORD n = 0;
        if (!started && GetLastError() != ERROR_IO_PENDING) return -1;
        if (GetOverlappedResult(h, &ov, &n, TRUE) || GetLastError() == ERROR_TIMEOUT)
            return long(n);
        return -1;
    }
    OVERLAPPED ov{};
};

class ComBench : public ThreadedBench {
public:
    ComBench() { other = open_other(); }
    ~ComBench() override {
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }

    std::string device() override { return "\\\\.\\COM1"; }

    // The early bytes are waiting on COM1 before the open: seen there by a
    // handle of the test's own, closed before com_open opens the port.
    uint16_t open(uint8_t* ring, const Bytes& early) override {
        if (!early.empty()) {
            HANDLE ours = CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(ours, INVALID_HANDLE_VALUE);
            send(early);
            COMSTAT status{};
            DWORD errors = 0;
            for (const auto start = Clock::now(); ClearCommError(ours, &errors, &status) &&
                                                  status.cbInQue < early.size() &&
                                                  Clock::now() - start < std::chrono::seconds(5);)
                Sleep(1);
            EXPECT_EQ(status.cbInQue, early.size());
            CloseHandle(ours);
        }
        return com_open(1, ring);
    }

    void send(const Bytes& data) override {
        Transfer t;
        EXPECT_EQ(t.write(other, data.data(), data.size()), long(data.size()));
    }

    // A port number no test maps (the test prefix maps COM1 to COM9).
    std::pair<std::string, std::string> unopenable() override {
        const std::string known = registry_ports();
        return {"\\\\.\\COM250", "the port does not exist (ERROR_FILE_NOT_FOUND): " +
                                     (known.empty() ? "this machine lists no serial ports"
                                                    : "the ports this machine has are " + known)};
    }

    // Wine's COM ports on pseudo-terminals have none; a real COM2 on a
    // null-modem cable holds DTR and RTS on, which COM1 sees as DSR with
    // CD, and CTS.
    uint16_t lines() override { return lines_not_shown().empty() ? LINES_SHOWN : 0; }

    std::string lines_not_shown() override {
        DWORD lines = 0;
        if (GetCommModemStatus(other, &lines) || GetLastError() != ERROR_NOT_SUPPORTED) return "";
        return "this COM port has no modem lines (ERROR_NOT_SUPPORTED, as Wine reports for a "
               "pseudo-terminal): CTS, DSR, RI and CD need a real port and cable";
    }

private:
    static constexpr uint16_t LINES_SHOWN = MSR_CTS | MSR_DSR | MSR_DCD;

    static HANDLE open_other() {
        HANDLE h = CreateFileW(L"\\\\.\\COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "COM2 does not open (error " << GetLastError()
                          << "): is the fixture's line simulator running?";
            return h;
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        GetCommState(h, &dcb);
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutX = dcb.fInX = FALSE;
        dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
        EXPECT_TRUE(SetCommState(h, &dcb));
        // A read ends 10 ms after the line goes quiet, or after 100 ms
        // without a byte.
        COMMTIMEOUTS timeouts{10, 0, 100, 0, 0};
        EXPECT_TRUE(SetCommTimeouts(h, &timeouts));
        PurgeComm(h, PURGE_RXCLEAR);
        return h;
    }

    // The fixture's line simulator is stopped (COM1's device hangs up) and
    // started again; this returns once the new line is up.
    void let_go() override {
        CloseHandle(other);
        other = INVALID_HANDLE_VALUE;
        const std::string request = line_folder() + "\\restart";
        std::ofstream(request.c_str()) << "restart\n";
        for (const auto start = Clock::now();
             exists(request) && Clock::now() - start < std::chrono::seconds(20);)
            Sleep(5);
        EXPECT_FALSE(exists(request)) << "the fixture did not start a new line";
        other = open_other();
    }

    // The serial ports the system lists, as the COM kind names them.
    static std::string registry_ports() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                          &key) != ERROR_SUCCESS)
            return "";
        std::string known;
        for (DWORD i = 0;; ++i) {
            char name[256], value[64] = {};
            DWORD name_size = sizeof name, value_size = sizeof value - 1, type = 0;
            if (RegEnumValueA(key, i, name, &name_size, nullptr, &type,
                              reinterpret_cast<BYTE*>(value), &value_size) != ERROR_SUCCESS)
                break;
            if (type == REG_SZ) known += (known.empty() ? "" : ", ") + std::string(value);
        }
        RegCloseKey(key);
        return known;
    }

    Bytes read_data(size_t n, int pause_ms) override {
        Bytes got;
        uint8_t buffer[65536];
        const size_t most = pause_ms != 0 ? 4096 : sizeof buffer;
        Transfer t;
        auto quiet_since = Clock::now();
        while (got.size() < n && Clock::now() - quiet_since < std::chrono::seconds(5)) {
            const long r = t.read(other, buffer, std::min(most, n - got.size()));
            if (r < 0) break;
            if (r == 0) continue;
            quiet_since = Clock::now();
            got.insert(got.end(), buffer, buffer + r);
            if (pause_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        return got;
    }

    HANDLE other = INVALID_HANDLE_VALUE;
};

const PortKind* kind_for(const char* device) {
    for (const PortKind* const* k = port_kinds; *k != nullptr; ++k)
        if ((*k)->claims(device)) return *k;
    return nullptr;
}

// The COM kind's reasons for a name it cannot open, beyond the one the
// contract tries.
TEST(ComOpen, AFileIsNotASerialPort) {
    char folder[MAX_PATH] = "";
    GetTempPathA(sizeof folder, folder);
    const std::string file = std::string(folder) + "karven-not-a-port.txt";
    std::ofstream(file.c_str()) << "text\n";
    char error[512] = "";
    const PortKind* kind = kind_for(file.c_str());
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->open(file.c_str(), error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error).rfind(file + ": not a serial port", 0), 0u) << error;
    DeleteFileA(file.c_str());
}

TEST(ComOpen, APortInUseSaysSo) {
    HANDLE held = CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    const char* device = "\\\\.\\COM1";
    char error[512] = "";
    const PortKind* kind = kind_for(device);
    Port* port = kind->open(device, error, sizeof error);
    if (port != nullptr) kind->close(port);
    CloseHandle(held);
    if (port != nullptr)
        GTEST_SKIP() << "a second program opened the port that one held (Wine lets it; Windows "
                        "never does)";
    EXPECT_EQ(std::string(error), std::string(device) +
                                      ": in use by another program (ERROR_ACCESS_DENIED): close "
                                      "the program that holds it, or name another port");
}

// The port's own settings with handshakes of every kind, as another
// program may leave them: while open, the line is raw with its speed and
// frame kept; at close, everything is as it was.
TEST(ComOpen, SettingsAreRawWhileOpenAndGivenBackAtClose) {
    const auto settings = [](DCB* dcb, bool set) {
        HANDLE h = CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        dcb->DCBlength = sizeof *dcb;
        EXPECT_TRUE(set ? SetCommState(h, dcb) : GetCommState(h, dcb));
        CloseHandle(h);
    };
    DCB found{};
    settings(&found, false);
    const DCB sane = found;
    found.BaudRate = 9600;
    found.ByteSize = 7;
    found.Parity = EVENPARITY;
    found.fParity = TRUE;
    found.fOutX = found.fInX = TRUE;
    found.fOutxCtsFlow = TRUE;
    found.fRtsControl = RTS_CONTROL_HANDSHAKE;
    settings(&found, true);
    settings(&found, false);

    const char* device = "\\\\.\\COM1";
    const PortKind* kind = kind_for(device);
    char error[512] = "";
    Port* port = kind->open(device, error, sizeof error);
    ASSERT_NE(port, nullptr) << error;
    char text[256] = "";
    kind->describe(port, text, sizeof text);
    // A pseudo-terminal keeps its speed but not every frame (Linux keeps
    // its ptys at 8N1).
    const std::string frame = std::to_string(found.ByteSize) + "NOEMS"[found.Parity % 5] + "1";
    EXPECT_EQ(std::string(text),
              std::string(device) + ", 9600 " + frame + " -crtscts -ixon dtr rts raw");
    uint8_t bits = 0;
    kind->line_speed(port, &bits);
    EXPECT_EQ(bits, 1 + found.ByteSize + (found.Parity != NOPARITY ? 1 : 0) + 1);
    kind->close(port);

    DCB after{};
    settings(&after, false);
    EXPECT_EQ(after.BaudRate, found.BaudRate);
    EXPECT_EQ(after.ByteSize, found.ByteSize);
    EXPECT_EQ(after.Parity, found.Parity);
    EXPECT_EQ(after.fParity, found.fParity);
    EXPECT_EQ(after.fOutX, found.fOutX);
    EXPECT_EQ(after.fInX, found.fInX);
    EXPECT_EQ(after.fOutxCtsFlow, found.fOutxCtsFlow);
    EXPECT_EQ(after.fRtsControl, found.fRtsControl);
    DCB back = sane;
    settings(&back, true);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortContract,
                         ::testing::Values(BenchMaker{
                             "com", [] { return std::unique_ptr<PortBench>(new ComBench()); }}),
                         bench_name);

}  // namespace
