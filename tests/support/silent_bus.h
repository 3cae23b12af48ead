#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include <QString>

namespace Vantrel::Testing {

// A socket where a bus would listen, whose listener takes every connection and never says a
// word: a bus that hangs. It stops when it is destroyed.
class SilentBus {
public:
    explicit SilentBus(const QString& socket);
    ~SilentBus();
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    // "unix:path=…", or empty when the socket could not be made.
    QString Address() const { return address_; }
    // The connections it took so far.
    int Taken() const;

private:
    void Serve();

    QString address_;
    int listening_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> taken_;
    std::atomic<int> count_{0};
    std::thread thread_;
};

}  // namespace Vantrel::Testing
