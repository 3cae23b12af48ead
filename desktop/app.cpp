#include "app.h"

#include <cstdio>

#include <QGuiApplication>
#include <QPointer>

#include "app_model.h"
#include "core/data_layout.h"
#include "crash_log.h"
#include "main_window.h"
#include "session_bus.h"
#include "sign_in_window.h"
#include "single_instance.h"
#include "start_problem.h"
#include "startup_hook.h"
#include "style.h"

namespace Tarvio {

App::App(int& argc, char** argv) : argc_(&argc), argv_(argv) {
    const QString root = Vantrel::DataLayout::Root(AppModel::Root());
    InstallCrashLog(Vantrel::DataLayout::CrashLog(root));
    instance_ = std::make_unique<SingleInstance>(root);
    try {
        claim_ = instance_->Acquire();
    } catch (const SingleInstance::LockError& error) {
        lockError_ = error.Message();
        return;
    }
    if (claim_ == SingleInstance::Claim::HeldElsewhere) {
        // Enough for the bus; no window, so no display is needed either.
        application_ = std::make_unique<QCoreApplication>(argc, argv);
        return;
    }
    // Only the copy that holds the folder touches the install: it may apply a waiting update
    // and become the new version here, keeping the folder through the exec.
    if (const std::optional<QString> refused = RunStartupHook(argc, argv)) {
        lockError_ = *refused;
        return;
    }
    // The sign-in browser loads with its window, long after this.
    SignInWindow::PrepareApplication();
    application_ = std::make_unique<QGuiApplication>(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tarvio"));
    QGuiApplication::setOrganizationName(QStringLiteral("Zendrik"));
    QGuiApplication::setApplicationVersion(AppModel::Version());
}

App::~App() = default;

int App::Run() {
    if (!lockError_.isEmpty()) {
        TellStartProblem(*argc_, argv_, lockError_);
        return 1;
    }
    if (claim_ == SingleInstance::Claim::HeldElsewhere) {
        // The request is served either way: the running copy is the one to use.
        QString said = QStringLiteral("Tarvio is already running.");
        if (!instance_->AskToShow()) {
            QString why = NoSessionBusReason();
            if (why.isEmpty()) why = QStringLiteral("it didn't answer on the session bus");
            said += QStringLiteral(" Its window couldn't be brought forward: ") + why + u'.';
        }
        std::fputs((said + u'\n').toLocal8Bit().constData(), stderr);
        return 0;
    }
    ConfigureStyle();
    AppModel::EngineParts parts;
    // Only the holder of the folder's own lock clears what earlier runs left: a copy started
    // without the runtime folder may be running on it beside this one.
    if (!instance_->UnlockedReason().isEmpty()) parts.UnlockedFolder = instance_->UnlockedReason();
    window_ = std::make_unique<MainWindow>(std::make_unique<AppModel>(std::move(parts)));
    instance_->Listen([window = QPointer<MainWindow>(window_.get())] {
        if (window) window->BringForward();
    });
    window_->Show();
    return application_->exec();
}

}  // namespace Tarvio
