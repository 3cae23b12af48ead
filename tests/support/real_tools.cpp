/*
 * Prepares the yt-dlp package and the deno in the build's deps folder for end-to-end tests, and
 * runs the media site fixture. RealToolsMissing checks that both are present. InstallRealTools
 * then reads their versions, places a wrapper script and a symlink under the tool manager's root,
 * and saves state naming those versions. MediaSite starts a Python server, takes its port from the
 * first line of output, and stops it by closing its standard input.
 */
#include "support/real_tools.h"

#include <chrono>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "tools/tool_manager.h"

namespace Vantrel::Testing {
namespace {

QString YtDlpPackages() { return BuildDir() + "/deps/yt-dlp/usr/lib/python3/dist-packages"; }
QString DenoBinary() { return BuildDir() + "/deps/deno/bin/deno"; }

QString ShellQuoted(const QString& text) {
    QString quoted = text;
    // Each single quote closes the quoted span, adds an escaped quote and reopens the span, so a'b
    // becomes 'a'\''b', which the shell reads back as a'b.
    quoted.replace("'", "'\\''");
    return "'" + quoted + "'";
}

// The version a fetched copy would carry: yt-dlp's from its version module, deno's from
// the npm package beside the executable.
QString YtDlpVersion() {
    const QString text = QString::fromUtf8(ReadFile(YtDlpPackages() + "/yt_dlp/version.py"));
    // Takes the single-quoted value assigned to __version__; an unreadable file or other quoting
    // gives an empty version.
    const auto match = QRegularExpression(R"(__version__\s*=\s*'([^']+)')").match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}
QString DenoVersion() {
    // Resolves links first, so package.json is looked for beside the real executable rather than
    // beside the link in deps/deno/bin.
    const QString real = QFileInfo(DenoBinary()).canonicalFilePath();
    const QByteArray manifest = ReadFile(QFileInfo(real).absolutePath() + "/package.json");
    // Parsing without exceptions turns bad JSON into a discarded value, which fails is_object and
    // gives an empty version.
    const auto json = nlohmann::json::parse(manifest.toStdString(), nullptr, false);
    return json.is_object() && json.contains("version") && json["version"].is_string()
               ? QString::fromStdString(json["version"].get<std::string>())
               : QString();
}

}  // namespace

std::optional<QString> RealToolsMissing() {
    if (!QFileInfo::exists(YtDlpPackages() + "/yt_dlp/__init__.py"))
        return QStringLiteral("no current yt-dlp in the build's deps folder (scripts/setup fetches it)");
    if (!QFileInfo(DenoBinary()).isExecutable())
        return QStringLiteral("no deno in the build's deps folder (scripts/setup fetches it)");
    return std::nullopt;
}

RealTools InstallRealTools(const ToolManager& tools) {
    const QString& dataRoot = tools.Root();
    RealTools installed{YtDlpVersion(), {}, DenoVersion(), {}};
    EXPECT_FALSE(installed.YtDlpVersion.isEmpty());
    EXPECT_FALSE(installed.DenoVersion.isEmpty());

    installed.YtDlp = dataRoot + "/tools/yt-dlp/" + installed.YtDlpVersion + "/yt-dlp_linux";
    // The wrapper exports its own PYTHONPATH and execs python3 on the unpacked package, passing
    // every argument through unchanged.
    const QString script = "#!/bin/sh\nPYTHONPATH=" + ShellQuoted(YtDlpPackages()) +
                           "\nexport PYTHONPATH\nexec /usr/bin/python3 -m yt_dlp \"$@\"\n";
    WriteFile(installed.YtDlp, script.toUtf8());
    QFile::setPermissions(installed.YtDlp, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                               QFile::ExeOther);

    installed.Deno = dataRoot + "/tools/deno/" + installed.DenoVersion + "/deno";
    // The link's folder must exist before QFile::link can create the link in it.
    QDir().mkpath(QFileInfo(installed.Deno).absolutePath());
    EXPECT_TRUE(QFile::link(QFileInfo(DenoBinary()).canonicalFilePath(), installed.Deno));

    ToolManager::State state;
    state.SetVersion("yt-dlp", installed.YtDlpVersion);
    state.SetVersion("deno", installed.DenoVersion);
    // Stamping the check with the current time marks both versions as just checked.
    state.LastUpdateCheck = QDateTime::currentDateTime();
    tools.Save(state);
    return installed;
}

MediaSite::MediaSite(const QString& folder) {
    QDir().mkpath(folder);
    process_.setProgram("/usr/bin/python3");
    process_.setArguments({FixturesDir() + "/e2e/media_site.py", folder});
    process_.setStandardErrorFile(folder + "/site.err");
    process_.start();
    QByteArray output;
    WaitUntil(
        [&] {
            output += process_.readAllStandardOutput();
            // Stops at the first complete line or when the process has ended, so a server that
            // fails at start does not hold the test for the full minute.
            return output.contains('\n') || process_.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(60));
    // Output that does not start with "PORT <n>" leaves port_ at 0, so Started() is false and
    // Error() holds what the script wrote to stderr.
    const auto match = QRegularExpression(R"(^PORT (\d+))").match(QString::fromUtf8(output));
    if (match.hasMatch()) port_ = match.captured(1).toInt();
    error_ = QString::fromUtf8(ReadFile(folder + "/site.err"));
}

MediaSite::~MediaSite() {
    // Closing standard input asks the site to stop; it is killed if it has not ended within two
    // seconds.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(2000)) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

QString MediaSite::Url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(path);
}

}  // namespace Vantrel::Testing
