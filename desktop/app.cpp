#include "app.h"

#include <QGuiApplication>

#include "app_model.h"
#include "core/data_layout.h"
#include "crash_log.h"
#include "main_window.h"
#include "sign_in_window.h"
#include "style.h"

namespace Tarvio {

App::App(int& argc, char** argv) {
    InstallCrashLog(Vantrel::DataLayout::CrashLog(Vantrel::DataLayout::Root(AppModel::Root())));
    // The sign-in browser loads with its window, long after this.
    SignInWindow::PrepareApplication();
    application_ = std::make_unique<QGuiApplication>(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tarvio"));
    QGuiApplication::setOrganizationName(QStringLiteral("Zendrik"));
    QGuiApplication::setApplicationVersion(AppModel::Version());
}

App::~App() = default;

int App::Run() {
    ConfigureStyle();
    window_ = std::make_unique<MainWindow>();
    window_->Show();
    return application_->exec();
}

}  // namespace Tarvio
