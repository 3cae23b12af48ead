// The program as the start-up benchmarks start it: main.cpp's entry over the data root in
// TRV_ROOT. "main" prints "FRAME <peak KiB>" at the first frame and ends at once; "shown"
// and "minimised" keep running after it (the window minimised first for the latter) and
// print "READY" once the window is in that state, for the idle benchmark to watch.

#include <cstdio>
#include <cstring>

#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>

#include "app.h"
#include "first_frame.h"
#include "startup_hook.h"

namespace {

enum class Kind { Main, Shown, Minimised };

// Hooks the first Qt Quick window it sees, before that window's first expose reaches its
// render loop: the program keeps its window to itself.
class FirstWindow : public QObject {
public:
    explicit FirstWindow(Kind kind) : kind_(kind) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QQuickWindow*>(watched);
        if (!window || event->type() != QEvent::Expose || hooked_) return false;
        hooked_ = true;
        if (kind_ == Kind::Main) {
            FirstFrame::ExitOnFirstFrame(window);
            return false;
        }
        QObject::connect(window, &QQuickWindow::frameSwapped, this, [this, window] {
            if (ready_) return;
            ready_ = true;
            if (kind_ == Kind::Minimised) window->showMinimized();
            std::puts("READY");
            std::fflush(stdout);
        }, Qt::QueuedConnection);
        return false;
    }

private:
    Kind kind_;
    bool hooked_ = false;
    bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "main";
    const Kind kind = std::strcmp(mode, "shown") == 0       ? Kind::Shown
                      : std::strcmp(mode, "minimised") == 0 ? Kind::Minimised
                                                            : Kind::Main;
    Tarvio::RunStartupHook(argc, argv);
    Tarvio::App app(argc, argv);
    FirstWindow hook(kind);
    qApp->installEventFilter(&hook);
    return app.Run();
}
