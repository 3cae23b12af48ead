/*
 * Listens on a Unix socket and accepts connections on a background thread without ever reading
 * from or writing to them, keeping each one open until destruction. A self-pipe stops the thread:
 * the destructor writes one byte, poll wakes on it, and the thread returns before the sockets are
 * closed.
 */
#include "support/silent_bus.h"

#include <cstring>

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Vantrel::Testing {

SilentBus::SilentBus(const QString& socket) {
    const QByteArray path = QFile::encodeName(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit sun_path with its terminating zero, or a failed pipe, leaves
    // Address() empty and no thread running.
    if (size_t(path.size()) >= sizeof address.sun_path || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening_ < 0 || ::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, 64) != 0)
        return;
    address_ = "unix:path=" + socket;
    thread_ = std::thread([this] { Serve(); });
}

SilentBus::~SilentBus() {
    if (thread_.joinable()) {
        const char byte = 0;
        if (::write(stop_[1], &byte, 1) == 1) thread_.join();
    }
    for (const int fd : taken_) ::close(fd);
    for (const int fd : {listening_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
}

int SilentBus::Taken() const { return count_.load(); }

void SilentBus::Serve() {
    while (true) {
        pollfd wait[2] = {{listening_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0 || (wait[1].revents & POLLIN)) return;
        const int connection = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Only this thread touches taken_ before the join; Taken() reads the atomic count instead.
        taken_.push_back(connection);
        ++count_;
    }
}

}  // namespace Vantrel::Testing
