// scripts/run and scripts/setup over doubles of the package tools, the build and
// the program: what each installs, fetches and starts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include "support/test_support.h"

namespace Tarvio {
namespace {

using Vantrel::Testing::ReadFile;
using Vantrel::Testing::WriteFile;

const QString kRepo = QStringLiteral(TARVIO_SOURCE_DIR);

// Packages that only the tests and benchmarks use.
const QStringList kTestOnly = {"libgtest-dev", "libbenchmark-dev", "qml6-module-qttest", "python3-dbusmock",
                               "ffmpeg",       "xvfb",             "xdotool",            "nodejs",
                               "npm"};
// Packages without which the program does not build or start.
const QStringList kRunning = {"build-essential", "cmake", "qt6-webengine-dev", "qcoro-qt6-dev",
                              "qml6-module-qtwebengine", "qml6-module-qtquick-dialogs", "ca-certificates"};

// Each test gets its own temporary folder holding a bin folder of shell doubles that Run puts
// first on PATH, a log the doubles append to, and the build and deps folders the scripts are
// pointed at.
class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every package missing; apt-get, npm, cmake and the program only write down their calls.
        Double("dpkg-query", "exit 1");
        Double("apt-get", R"(echo "apt-get $*" >>"$LOG")");
        // sudo runs its arguments itself, so privileged calls reach the apt-get double and need no
        // password.
        Double("sudo", R"(exec "$@")");
        Double("npm",
               "echo \"npm $*\" >>\"$LOG\"\n"
               "while [ $# -gt 1 ]; do [ \"$1\" = --prefix ] && prefix=$2; shift; done\n"
               "mkdir -p \"$prefix/node_modules/${1%@*}\"\n"
               "printf '#!/bin/sh\\necho deno 2.0.0\\n' >\"$prefix/node_modules/${1%@*}/deno\"");
        Double("cmake", R"(echo "cmake $*" >>"$LOG")");
        // The program double sits in the build folder, and its log line shows the test that it
        // started and with which arguments.
        Executable(Build() + "/desktop/tarvio", "#!/bin/sh\necho \"tarvio $*\" >>\"$LOG\"\n");
        // Deps starts empty, so the run test can tell from its emptiness that nothing was fetched.
        QDir().mkpath(Deps());
    }

    QString Build() const { return dir_.filePath("build-run"); }
    QString Deps() const { return dir_.filePath("deps"); }
    QStringList Log() const {
        return QString::fromUtf8(ReadFile(dir_.filePath("log"))).split('\n', Qt::SkipEmptyParts);
    }
    // The packages apt-get was asked to install.
    QStringList Installed() const {
        // Only the first install line counts. Because it is split on spaces, the words apt-get and
        // install are in the list too; contains matches whole entries, so they do no harm.
        for (const QString& line : Log())
            if (line.startsWith("apt-get install ")) return line.split(' ', Qt::SkipEmptyParts);
        return {};
    }

    int Run(const QString& script, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Only the doubles' folder and the system folders are on PATH, so tools found elsewhere on
        // the machine cannot answer in the doubles' place.
        environment.insert("PATH", dir_.filePath("bin") + ":/usr/bin:/bin");
        environment.insert("LOG", dir_.filePath("log"));
        environment.insert("TARVIO_RUN_BUILD", Build());
        environment.insert("TARVIO_DEPS", Deps());
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(kRepo + "/scripts/" + script, arguments);
        // A script that runs past two minutes is recorded as a failure, but its output and exit
        // status are still read.
        if (!process.waitForFinished(120000)) ADD_FAILURE() << script.toStdString() << " did not end";
        output_ = QString::fromUtf8(process.readAll());
        // A crash returns -1, so it never passes for a zero exit code.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    void Double(const QString& name, const QByteArray& body) {
        Executable(dir_.filePath("bin/" + name), "#!/bin/sh\n" + body + "\n");
    }
    static void Executable(const QString& path, const QByteArray& script) {
        WriteFile(path, script);
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    }

    QTemporaryDir dir_;
    QString output_;
};

TEST_F(RunScriptTest, RunInstallsOnlyWhatRunningNeedsFetchesNothingAndStartsTheProgram) {
    ASSERT_EQ(Run("run", {"--one", "two words"}), 0) << output_.toStdString();
    const QStringList installed = Installed();
    for (const QString& package : kRunning) EXPECT_TRUE(installed.contains(package)) << package.toStdString();
    for (const QString& package : kTestOnly) EXPECT_FALSE(installed.contains(package)) << package.toStdString();
    const QStringList log = Log();
    EXPECT_TRUE(log.filter("npm").isEmpty()) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("download").isEmpty()) << log.join('\n').toStdString();
    EXPECT_TRUE(QDir(Deps()).isEmpty());
    // The configure call must switch the tests off, and starting the program must be the last call
    // logged.
    EXPECT_FALSE(log.filter("-DTARVIO_BUILD_TESTS=OFF").isEmpty()) << log.join('\n').toStdString();
    EXPECT_EQ(log.last(), "tarvio --one two words");
}

TEST_F(RunScriptTest, SetupForTheTestsInstallsTheirPackagesAndFetchesTheirTools) {
    // A current yt-dlp is there already; deno is fetched.
    WriteFile(Deps() + "/yt-dlp/usr/lib/python3/dist-packages/yt_dlp/__init__.py", "");
    ASSERT_EQ(Run("setup", {}), 0) << output_.toStdString();
    const QStringList installed = Installed();
    for (const QString& package : kRunning + kTestOnly) {
        if (package == "nodejs" || package == "npm") continue;  // the machine's own npm answers
        EXPECT_TRUE(installed.contains(package)) << package.toStdString();
    }
    // Exactly one npm install of a package under @deno/ is allowed, and its binary must end up in
    // deps/deno/bin.
    EXPECT_EQ(Log().filter(QRegularExpression("^npm install .*@deno/")).size(), 1) << Log().join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(Deps() + "/deno/bin/deno"));

    // A second setup run shares the log and the now-filled deps folder. The test argument is
    // accepted, while an unknown argument ends with a nonzero code.
    EXPECT_EQ(Run("setup", {"test"}), 0) << output_.toStdString();
    EXPECT_NE(Run("setup", {"everything"}), 0);
}

}  // namespace
}  // namespace Tarvio
