#pragma once

// What the start-up benchmark's child processes print: "FRAME <peak resident KiB>" once the
// first frame of a window is on screen.

#include <cstdio>
#include <cstring>

#include <QQuickWindow>

namespace FirstFrame {

// The process's peak resident memory in KiB, from /proc; 0 when it cannot be read.
inline long PeakKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long peak = 0;
    while (std::fgets(line, sizeof(line), status))
        if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
    std::fclose(status);
    return peak;
}

inline void Report() {
    std::printf("FRAME %ld\n", PeakKiB());
    std::fflush(stdout);
}

// Reports the window's first swapped frame and ends the process at once. Direct: the
// threaded render loop swaps on its own thread, and nothing after the frame matters.
inline void ExitOnFirstFrame(QQuickWindow* window) {
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        Report();
        std::_Exit(0);
    }, Qt::DirectConnection);
}

}  // namespace FirstFrame
