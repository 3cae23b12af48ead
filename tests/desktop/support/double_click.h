#pragma once

#include <QGuiApplication>
#include <QStyleHints>

namespace Tarvio::Testing {

// The platform's double-click interval, changed by a test and set back when it ends.
class DoubleClickInterval {
public:
    DoubleClickInterval() : saved_(QGuiApplication::styleHints()->mouseDoubleClickInterval()) {}
    ~DoubleClickInterval() { Set(saved_); }
    DoubleClickInterval(const DoubleClickInterval&) = delete;
    DoubleClickInterval& operator=(const DoubleClickInterval&) = delete;

    static void Set(int ms) { QGuiApplication::styleHints()->setMouseDoubleClickInterval(ms); }

private:
    int saved_;
};

}  // namespace Tarvio::Testing
