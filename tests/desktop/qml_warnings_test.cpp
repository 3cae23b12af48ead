/*
 * Two tests guard the QML views. The first runs IsQmlWarning over a table of message type,
 * category and text, and checks which ones count as QML warnings. The second runs the qmllint
 * found in the Qt installation's binaries folder over every .qml file in two source folders. It
 * expects no "Warning:" text and a zero exit code.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>

#include "desktop/support/qml_warnings.h"

namespace Vantrel::Testing {
namespace {

TEST(QmlWarnings, TellsQmlWarningsFromOtherMessages) {
    struct Case {
        QtMsgType type;
        const char* category;
        const char* message;
        bool counts;
    };
    // The rows expect these results: warnings in the "qml" and "js" categories count whatever
    // their text. A "default" warning counts when its text is a QML file location or a QML binding
    // message. Another category, or a debug-level message even in "qml", does not count.
    const Case cases[] = {
        {QtWarningMsg, "qml", "anything", true},
        {QtWarningMsg, "js", "TypeError", true},
        {QtWarningMsg, "default", "qrc:/qt/qml/Tarvio/qml/Main.qml:12:5: Unable to assign [undefined]", true},
        {QtWarningMsg, "default", "QML Item: Binding loop detected for property \"width\"", true},
        {QtWarningMsg, "qt.qpa.fonts", "Populating font family aliases", false},
        {QtDebugMsg, "qml", "console.log output", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsQmlWarning(c.type, c.category, QString::fromUtf8(c.message)), c.counts) << c.message;
}

// qmllint finds in the views what only shows at run time, if ever: unqualified names that
// resolve by luck, handlers that take what their signal does not give. It reads the module's
// types from the build.
TEST(QmlWarnings, QmllintFindsNothingInTheViews) {
    const QString qmllint = QLibraryInfo::path(QLibraryInfo::BinariesPath) + QStringLiteral("/qmllint");
    if (!QFileInfo(qmllint).isExecutable()) GTEST_SKIP() << "no qmllint at " << qmllint.toStdString();
    // The -I path points qmllint at ../desktop beside the test binary, where it reads the built
    // module's types. These two entries are why the check below needs more than two arguments.
    QStringList arguments{QStringLiteral("-I"), QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../desktop"))};
    for (const char* folder : {"/desktop/qml", "/desktop/signin"}) {
        const QDir views(QStringLiteral(TARVIO_SOURCE_DIR) + QString::fromLatin1(folder));
        for (const QString& file : views.entryList({QStringLiteral("*.qml")}, QDir::Files)) arguments << views.filePath(file);
    }
    // More than two arguments means at least one .qml file was found; with none, qmllint would
    // check nothing and pass.
    ASSERT_GT(arguments.size(), 2);

    QProcess lint;
    // The channels are merged so that warnings printed on standard error also land in the output
    // read below.
    lint.setProcessChannelMode(QProcess::MergedChannels);
    lint.start(qmllint, arguments);
    // A two-minute limit; a failed start or a hang fails the test here with the process's error
    // text.
    ASSERT_TRUE(lint.waitForFinished(120000)) << lint.errorString().toStdString();
    const QString output = QString::fromUtf8(lint.readAll());
    EXPECT_FALSE(output.contains(QStringLiteral("Warning:"))) << output.toStdString();
    EXPECT_EQ(lint.exitCode(), 0) << output.toStdString();
}

}  // namespace
}  // namespace Vantrel::Testing
