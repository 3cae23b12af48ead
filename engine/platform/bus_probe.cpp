/*
 * Decides whether a D-Bus address leads to a bus that accepts a connection but then never answers
 * within one time bound. BusIsSilent walks the address's entries in order and builds a unix or
 * numeric tcp endpoint from each. At the first endpoint that accepts, it sends the EXTERNAL
 * authentication with the user id, and after OK sends BEGIN and a Hello call, waiting for anything
 * back. Every step shares one deadline, so the bound covers the whole probe. Only running out of
 * time counts as silent; any reply, refusal, close or unusable entry does not.
 */
#include "platform/bus_probe.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include <QList>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Vantrel::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Answered and Silent settle the probe; NotThere moves on to the next entry.
enum class Outcome { Answered, Silent, NotThere };

// Where one entry of an address leads; none for a transport that isn't tried.
struct Endpoint {
    sockaddr_storage Address{};
    // A Length of 0 marks an entry that is skipped rather than tried.
    socklen_t Length = 0;
};

// A socket that closes itself.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copies are deleted so the descriptor is closed exactly once.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// The keys of one entry ("unix:path=/run/user/1000/bus,guid=..."), their values unescaped.
std::optional<QByteArray> Value(const QByteArray& entry, const QByteArray& key) {
    // The text after the first colon is split at commas, the first matching key wins, and its
    // value is percent-decoded: "path=/tmp/a%20b" gives "/tmp/a b".
    const qsizetype colon = entry.indexOf(':');
    for (const QByteArray& pair : entry.mid(colon + 1).split(',')) {
        if (pair.startsWith(key + '=')) return QByteArray::fromPercentEncoding(pair.mid(key.size() + 1));
    }
    return std::nullopt;
}

std::optional<Endpoint> UnixEndpoint(const QByteArray& entry) {
    Endpoint endpoint;
    auto* address = reinterpret_cast<sockaddr_un*>(&endpoint.Address);
    address->sun_family = AF_UNIX;
    QByteArray path;
    bool abstract = false;
    // A path comes first, then an abstract name, then runtime=yes, which means
    // $XDG_RUNTIME_DIR/bus.
    if (const auto named = Value(entry, "path")) {
        path = *named;
    } else if (const auto name = Value(entry, "abstract")) {
        path = *name;
        abstract = true;
    } else if (Value(entry, "runtime") == "yes") {
        path = qgetenv("XDG_RUNTIME_DIR") + "/bus";
    } else {
        // "dir" and "tmpdir" serve listening only.
        return Endpoint{};
    }
    // An abstract name starts after a leading NUL byte in sun_path and so has one byte less room.
    // A path name needs room for its terminating NUL. An empty or too long name skips the entry
    // instead of ending the probe.
    const size_t room = sizeof address->sun_path - (abstract ? 1 : 0);
    if (path.isEmpty() || size_t(path.size()) >= room) return Endpoint{};
    std::memcpy(address->sun_path + (abstract ? 1 : 0), path.constData(), size_t(path.size()));
    // The length counts the leading NUL for an abstract name and the trailing NUL for a path: a
    // 6-byte path gives offsetof(sun_path) + 7.
    endpoint.Length = socklen_t(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + size_t(path.size()) +
                                (abstract ? 0 : 1));
    return endpoint;
}

// Only a numeric host: a name to look up could wait on its own.
std::optional<Endpoint> TcpEndpoint(const QByteArray& entry) {
    // AI_NUMERICHOST makes getaddrinfo refuse any host name, the default "localhost" included,
    // with EAI_NONAME. The nullopt returned for that ends the whole probe as not silent, while
    // other lookup errors only skip the entry.
    const QByteArray host = Value(entry, "host").value_or("localhost");
    const QByteArray port = Value(entry, "port").value_or(QByteArray());
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    const QByteArray family = Value(entry, "family").value_or(QByteArray());
    hints.ai_family = family == "ipv4" ? AF_INET : family == "ipv6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.constData(), port.constData(), &hints, &found);
    if (error == EAI_NONAME) return std::nullopt;
    if (error != 0 || !found) return Endpoint{};
    Endpoint endpoint;
    // Only the first address getaddrinfo returns is tried.
    std::memcpy(&endpoint.Address, found->ai_addr, found->ai_addrlen);
    endpoint.Length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return endpoint;
}

// Until `deadline`, whether `fd` becomes ready for `events`.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
        // Rounding up keeps a remainder under a millisecond from becoming a 0 timeout that polls
        // without waiting: 0.3 ms left waits 1 ms. EINTR loops and recomputes the time left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, int(left));
        // poll also reports a hang-up or an error as ready, so a peer that closes counts as ready.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Connects `fd`: Answered once connected, NotThere when nothing listens, Silent when the
// deadline passed first.
Outcome Connect(int fd, const Endpoint& endpoint, Clock::time_point deadline) {
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.Address), endpoint.Length) != 0) {
        if (errno == EINTR) continue;
        // Retries every 10 ms until the shared deadline passes.
        if (errno == EAGAIN) {
            // A unix socket whose queue of connections is full: no one takes them.
            if (Clock::now() >= deadline) return Outcome::Silent;
            ::usleep(10000);
            continue;
        }
        // Any other error, such as a refusal or a missing socket file, means nothing listens
        // there.
        if (errno != EINPROGRESS) return Outcome::NotThere;
        if (!WaitFor(fd, POLLOUT, deadline)) return Outcome::Silent;
        int error = 0;
        socklen_t size = sizeof error;
        // After a non-blocking connect finishes, SO_ERROR tells whether it succeeded.
        const bool connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        return connected ? Outcome::Answered : Outcome::NotThere;
    }
    return Outcome::Answered;
}

// A method call of Hello to the bus, little-endian, serial 1, no body.
QByteArray Hello() {
    QByteArray message("l\x01\x00\x01", 4);
    const auto number = [&](quint32 value) {
        for (int byte = 0; byte < 4; ++byte) message.append(char((value >> (8 * byte)) & 0xFF));
    };
    const auto align = [&] {
        while (message.size() % 8) message.append('\0');
    };
    number(0);  // body length
    number(1);  // serial
    // Space is kept here for the header field array's length, which is written once the fields are
    // known.
    const qsizetype fieldsAt = message.size();
    number(0);
    const auto field = [&](char code, char signature, const QByteArray& value) {
        // Each header field starts on an 8-byte boundary and holds a code byte, a one-character
        // signature, the string's length, the string and a NUL.
        align();
        message.append(code).append('\x01').append(signature).append('\0');
        number(quint32(value.size()));
        message.append(value).append('\0');
    };
    field(1, 'o', "/org/freedesktop/DBus");
    field(6, 's', "org.freedesktop.DBus");
    field(2, 's', "org.freedesktop.DBus");
    field(3, 's', "Hello");
    // The array length counts only the fields, excluding its own 4 bytes and the final padding.
    const quint32 fields = quint32(message.size() - fieldsAt - 4);
    for (int byte = 0; byte < 4; ++byte) message[fieldsAt + byte] = char((fields >> (8 * byte)) & 0xFF);
    // The header is padded to a multiple of 8, where the empty body would begin.
    align();
    return message;
}

bool Send(int fd, const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A send of
        // 0 bytes or an error returns false.
        const ssize_t done = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        sent += done;
    }
    return true;
}

// Reads until a line of the handshake has come, the bus closed, or the deadline passed; none
// for the last.
std::optional<QByteArray> Line(int fd, Clock::time_point deadline) {
    QByteArray got;
    while (!got.contains("\r\n")) {
        if (!WaitFor(fd, POLLIN, deadline)) return std::nullopt;
        char buffer[512];
        const ssize_t read = ::recv(fd, buffer, sizeof buffer, 0);
        if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // On close or an error, whatever arrived so far is returned, possibly empty. Try treats
        // that as an answer unless it starts with "OK ".
        if (read <= 0) break;
        got.append(buffer, read);
    }
    return got;
}

Outcome Try(const Endpoint& endpoint, Clock::time_point deadline) {
    // The socket is non-blocking so that connect and every read wait only through poll under the
    // deadline. A failure to create it moves on to the next entry.
    const Socket socket(::socket(endpoint.Address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) return Outcome::NotThere;
    if (const Outcome connected = Connect(socket.Get(), endpoint, deadline); connected != Outcome::Answered)
        return connected;
    // A closed or refusing bus is an answer: libdbus gives up on it at once as well.
    const QByteArray uid = QByteArray::number(qulonglong(::getuid())).toHex();
    if (!Send(socket.Get(), QByteArray("\0AUTH EXTERNAL ", 15) + uid + "\r\n")) return Outcome::Answered;
    const std::optional<QByteArray> answer = Line(socket.Get(), deadline);
    if (!answer) return Outcome::Silent;
    // A rejection or any reply other than OK counts as an answer.
    if (!answer->startsWith("OK ") || !Send(socket.Get(), "BEGIN\r\n" + Hello())) return Outcome::Answered;
    // Any reply or a close after Hello means the bus is alive.
    return WaitFor(socket.Get(), POLLIN, deadline) ? Outcome::Answered : Outcome::Silent;
}

}  // namespace

bool BusIsSilent(const QByteArray& address, std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    // libdbus takes the first entry that it can connect to.
    for (const QByteArray& entry : address.split(';')) {
        std::optional<Endpoint> endpoint;
        // An entry of any other transport leaves endpoint empty, which ends the probe as not
        // silent. An empty entry, such as after a trailing ";", is skipped.
        if (entry.startsWith("unix:"))
            endpoint = UnixEndpoint(entry);
        else if (entry.startsWith("tcp:"))
            endpoint = TcpEndpoint(entry);
        else if (entry.trimmed().isEmpty())
            endpoint = Endpoint{};
        if (!endpoint) return false;
        if (endpoint->Length == 0) continue;
        // The first entry that answers or stays silent decides; when no entry is reached, the
        // result is false.
        switch (Try(*endpoint, deadline)) {
        case Outcome::Answered: return false;
        case Outcome::Silent: return true;
        case Outcome::NotThere: break;
        }
    }
    return false;
}

}  // namespace Vantrel::Platform
