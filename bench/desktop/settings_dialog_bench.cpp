// Opening the settings dialog over four installed tools: the controller reads
// the settings, the sign-in files, the tool state and the tool folders, and the
// QML view is built, laid out, opened and drawn. All of it runs on the UI
// thread; the figure is that thread's time.

#include <benchmark/benchmark.h>

#include <ctime>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "app_model.h"
#include "settings_dialog.h"
#include "style.h"
#include "tools/tool_manager.h"
#include "tools/tool_source.h"

namespace Tarvio {
namespace {

using Vantrel::ToolManager;
using Vantrel::ToolSource;

// Each tool's files in its version folder, and the state that names them.
void InstallTools(const QString& root, const QList<ToolSource>& sources) {
    ToolManager writer(root, nullptr, sources, {}, [] { return QDateTime::currentDateTime(); });
    ToolManager::State state;
    for (const ToolSource& source : sources) {
        const QString version = QStringLiteral("1.0.%1").arg(state.Versions.size());
        for (const QString& executable : source.Executables) {
            const QString path = root + "/tools/" + source.Id + "/" + version + "/" + executable;
            QDir().mkpath(path.left(path.lastIndexOf(u'/')));
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write("#!/bin/sh\n");
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        state.SetVersion(source.Id, version);
    }
    state.LastUpdateCheck = QDateTime::currentDateTime().addSecs(-7200);
    writer.Save(state);
}

// The UI thread's own time: on a shared machine the wall clock also counts
// the time other processes hold the cores.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool WaitUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 30'000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void SettingsDialogOpen(benchmark::State& state) {
    ConfigureStyle();
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    const QList<ToolSource> sources = Vantrel::ToolCatalogue(Vantrel::ToolHosts::Fixed(), false).Sources();
    InstallTools(root, sources);

    AppModel::EngineParts parts;
    parts.Root = root;
    parts.Tools = std::make_shared<ToolManager>(root, nullptr, sources, QStringList{},
                                                [] { return QDateTime::currentDateTime(); });
    AppModel model(std::move(parts));

    QQmlEngine engine;
    QQmlComponent host(&engine);
    host.setData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 640
    height: 900
    visible: true
    property alias loader: loader
    function show(controller) { loader.setSource("SettingsDialogView.qml", { dialog: controller }) }
    Loader { id: loader }
}
)",
                 QUrl(QStringLiteral("qrc:/qt/qml/Tarvio/qml/BenchHost.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(host.create()));
    if (!window) {
        state.SkipWithError(host.errorString().toUtf8().constData());
        return;
    }
    auto* loader = window->property("loader").value<QObject*>();
    WaitUntil([&] { return window->isExposed(); });

    for (auto _ : state) {
        const double start = ThreadSeconds();
        auto* controller = new SettingsDialog(&model);
        QMetaObject::invokeMethod(window.get(), "show", Q_ARG(QVariant, QVariant::fromValue(controller)));
        QObject* popup = loader->property("item").value<QObject*>();
        if (!popup || !WaitUntil([&] { return popup->property("opened").toBool(); })) {
            state.SkipWithError("the dialog did not open");
            return;
        }
        // Lay out and draw the first frame of the open dialog.
        window->grabWindow();
        state.SetIterationTime(ThreadSeconds() - start);
        // The view goes before its controller, as the main window does it.
        loader->setProperty("source", QUrl());
        controller->deleteLater();
        QCoreApplication::processEvents();
    }
    if (model.Tools().Status().size() != 4) state.SkipWithError("expected four tools");
}
BENCHMARK(SettingsDialogOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace Tarvio
