// The network port kind: a serial port reached over TCP, as a console
// server or an emulator publishes it. tcp:// and tcp-listen:// carry the
// bytes as they are; telnet:// speaks Telnet (binary both ways, 0xFF
// doubled); rfc2217:// adds the COM-PORT-OPTION, through which the server
// reports its line's settings and modem lines and takes our DTR, RTS and
// flow-control requests. The system's sockets are behind ports/socket.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host.h"
#include "platform/log.h"
#include "ports/port.h"
#include "ports/socket.h"
#include "ports/telnet.h"
#include "screen/screen.h"

extern const PortKind net_port;

namespace {

enum class Mode { RAW, TELNET, RFC2217 };
enum class State { CLOSED, CONNECTING, LISTENING, OPEN };

// SYN retries before a connect gives up: about 15 s instead of two minutes.
constexpr int CONNECT_SYN_RETRIES = 3;
// How long the close waits for the network stack to take our last bytes,
// about as long as a write waits for room.
constexpr int64_t CLOSE_SEND_NS = 5000000000;
// How long the close keeps the connection after our last bytes. A server
// passes what it received on to its serial line only after reading it, and
// may drop what it has not passed on when its client hangs up (ser2net
// flushes its device then); a last ACK or the CAN bytes of a cancel must
// still reach the other side.
constexpr int64_t CLOSE_GRACE_NS = 500000000;
// What the close reads away at a time of what the server sent meanwhile.
constexpr size_t READ_AWAY_BYTES = 262144;
constexpr unsigned char CONTROL_NO_FLOW = 1, CONTROL_DTR_ON = 8, CONTROL_RTS_ON = 11;
constexpr uint8_t LINES_REPORTED = 0x80 | 0x20 | 0x10;  // CD, DSR, CTS
constexpr size_t DEVICE_NAME_ROOM = 4096;

struct Address {
    Mode mode = Mode::RAW;
    bool listen = false;
    std::string host;
    std::string port;
};

struct NetPort : Port {
    State state = State::CLOSED;
    Mode mode = Mode::RAW;
    Socket* connection = nullptr;  // or the one being made
    Socket* listener = nullptr;    // while waiting for the one caller
    SocketAddresses* addresses = nullptr;
    Telnet telnet;
    bool requests_sent = false;
    bool purge_wanted = false;
    bool settings_logged = false;
    bool stray_iacs_told = false;
    // The engine took nothing of `in` last time: its replies wait for room.
    bool engine_blocked = false;
    // When hand_over last took bytes (host_now_ns's clock); 0 before.
    int64_t last_data_ns = 0;
    // Our bytes on their way to the socket: escaped data the socket did not
    // take at once, after the control bytes the engine queued.
    uint8_t out[2 * PORT_WHOLE_HAND_OVER];
    size_t out_start = 0, out_end = 0;
    // What the network gave that the engine could not take yet.
    uint8_t in[16384];
    size_t in_start = 0, in_end = 0;
    char device_name[DEVICE_NAME_ROOM] = {};
    // The other end of the connection, "127.0.0.1:45678" or "[::1]:45678".
    char peer_name[SOCKET_HOST_ROOM + SOCKET_SERVICE_ROOM + 4] = {};
    char error[DEVICE_NAME_ROOM + 256] = {};
};

NetPort& net_of(Port* port) { return *static_cast<NetPort*>(port); }

// Cut to fit: a device name as long as a path leaves the reason little room.
void set_error(NetPort& net, const char* reason) {
    const std::string text = std::string(net.device_name) + ": " + reason;
    std::snprintf(net.error, sizeof net.error, "%s", text.c_str());
}

bool starts_with(const char* text, const char* prefix, const char** rest) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) != 0) return false;
    *rest = text + n;
    return true;
}

// "HOST:PORT", "[IPv6]:PORT", and for a listen also ":PORT".
bool parse_host_port(const char* text, bool host_optional, Address* a) {
    const char* colon = nullptr;
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        if (close == nullptr || close[1] != ':') return false;
        a->host.assign(text + 1, close);
        colon = close + 1;
    } else {
        colon = std::strrchr(text, ':');
        if (colon == nullptr) return false;
        a->host.assign(text, colon);
        if (a->host.find(':') != std::string::npos) return false;
    }
    a->port = colon + 1;
    if (a->host.empty() && !host_optional) return false;
    if (a->port.empty() || a->port.size() > 5 ||
        a->port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::strtol(a->port.c_str(), nullptr, 10);
    return number >= 1 && number <= 65535;
}

struct Scheme {
    const char* prefix;
    Mode mode;
    bool listen;
    const char* form;
};

constexpr Scheme SCHEMES[] = {
    {"tcp://", Mode::RAW, false, "tcp://HOST:PORT"},
    {"telnet://", Mode::TELNET, false, "telnet://HOST:PORT"},
    {"rfc2217://", Mode::RFC2217, false, "rfc2217://HOST:PORT"},
    {"tcp-listen://", Mode::RAW, true, "tcp-listen://[ADDR]:PORT"},
};

const Scheme* scheme_of(const char* device, const char** rest) {
    for (const Scheme& s : SCHEMES)
        if (starts_with(device, s.prefix, rest)) return &s;
    return nullptr;
}

bool parse_address(const Scheme& scheme, const char* rest, Address* a) {
    a->mode = scheme.mode;
    a->listen = scheme.listen;
    if (!parse_host_port(rest, a->listen, a)) return false;
    if (a->listen && a->host.empty()) a->host = "127.0.0.1";
    return true;
}

bool net_claims(const char* device) {
    const char* rest = nullptr;
    return scheme_of(device, &rest) != nullptr;
}

void forget(NetPort& net) {
    socket_close(net.connection);
    net.connection = nullptr;
    socket_close(net.listener);
    net.listener = nullptr;
    socket_free_addresses(net.addresses);
    net.addresses = nullptr;
    net.state = State::CLOSED;
}

bool resolve(NetPort& net, const Address& a, bool passive) {
    SocketReason why{};
    net.addresses = socket_resolve(a.host.c_str(), a.port.c_str(), passive, &why);
    if (net.addresses == nullptr) set_error(net, why.text);
    return net.addresses != nullptr;
}

// Starts a connect to the current address, else to the next ones in turn;
// false when none is left. `last` says why the one before failed.
bool connect_next(NetPort& net, SocketReason last) {
    do {
        socket_close(net.connection);
        net.connection = socket_connect(net.addresses, CONNECT_SYN_RETRIES, &last);
        if (net.connection != nullptr) {
            net.state = State::CONNECTING;
            return true;
        }
    } while (socket_next_address(net.addresses));
    set_error(net, last.text);
    return false;
}

bool start_listening(NetPort& net, const Address& a) {
    if (!resolve(net, a, true)) return false;
    SocketReason why{};
    net.listener = socket_listen(net.addresses, &why);
    if (net.listener == nullptr) {
        set_error(net, why.text);
        return false;
    }
    net.state = State::LISTENING;
    log_event("listening on %s for one connection", net.device_name);
    return true;
}

Port* net_open(const char* device, char* error, size_t room) {
    auto* port = new NetPort{};
    port->kind = &net_port;
    NetPort& net = *port;
    std::snprintf(net.device_name, sizeof net.device_name, "%s", device);
    net.peer_name[0] = '\0';
    Address a;
    const char* rest = nullptr;
    const Scheme* scheme = scheme_of(device, &rest);
    if (scheme == nullptr || !parse_address(*scheme, rest, &a)) {
        std::string why = "not a network port name";
        if (scheme != nullptr) why += std::string("; the form is ") + scheme->form;
        set_error(net, (why + ", PORT from 1 to 65535").c_str());
        std::snprintf(error, room, "%s", net.error);
        delete port;
        return nullptr;
    }
    net.mode = a.mode;
    const bool started =
        a.listen ? start_listening(net, a)
                 : resolve(net, a, false) && connect_next(net, SocketReason{"Connection refused"});
    if (started) return port;
    std::snprintf(error, room, "%s", net.error);
    forget(net);
    delete port;
    return nullptr;
}

// The address of the other end, so that a listening port can say who called.
void note_peer(NetPort& net) {
    char host[SOCKET_HOST_ROOM], service[SOCKET_SERVICE_ROOM];
    net.peer_name[0] = '\0';
    if (!socket_peer(net.connection, host, sizeof host, service, sizeof service)) return;
    const bool v6 = std::strchr(host, ':') != nullptr;
    std::snprintf(net.peer_name, sizeof net.peer_name, "%s%s%s:%s", v6 ? "[" : "", host,
                  v6 ? "]" : "", service);
}

void connected(NetPort& net) {
    // A one-byte ACK must not wait for more bytes to fill a segment.
    socket_no_delay(net.connection);
    net.state = State::OPEN;
    if (net.mode != Mode::RAW) telnet_start(&net.telnet, net.mode == Mode::RFC2217);
    note_peer(net);
    log_event("connected: %s, the other end %s", net.device_name, net.peer_name);
}

int finish_connect(NetPort& net) {
    SocketReason why{};
    const long result = socket_connect_result(net.connection, &why);
    if (result == SOCKET_AGAIN) return 1;
    if (result == 0) {
        connected(net);
        return 0;
    }
    if (!socket_next_address(net.addresses))
        set_error(net, why.text);
    else if (connect_next(net, why))
        return 1;
    forget(net);
    return -1;
}

// One caller is served; the listening socket goes, so a second is refused.
int accept_caller(NetPort& net) {
    long result = 0;
    SocketReason why{};
    net.connection = socket_accept(net.listener, &result, &why);
    if (net.connection == nullptr && result == SOCKET_AGAIN) return 1;
    if (net.connection == nullptr) {
        set_error(net, why.text);
        forget(net);
        return -1;
    }
    socket_close(net.listener);
    net.listener = nullptr;
    connected(net);
    return 0;
}

int net_opening(Port* port) {
    NetPort& net = net_of(port);
    if (net.state == State::CONNECTING) return finish_connect(net);
    if (net.state == State::LISTENING) return accept_caller(net);
    return net.state == State::OPEN ? 0 : -1;
}

// Our escaped data waiting in `out`: false when the socket went away.
bool send_data(NetPort& net) {
    while (net.out_start < net.out_end) {
        const long sent =
            socket_send(net.connection, net.out + net.out_start, net.out_end - net.out_start);
        if (sent < 0) return sent == SOCKET_AGAIN;
        net.out_start += size_t(sent);
    }
    net.out_start = net.out_end = 0;
    return true;
}

// The control bytes first, then our data; but data the socket took part of
// is finished before any control byte goes, which could otherwise land
// between the two bytes of a doubled 0xFF. False when the socket went away.
bool flush_out(NetPort& net) {
    if (net.out_start != 0) {
        if (!send_data(net)) return false;
        if (net.out_start != 0) return true;  // no room for the rest yet
    }
    const uint8_t* control = nullptr;
    size_t n;
    while (net.mode != Mode::RAW && (n = telnet_pending(&net.telnet, &control)) != 0) {
        const long sent = socket_send(net.connection, control, n);
        if (sent < 0) return sent == SOCKET_AGAIN;
        telnet_sent(&net.telnet, size_t(sent));
        if (size_t(sent) < n) return true;
    }
    return send_data(net);
}

bool control_waits(NetPort& net) {
    const uint8_t* control = nullptr;
    return net.mode != Mode::RAW && telnet_pending(&net.telnet, &control) != 0;
}

// Waits until the socket shows one of want or fails (what it showed), or a
// break or the deadline comes (0). A wake for something else (a system may
// signal more than it was asked for) waits again. Without a socket (a
// connect that failed) only the deadline or a break ends it.
unsigned wait_on(Socket* socket, unsigned want, int64_t deadline_ns) {
    for (;;) {
        if (socket == nullptr) {
            host_wait(nullptr, 0, deadline_ns);
            return 0;
        }
        HostWatch w = socket_watch(socket, want);
        if (host_wait(&w, 1, deadline_ns) <= 0) return 0;
        const unsigned seen = socket_seen(socket, w) & (want | HOST_FAILED);
        if (seen != 0) return seen;
    }
}

// What has arrived is dropped, up to READ_AWAY_BYTES at a time, so that a
// server that sends without end cannot hold the close: false when the
// connection ended.
bool read_away(Socket* socket) {
    uint8_t scrap[4096];
    for (size_t taken = 0; taken < READ_AWAY_BYTES;) {
        const long n = socket_receive(socket, scrap, sizeof scrap);
        if (n < 0) return n == SOCKET_AGAIN;
        taken += size_t(n);
    }
    return true;
}

// Until the other end hangs up, or the deadline or a break comes. What it
// sends meanwhile is read away: Windows tells of the hang-up only once the
// bytes before it are read.
void await_hang_up(Socket* socket, int64_t deadline_ns) {
    while (wait_on(socket, HOST_READABLE | HOST_HANG_UP, deadline_ns) == HOST_READABLE &&
           read_away(socket)) {
    }
}

void net_close(Port* port) {
    NetPort& net = net_of(port);
    // The first stray IAC is a note of the engine's; how many came, once.
    if (net.mode != Mode::RAW && telnet_stray_iacs(&net.telnet) != 0)
        log_event("telnet: IAC before a byte that is no command %lu times",
                  static_cast<unsigned long>(telnet_stray_iacs(&net.telnet)));
    // What is still ours goes to the system, which sends it after we are
    // gone: bytes hand_over took but the socket had no room for yet are
    // waited on here (at most CLOSE_SEND_NS; a user break ends the wait), as
    // a tty's close waits for its line to drain. The server then gets until
    // CLOSE_GRACE_NS after our last bytes to pass them on, unless it hangs
    // up first or a user break comes. Then our side ends and what the other
    // side sent meanwhile is read away, so the end is an orderly one rather
    // than a reset.
    if (net.state == State::OPEN) {
        const int64_t limit = host_now_ns() + CLOSE_SEND_NS;
        bool waited = false;
        while (net.out_end != net.out_start || control_waits(net)) {
            waited = true;
            if (!wait_on(net.connection, HOST_WRITABLE, limit) || !flush_out(net)) break;
        }
        if (waited) net.last_data_ns = host_now_ns();
    }
    if (net.state == State::OPEN && net.last_data_ns != 0)
        await_hang_up(net.connection, net.last_data_ns + CLOSE_GRACE_NS);
    if (net.state == State::OPEN) {
        socket_shutdown_sending(net.connection);
        read_away(net.connection);
    }
    forget(net);
    delete &net;
}

const char* net_error(Port* port) { return net_of(port).error; }

long net_modem_lines(Port* port) {
    NetPort& net = net_of(port);
    if (net.mode != Mode::RFC2217 || !telnet_modem_state_known(&net.telnet)) return 0;
    return telnet_modem_state(&net.telnet) & 0xF0;
}

bool net_has_modem_lines(Port* port) {
    NetPort& net = net_of(port);
    return net.mode == Mode::RFC2217;
}

size_t net_hand_over_size(Port* port) {
    NetPort& net = net_of(port);
    return port_hand_over(net.mode == Mode::RFC2217);
}

bool net_held(Port* port) {
    NetPort& net = net_of(port);
    return net.mode == Mode::RFC2217 && telnet_flow_suspended(&net.telnet);
}

long net_hand_over(Port* port, const uint8_t* bytes, size_t count) {
    NetPort& net = net_of(port);
    if (net.state != State::OPEN) return 0;
    if (!flush_out(net)) return PORT_WENT_AWAY;
    if (net.out_end != 0 || control_waits(net) || net_held(port)) return 0;
    size_t taken = count;
    if (net.mode == Mode::RAW) {
        std::memcpy(net.out, bytes, count < sizeof net.out ? count : sizeof net.out);
        taken = count < sizeof net.out ? count : sizeof net.out;
        net.out_end = taken;
    } else {
        net.out_end = telnet_escape(bytes, count, net.out, sizeof net.out, &taken);
    }
    if (!flush_out(net)) return PORT_WENT_AWAY;
    if (taken != 0) net.last_data_ns = host_now_ns();
    return long(taken);
}

long net_queued(Port* port) {
    NetPort& net = net_of(port);
    return long(net.out_end - net.out_start);
}

// The requests of COM-PORT-OPTION go out once the server agrees to it: the
// line's settings asked for (never changed), DTR and RTS raised, flow
// control none, the modem lines reported, and the purge asked for at open.
void send_requests(NetPort& net) {
    if (net.mode != Mode::RFC2217 || !telnet_com_port_agreed(&net.telnet)) return;
    Telnet* t = &net.telnet;
    if (!net.requests_sent) {
        net.requests_sent =
            telnet_request_line_settings(t, TelnetLineSettings{}) &&
            telnet_set_control(t, CONTROL_NO_FLOW) && telnet_set_control(t, CONTROL_DTR_ON) &&
            telnet_set_control(t, CONTROL_RTS_ON) && telnet_set_modemstate_mask(t, LINES_REPORTED);
    }
    if (net.requests_sent && net.purge_wanted) net.purge_wanted = !telnet_purge_receive(t);
}

void log_negotiation(NetPort& net) {
    while (const char* note = telnet_take_note(&net.telnet)) log_event("telnet: %s", note);
    const TelnetLineSettings s = telnet_line_settings(&net.telnet);
    if (net.settings_logged || s.baud == 0 || s.data_size == 0 || s.parity == 0 || s.stop_size == 0)
        return;
    static const char* const parities[] = {
        "?", "-parenb", "parenb parodd", "parenb -parodd", "parenb mark", "parenb space"};
    log_event("line as the server reports it: %u cs%u %s %s", unsigned(s.baud),
              unsigned(s.data_size), parities[s.parity <= 5 ? s.parity : 0],
              s.stop_size == 2 ? "cstopb" : "-cstopb");
    net.settings_logged = true;
}

// A server that leaves Nagle's algorithm on (ser2net's accepter or socat
// without nodelay) sends the end of a block only once the start of it is
// acknowledged; our reply to every block makes the system delay its
// acknowledgements (about 40 ms on Linux, 200 ms on Windows), so every block
// would wait that long. Linux keeps the quick mode only until we send
// again, so it is asked for after every read; it also sends the
// acknowledgement that waits at once.
void acknowledge_at_once(NetPort& net) { socket_acknowledge_at_once(net.connection); }

// A server that does not double 0xFF in its data (an emulator's "telnet"
// serial port) damages every block that holds one, and the transfer fails
// after its retries: the user is told once what to use instead.
void tell_of_stray_iacs(NetPort& net) {
    if (net.stray_iacs_told || telnet_stray_iacs(&net.telnet) == 0) return;
    net.stray_iacs_told = true;
    screen_notice("the server does not double 0xFF (not Telnet): use tcp:// for it");
}

// Raw bytes from the socket into `in`; false when the connection ended.
bool fill_in(NetPort& net) {
    if (net.in_start == net.in_end) net.in_start = net.in_end = 0;
    if (net.in_end == sizeof net.in) return true;
    const long n = socket_receive(net.connection, net.in + net.in_end, sizeof net.in - net.in_end);
    if (n < 0) return n == SOCKET_AGAIN;
    net.in_end += size_t(n);
    acknowledge_at_once(net);
    return true;
}

long net_take(Port* port, uint8_t* dst, size_t room) {
    NetPort& net = net_of(port);
    if (net.state != State::OPEN) return 0;
    const bool alive = fill_in(net);
    size_t got = 0;
    if (net.mode == Mode::RAW) {
        got = net.in_end - net.in_start < room ? net.in_end - net.in_start : room;
        std::memcpy(dst, net.in + net.in_start, got);
        net.in_start += got;
    } else {
        size_t used = 0;
        got = telnet_receive(&net.telnet, net.in + net.in_start, net.in_end - net.in_start, dst,
                             room, &used);
        net.in_start += used;
        net.engine_blocked = used == 0 && net.in_start != net.in_end;
        send_requests(net);
        log_negotiation(net);
        tell_of_stray_iacs(net);
        if (!flush_out(net)) return PORT_WENT_AWAY;
    }
    if (got == 0 && !alive) return PORT_WENT_AWAY;
    return long(got);
}

unsigned net_wait(Port* port, int64_t deadline_ns, unsigned wanted, size_t) {
    NetPort& net = net_of(port);
    Socket* socket = net.state == State::LISTENING ? net.listener : net.connection;
    unsigned want = net.state == State::CONNECTING ? HOST_WRITABLE : HOST_READABLE;
    const bool room = (wanted & PORT_ROOM) != 0 && !net_held(port);
    if (net.state == State::OPEN && (room || net.out_end != 0 || control_waits(net)))
        want |= HOST_WRITABLE;
    // What the engine still holds is input to take at once, unless it waits
    // for its replies to go out first.
    if (net.in_start != net.in_end && !net.engine_blocked) return PORT_INPUT;
    const unsigned shown = wait_on(socket, want, deadline_ns);
    unsigned seen = 0;
    if (shown & HOST_READABLE) seen |= PORT_INPUT;
    if (shown & HOST_WRITABLE) {
        if (net.state == State::OPEN) flush_out(net);
        seen |= PORT_ROOM;
    }
    if (shown & HOST_FAILED) seen |= PORT_GONE;
    return seen;
}

// Where a tty drops what its device received, the socket's queue is read
// away and an RFC 2217 server is asked to drop what its port received.
void net_purge(Port* port) {
    NetPort& net = net_of(port);
    uint8_t scrap[4096];
    while (net_take(port, scrap, sizeof scrap) > 0) {
    }
    if (net.mode == Mode::RFC2217) {
        net.purge_wanted = true;
        send_requests(net);
        flush_out(net);
    }
}

uint32_t net_line_speed(Port* port, uint8_t* bits) {
    NetPort& net = net_of(port);
    const TelnetLineSettings s = telnet_line_settings(&net.telnet);
    const bool known = net.mode == Mode::RFC2217 && s.baud != 0 && s.data_size != 0;
    *bits = uint8_t(1 + s.data_size + (s.parity > 1 ? 1 : 0) + (s.stop_size == 2 ? 2 : 1));
    return known ? s.baud : 0;
}

void net_describe(Port* port, char* text, size_t room) {
    NetPort& net = net_of(port);
    std::snprintf(text, room, "%s, %s", net.device_name,
                  net.mode == Mode::RFC2217 ? "line settings as the server reports them"
                                            : "line settings unknown");
}

void net_peer(Port* port, char* text, size_t room) {
    std::snprintf(text, room, "%s", net_of(port).peer_name);
}

}  // namespace

extern const PortKind net_port = {
    .name = "network",
    .claims = net_claims,
    .open = net_open,
    .opening = net_opening,
    .close = net_close,
    .error = net_error,
    .modem_lines = net_modem_lines,
    .has_modem_lines = net_has_modem_lines,
    .hand_over_size = net_hand_over_size,
    .held = net_held,
    .hand_over = net_hand_over,
    .queued = net_queued,
    .take = net_take,
    .wait = net_wait,
    .purge = net_purge,
    .line_speed = net_line_speed,
    .describe = net_describe,
    .peer = net_peer,
};
