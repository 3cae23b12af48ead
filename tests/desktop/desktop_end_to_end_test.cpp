// The shipped program under a private X server, with the real yt-dlp, ffmpeg
// and deno, downloading a clip from a media site on 127.0.0.1 through a click
// on its row's Download button.
//
// The program gets a D-Bus bus of its own, on which the test answers as the
// accessibility bus broker: the program then publishes its window's controls
// there, and the test reads where each one is and what it says, clicks with
// xdotool where a user would, and reads the row's texts back.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <sys/prctl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/mode.h"
#include "download/download_history.h"
#include "desktop/support/private_bus.h"
#include "desktop/support/x_server.h"
#include "support/process_probe.h"
#include "support/real_tools.h"
#include "support/test_support.h"
#include "tools/tool_manager.h"

using namespace Vantrel;
using namespace std::chrono_literals;
using Testing::ReadFile;
using Testing::WaitUntil;
using Testing::WriteFile;
using Tarvio::Testing::Stop;
using Tarvio::Testing::XServer;

namespace {

// Answers as the accessibility bus broker: the bus to publish on is this very
// bus, and accessibility is on.
class AccessibilityBroker : public QDBusVirtualObject {
public:
    explicit AccessibilityBroker(QString address) : address_(std::move(address)) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == "GetAddress") return connection.send(message.createReply(address_));
        if (message.interface() == "org.freedesktop.DBus.Properties" && message.member() == "Get")
            return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

private:
    QString address_;
};

// One control of the window that is on screen, as the accessibility tree has it.
struct Control {
    QString Role;
    QString Name;
    QRect Extents;
};

std::optional<Control> Find(const QList<Control>& controls, const QString& role, const QString& name) {
    for (const Control& control : controls)
        if (control.Role == role && control.Name == name) return control;
    return std::nullopt;
}

std::optional<Control> FindStarting(const QList<Control>& controls, const QString& role,
                                    const QString& start) {
    for (const Control& control : controls)
        if (control.Role == role && control.Name.startsWith(start)) return control;
    return std::nullopt;
}

QString Describe(const QList<Control>& controls) {
    QStringList lines;
    for (const Control& control : controls) lines << control.Role + " \"" + control.Name + "\"";
    return lines.join('\n');
}

// Reads the accessibility tree the program publishes on the bus.
class AccessibilityTree {
public:
    AccessibilityTree(QDBusConnection bus, qint64 program) : bus_(std::move(bus)), program_(program) {}

    // The controls on screen, in tree order; none when the tree cannot be read
    // (not published yet, or the program is busy).
    std::optional<QList<Control>> Showing() {
        if (service_.isEmpty() && !FindService()) return std::nullopt;
        QList<Control> controls;
        if (!Walk(kRoot, 0, controls)) return std::nullopt;
        return controls;
    }

private:
    static constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
    static constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
    // Bits of the first word of an element's state set.
    static constexpr quint32 kShowing = 1u << 25;
    static constexpr quint32 kVisible = 1u << 30;

    // The program's connection that answers for the tree's root.
    bool FindService() {
        const QStringList names = bus_.interface()->registeredServiceNames().value();
        for (const QString& name : names) {
            if (!name.startsWith(':') || name == bus_.baseService()) continue;
            if (bus_.interface()->servicePid(name).value() != program_) continue;
            if (Call(name, kRoot, kAccessible, "GetChildren").type() == QDBusMessage::ReplyMessage) {
                service_ = name;
                return true;
            }
        }
        return false;
    }

    QDBusMessage Call(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
        call.setArguments(arguments);
        return bus_.call(call, QDBus::Block, 20000);
    }
    QDBusMessage Call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) {
        return Call(service_, path, interface, method, arguments);
    }
    static bool Answered(const QDBusMessage& reply) {
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
    }

    bool Walk(const QString& path, int depth, QList<Control>& controls) {
        if (depth > 40 || controls.size() > 2000) return false;
        const QDBusMessage state = Call(path, kAccessible, "GetState");
        if (!Answered(state)) return false;
        const QList<quint32> bits = qdbus_cast<QList<quint32>>(state.arguments().first());
        if (bits.isEmpty() || (bits.first() & (kShowing | kVisible)) != (kShowing | kVisible)) return true;

        const QDBusMessage role = Call(path, kAccessible, "GetRoleName");
        const QDBusMessage name = Call(path, "org.freedesktop.DBus.Properties", "Get", {kAccessible, "Name"});
        const QDBusMessage extents =
            Call(path, "org.a11y.atspi.Component", "GetExtents", {QVariant::fromValue(quint32(0))});
        const QDBusMessage children = Call(path, kAccessible, "GetChildren");
        if (!Answered(role) || !Answered(name) || !Answered(children)) return false;

        Control control{role.arguments().first().toString(),
                        qdbus_cast<QDBusVariant>(name.arguments().first()).variant().toString(),
                        {}};
        if (Answered(extents)) {
            int x = 0, y = 0, width = 0, height = 0;
            const QDBusArgument box = extents.arguments().first().value<QDBusArgument>();
            box.beginStructure();
            box >> x >> y >> width >> height;
            box.endStructure();
            control.Extents = QRect(x, y, width, height);
        }
        controls.append(control);

        QStringList paths;
        const QDBusArgument list = children.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString service;
            QDBusObjectPath child;
            list.beginStructure();
            list >> service >> child;
            list.endStructure();
            paths << child.path();
        }
        list.endArray();
        for (const QString& child : paths)
            if (!Walk(child, depth + 1, controls)) return false;
        return true;
    }

    QDBusConnection bus_;
    qint64 program_;
    QString service_;
};

struct Outcome {
    int Code = -1;
    QString Output;
};

Outcome RunTool(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return {-1, "no answer in time"};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).trimmed()};
}

class DesktopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = Testing::RealToolsMissing()) GTEST_SKIP() << missing->toStdString();
        for (const char* tool : {"Xvfb", "xdotool", "dbus-daemon", "ffprobe"})
            ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty())
                << tool << " is missing (scripts/setup installs it)";
        ASSERT_TRUE(QFileInfo(Testing::BuildDir() + "/desktop/tarvio").isExecutable());
        // Orphans of the program come back to this process, where the leftover check sees them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_TRUE(scratch_.isValid());
    }

    QTemporaryDir scratch_;
};

TEST_F(DesktopEndToEnd, ALinkFromTheEnvironmentIsDownloadedWithAClickAndTheProgramExitsClean) {
    const QString root = scratch_.filePath("data");
    Testing::InstallRealTools(ToolManager(root));
    if (HasFatalFailure()) return;

    Testing::MediaSite site(scratch_.filePath("site"));
    ASSERT_TRUE(site.Started()) << site.Error().toStdString();
    Tarvio::Testing::PrivateBus bus;
    ASSERT_FALSE(bus.Address().isEmpty()) << bus.Errors().toStdString();
    XServer x(scratch_.filePath("xvfb.err"));
    ASSERT_FALSE(x.Display().isEmpty()) << ReadFile(scratch_.filePath("xvfb.err")).toStdString();
    const QList<qint64> helpers = {site.Pid(), bus.Pid(), x.Pid()};

    const QString connectionName = "desktop-end-to-end";
    QDBusConnection client = QDBusConnection::connectToBus(bus.Address(), connectionName);
    struct Disconnect {
        QString Name;
        ~Disconnect() { QDBusConnection::disconnectFromBus(Name); }
    } disconnect{connectionName};
    ASSERT_TRUE(client.isConnected()) << client.lastError().message().toStdString();
    AccessibilityBroker broker(bus.Address());
    ASSERT_TRUE(client.registerVirtualObject("/org/a11y/bus", &broker));
    ASSERT_TRUE(client.registerService("org.a11y.Bus"));

    // Tools run with the test's own environment; the program gets a home, a
    // bus and an update feed of its own, so it touches nothing of the machine.
    QProcessEnvironment tools = QProcessEnvironment::systemEnvironment();
    tools.insert("DISPLAY", x.Display());
    QProcessEnvironment environment =
        Tarvio::Testing::ProgramEnvironment(x.Display(), bus.Address(), scratch_.path());
    environment.insert("TRV_ROOT", root);
    environment.insert("TRV_ADD", site.Url("first.mp4"));
    environment.insert("TRV_UPDATE_URL", site.Url("updates/"));

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(scratch_.filePath("tarvio.log"));
    program.start(Testing::BuildDir() + "/desktop/tarvio", {});
    ASSERT_TRUE(program.waitForStarted(30000));
    struct StopOnExit {
        QProcess& Process;
        ~StopOnExit() { Stop(Process); }
    } stopProgram{program};
    const auto running = [&] { return program.state() == QProcess::Running; };

    AccessibilityTree tree(client, program.processId());
    QList<Control> window;
    QStringList actions;
    // Reads the window afresh, at most twice a second: false while it cannot be read.
    const auto look = [&] {
        Testing::Spin(500ms);
        const std::optional<QList<Control>> showing = tree.Showing();
        if (showing) window = *showing;
        return showing.has_value();
    };
    const auto click = [&](const Control& control, const QString& what) {
        const QPoint at = control.Extents.center();
        const Outcome clicked = RunTool(
            "xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}, tools);
        actions << QString("click %1 at %2,%3: exit %4 %5")
                       .arg(what)
                       .arg(at.x())
                       .arg(at.y())
                       .arg(clicked.Code)
                       .arg(clicked.Output);
    };
    const auto report = [&] {
        return "window:\n" + Describe(window).toStdString() + "\nactions:\n" +
               actions.join('\n').toStdString() + "\nprogram output:\n" +
               ReadFile(scratch_.filePath("tarvio.log")).toStdString() + "\ncrash log:\n" +
               ReadFile(root + "/crash.log").toStdString();
    };

    // The link is looked up by itself; its row offers Download once it is ready.
    std::optional<Control> download;
    const bool offered = WaitUntil(
        [&] {
            if (!running()) return true;
            if (!look()) return false;
            download = Find(window, "push button", "Download");
            return (download && !download->Extents.isEmpty()) || Find(window, "push button", "Retry");
        },
        300s);
    ASSERT_TRUE(offered && running() && download) << report();
    // One reading walks the tree control by control, so it can span the row's change: the
    // button already read as offered, the title above it still as the link.
    EXPECT_TRUE(WaitUntil([&] { return look() && Find(window, "label", "first").has_value(); }, 30s))
        << "the row shows the clip's title\n" << report();

    // One click; another only while the row still offers Download a while after.
    QElapsedTimer sinceClick;
    const bool started = WaitUntil(
        [&] {
            if (!running()) return true;
            if (sinceClick.isValid()) {
                if (!look()) return false;
                download = Find(window, "push button", "Download");
                if (!download) return true;
                if (sinceClick.elapsed() < 10000 || download->Extents.isEmpty()) return false;
            }
            click(*download, "Download");
            sinceClick.start();
            return false;
        },
        120s);
    ASSERT_TRUE(started && running()) << report();

    // The row ends saved, or failed with a Retry.
    const bool finished = WaitUntil(
        [&] {
            if (!running()) return true;
            if (!look()) return false;
            return FindStarting(window, "label", "Saved to ").has_value() ||
                   Find(window, "push button", "Retry").has_value();
        },
        300s);
    ASSERT_TRUE(finished && running()) << report();
    const std::optional<Control> saved = FindStarting(window, "label", "Saved to ");
    ASSERT_TRUE(saved.has_value()) << report();
    EXPECT_TRUE(saved->Name.startsWith("Saved to Downloads")) << saved->Name.toStdString();

    // Delivered whole into the default folder under the data root, and nothing else there.
    const QString downloads = root + "/Downloads";
    const QString file = downloads + "/first.mp4";
    EXPECT_EQ(QDir(downloads).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"first.mp4"});
    const Outcome probe = RunTool(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file}, tools);
    EXPECT_EQ(probe.Code, 0) << probe.Output.toStdString();
    EXPECT_TRUE(probe.Output.split('\n').contains("video")) << probe.Output.toStdString();

    // The history on disk knows the link's file.
    const auto remembered = [&] {
        return DownloadHistory(root + "/history.json").SavedFile({site.Url("first.mp4")}, Mode::Video);
    };
    EXPECT_TRUE(WaitUntil([&] { return remembered() == file; }, 60s))
        << ReadFile(root + "/history.json").toStdString();

    // File, Exit: the program ends by itself, and takes every process it started along.
    QElapsedTimer sinceAction;
    const bool exited = WaitUntil(
        [&] {
            if (!running()) return true;
            if (sinceAction.isValid() && sinceAction.elapsed() < 3000) {
                Testing::Spin(200ms);
                return false;
            }
            if (!look()) return false;
            if (const auto exit = Find(window, "menu item", "Exit"); exit && !exit->Extents.isEmpty())
                click(*exit, "Exit");
            else if (const auto menu = Find(window, "menu bar", "&File"); menu && !menu->Extents.isEmpty())
                click(*menu, "File");
            sinceAction.start();
            return false;
        },
        60s);
    ASSERT_TRUE(exited) << report();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << report();
    EXPECT_EQ(program.exitCode(), 0) << report();
    const QStringList strays = Testing::StraysLeft(helpers);
    EXPECT_TRUE(strays.isEmpty()) << strays.join('\n').toStdString();
}

}  // namespace
