#include <gtest/gtest.h>

#include <chrono>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "app_model.h"
#include "app_settings.h"
#include "desktop/support/model_fixture.h"
#include "desktop/support/window_driver.h"
#include "download/download_queue.h"
#include "support/engine_double.h"
#include "support/test_support.h"

// Renders the main window's states to PNG files for people to look at. Runs only when
// TRV_SCREENSHOTS names the folder to write into (scripts/screenshots sets it, with the
// scale and the palette in the file names' suffix TRV_SCREENSHOT_SUFFIX).
namespace Tarvio::Testing {
namespace {

using namespace std::chrono_literals;
using Vantrel::Testing::Err;
using Vantrel::Testing::Out;
using Vantrel::Testing::WaitUntil;
using State = Vantrel::ItemState;

QJsonObject Scripted(const QString& match, const QJsonArray& steps, int exitCode = 0) {
    return {{"match", QJsonArray{match}}, {"steps", steps}, {"exit", exitCode}};
}

QJsonObject WaitFor(const QString& file) { return {{"wait_for", "{here}/" + file}, {"timeout", 120}}; }

QString SizeLine(const QString& sizes) { return "TRVSIZE|" + sizes + R"(|225|NA|"A walk along the river at dusk")"; }

class Screenshots : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = qEnvironmentVariable("TRV_SCREENSHOTS");
        if (folder_.isEmpty()) GTEST_SKIP() << "TRV_SCREENSHOTS is not set";
        QDir().mkpath(folder_);
        suffix_ = qEnvironmentVariable("TRV_SCREENSHOT_SUFFIX");
    }

    void Shoot(WindowDriver& w, const QString& name, QSize size = QSize(540, 710)) {
        QQuickWindow* window = w.Window().Window();
        window->resize(size);
        ASSERT_TRUE(WaitUntil([&] { return window->size() == size; }));
        Vantrel::Testing::Spin(300ms);
        const QImage image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(folder_ + "/" + name + suffix_ + ".png"));
    }

    void Go(const QString& file) {
        Vantrel::Testing::WriteFile(QFileInfo(fixture_.Engine()).dir().filePath(file), "");
    }

    std::unique_ptr<AppModel> ReadyModel() {
        fixture_.InstallTools();
        auto model = fixture_.Model();
        model->Settings().VideoFolder = fixture_.Folder("Videos");
        model->Settings().AudioFolder = fixture_.Folder("Music");
        return model;
    }

    QString folder_;
    QString suffix_;
    ModelFixture fixture_;
};

TEST_F(Screenshots, SetUp) {
    {
        // The set-up waits at deno's download, so the bar stops part of the way; closing the
        // window stops the set-up.
        fixture_.PublishTools();
        fixture_.HoldDenoDownload();
        WindowDriver w(fixture_.Model(fixture_.Parts(fixture_.Fetcher(std::chrono::minutes(5)))));
        ASSERT_TRUE(WaitUntil([&] { return w.Item("setupProgress")->property("value").toDouble() > 0.2; }, 60s));
        Shoot(w, "setup");
    }
    ModelFixture empty;
    empty.Releases();  // a release source that has nothing
    WindowDriver w(empty.Model());
    ASSERT_TRUE(WaitUntil([&] { return w.Shown("tryAgainButton"); }, 60s));
    Shoot(w, "setup-failed");
    Shoot(w, "setup-failed-400", QSize(400, 600));
}

TEST_F(Screenshots, EmptyList) {
    WindowDriver w(ReadyModel());
    Shoot(w, "empty");
    Shoot(w, "empty-400", QSize(400, 600));
    Shoot(w, "empty-1000", QSize(1000, 700));

    // The dialogs take the window's palette.
    w.Window().OnSettings();
    ASSERT_TRUE(WaitUntil([&] { return w.Window().Window()->findChild<QObject*>("settingsDialog") != nullptr; }));
    Shoot(w, "settings");
    Shoot(w, "settings-420", QSize(420, 480));
    // The folder picker, in a folder of folders with the first one selected.
    const QString folders = fixture_.Folder("Folders");
    for (const char* name : {"Clips", "Music", "Shows"}) QDir().mkpath(folders + "/" + name);
    w.Object("videoPicker")->setProperty("currentFolder", QUrl::fromLocalFile(folders));
    w.Click("chooseVideoFolder");
    QObject* picker = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (QObject* object : w.Window().Window()->findChildren<QObject*>())
            if (object->inherits("QQuickFolderDialogImpl") && object->property("opened").toBool()) picker = object;
        return picker != nullptr;
    }));
    for (auto* list : picker->findChildren<QQuickItem*>())
        if (list->inherits("QQuickListView") && list->objectName().endsWith("DialogListView")) {
            ASSERT_TRUE(WaitUntil([&] { return list->property("count").toInt() == 3; }));
            list->setProperty("currentIndex", 0);
        }
    Shoot(w, "folder-picker");
    QMetaObject::invokeMethod(picker, "reject");
    QMetaObject::invokeMethod(w.Object("settingsDialog"), "close");
    ASSERT_TRUE(WaitUntil([&] { return w.Window().Settings() == nullptr; }));
    w.Trigger("aboutCommand");
    Shoot(w, "about");
    QMetaObject::invokeMethod(w.Object("aboutDialog"), "close");
    ASSERT_TRUE(WaitUntil([&] { return !w.PopupShown("aboutDialog"); }));
    w.Trigger("checkForUpdatesCommand");
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("checkForUpdatesDialog"); }));
    Shoot(w, "check-for-updates");
}

TEST_F(Screenshots, RowsInEveryState) {
    const QString ok = "v=ok";
    QJsonArray entries;
    for (int i = 1; i <= 25; ++i)
        entries.append(Out(QString(R"(TRVITEM|60|"https://media.example/watch?v=%1"|NA|25|"Road trip"|"Part %1")").arg(i)));
    Vantrel::Testing::WriteScenario(
        fixture_.Engine(),
        {{"runs", QJsonArray{
                      Scripted("--no-simulate", {Out("TRV|downloading|1200000|3000000|NA|850000|2|137"), WaitFor("go"),
                                                 QJsonObject{{"final", "media.mp4"}, {"content", "video"}}}),
                      Scripted("v=looking", {WaitFor("never")}),
                      Scripted("list=PL", entries),
                      Scripted("v=broken", {Err("ERROR: [site] broken: Video unavailable. This video is private")}, 1),
                      Scripted("--flat-playlist", {Out(R"(TRVITEM|225|"https://media.example/watch?v=ok"|NA|NA|NA|"Clip")")}),
                      Scripted("--playlist-items", {Out(R"({"id": "ok", "title": "Clip"})")}),
                      Scripted("[height<=1080]", {Out(SizeLine("[3000000, 1000]|[null, null]|NA|NA"))}),
                      Scripted("av01", {Out(SizeLine("[9000000, 1000]|[null, null]|NA|NA"))}),
                      Scripted("ba[acodec^=mp4a]/ba/b", {Out(SizeLine("NA|NA|1500000|NA"))}),
                  }}});
    WindowDriver w(ReadyModel());
    AppModel& model = w.Model();
    auto& queue = model.Queue();
    const auto state = [&](int i) { return queue.Items()[i].State; };

    Go("go");
    model.Add("https://media.example/watch?v=ok&n=done");
    ASSERT_TRUE(WaitUntil([&] { return state(0).Is<State::Ready>(); }, 30s));
    model.Download(queue.Items()[0]);
    ASSERT_TRUE(WaitUntil([&] { return state(0).Is<State::Done>(); }, 30s));
    QFile::remove(QFileInfo(fixture_.Engine()).dir().filePath("go"));

    model.Add("https://media.example/watch?v=ok&n=downloading");
    model.Add("https://media.example/watch?v=ok&n=cancelled");
    model.Add("https://media.example/watch?v=ok&n=ready");
    model.Add("https://media.example/watch?v=broken");
    model.Add("https://media.example/playlist?list=PL1");
    model.Add("https://media.example/watch?v=looking");
    ASSERT_TRUE(WaitUntil([&] {
        return state(1).Is<State::Ready>() && state(2).Is<State::Ready>() && state(3).Is<State::Ready>() &&
               state(4).Is<State::Failed>() && state(5).Is<State::Ready>();
    }, 30s));
    model.Download(queue.Items()[1]);
    model.Download(queue.Items()[2]);
    ASSERT_TRUE(WaitUntil([&] { return state(1).Is<State::Downloading>() && state(2).Is<State::Downloading>(); }, 30s));
    queue.Cancel(queue.Items()[2].Id);
    ASSERT_TRUE(WaitUntil([&] { return state(2).Is<State::Cancelled>(); }, 30s));
    w.Window().SetSelectedIndex(3);

    Shoot(w, "rows");
    Shoot(w, "rows-400", QSize(400, 710));
    Shoot(w, "rows-smallest", QSize(360, 420));
    Shoot(w, "rows-1000", QSize(1000, 800));

    EXPECT_FALSE(w.RequestClose());
    ASSERT_TRUE(WaitUntil([&] { return w.PopupOpened("closeQuestion"); }));
    Shoot(w, "closing-question");
    Shoot(w, "closing-question-400", QSize(400, 600));
    w.Window().OnKeepDownloading();
    queue.CancelAll();
    ASSERT_TRUE(WaitUntil([&] { return !queue.HasActiveItems(); }, 30s));
}

}  // namespace
}  // namespace Tarvio::Testing
