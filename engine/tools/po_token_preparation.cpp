// The token provider's preparation at install time: trim the unpacked source
// to the script, install its packages, check them against the shipped
// lockfile and run the script once.

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include "core/cancellation.h"
#include "core/files.h"
#include "core/off_thread.h"
#include "core/process_runner.h"
#include "tools/po_token_helper.h"
#include "tools/po_token_preparation.h"
#include "tools/tool_error.h"
#include "tools/tool_source.h"

namespace Vantrel {

namespace {

QString Join(const QString& folder, const QString& name) {
    return QDir(folder).filePath(name);
}

// Moves a file or folder, never replacing anything at the destination.
void MoveNoReplace(const QString& from, const QString& to) {
    const int error = Files::RenameNoReplace(from, to);
    if (error != 0)
        throw std::filesystem::filesystem_error("can't move", from.toStdString(), to.toStdString(),
                                                std::error_code(error, std::generic_category()));
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::system_error(EIO, std::generic_category(),
                                (path + ": " + file.errorString()).toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::system_error(EIO, std::generic_category(),
                                (path + ": " + file.errorString()).toStdString());
    return bytes;
}

ToolException NotRunnable(const QString& detail) {
    return ToolException(ToolError{ToolError::NotRunnable{detail}});
}

}  // namespace

void PoTokenHelper::KeepScriptOnly(const QString& directory, const QString& serverHome) {
    QString source;
    // The order the file system lists them in.
    const QStringList folders =
        QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    for (const QString& name : folders) {
        const QString candidate = Join(directory, name);
        if (QFileInfo(Join(candidate, "server/src")).isDir() &&
            QDir::cleanPath(candidate) != QDir::cleanPath(serverHome)) {
            source = candidate;
            break;
        }
    }
    if (source.isEmpty()) throw std::runtime_error("no server folder");
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(serverHome).constData(), error);
    if (error) throw std::filesystem::filesystem_error("can't create", serverHome.toStdString(), error);
    MoveNoReplace(Join(source, "server/src"), Join(serverHome, "src"));
    MoveNoReplace(Join(source, "server/package.json"), Join(serverHome, "package.json"));
    MoveNoReplace(Join(source, "server/deno.lock"), Join(serverHome, "deno.lock"));
    const QString license = Join(source, "LICENSE");
    if (QFileInfo(license).isFile()) MoveNoReplace(license, Join(directory, "LICENSE"));
    Files::TryDeleteDirectory(source);
}

void PoTokenHelper::LeaveOutUnused(const QString& packageJsonPath) {
    const QByteArray bytes = ReadAll(packageJsonPath);
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(bytes.begin(), bytes.end());
    if (!manifest.is_object()) throw std::runtime_error("empty package.json");
    manifest.erase("devDependencies");
    manifest.erase("allowScripts");
    const auto dependencies = manifest.find("dependencies");
    if (dependencies != manifest.end() && dependencies->is_object())
        for (const QString& name : DroppedDependencies) dependencies->erase(name.toStdString());
    const QByteArray compact = QByteArray::fromStdString(manifest.dump());
    QFile file(packageJsonPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(compact) != compact.size() ||
        !file.flush())
        throw std::system_error(EIO, std::generic_category(),
                                (packageJsonPath + ": " + file.errorString()).toStdString());
}

std::map<QString, QString> PoTokenHelper::Packages(const QByteArray& lockBytes) {
    const auto lock = nlohmann::json::parse(lockBytes.begin(), lockBytes.end());
    std::map<QString, QString> packages;
    if (!lock.is_object()) throw std::runtime_error("the lockfile is not a JSON object");
    const auto npm = lock.find("npm");
    if (npm == lock.end()) return packages;
    if (!npm->is_object()) throw std::runtime_error("\"npm\" is not an object");
    for (const auto& [name, entry] : npm->items()) {
        QString key = QString::fromStdString(name);
        const qsizetype at = key.indexOf(QLatin1Char('@'), 1);
        if (at >= 0) {
            const qsizetype underscore = key.indexOf(QLatin1Char('_'), at);
            if (underscore >= 0) key.truncate(underscore);
        }
        if (!entry.is_object() || !entry.contains("integrity"))
            throw std::out_of_range(name + " has no \"integrity\"");
        const auto& integrity = entry.at("integrity");
        packages[key] =
            integrity.is_null() ? QString() : QString::fromStdString(integrity.get<std::string>());
    }
    return packages;
}

void PoTokenHelper::CheckLockfile(const QByteArray& shippedLockBytes, const QString& lockPath) {
    std::map<QString, QString> shipped;
    std::map<QString, QString> installed;
    try {
        shipped = Packages(shippedLockBytes);
        installed = Packages(ReadAll(lockPath));
    } catch (const nlohmann::json::exception& error) {
        throw ToolSource::Unexpected("bgutil lockfile: " + QString::fromUtf8(error.what()));
    } catch (const std::runtime_error& error) {
        throw ToolSource::Unexpected("bgutil lockfile: " + QString::fromUtf8(error.what()));
    } catch (const std::out_of_range& error) {
        throw ToolSource::Unexpected("bgutil lockfile: " + QString::fromUtf8(error.what()));
    }
    for (const auto& [key, integrity] : installed) {
        const auto listed = shipped.find(key);
        if (listed == shipped.end() || listed->second != integrity)
            throw ToolSource::Unexpected("bgutil installed " + key + ", which its lockfile doesn't list");
    }
}

QString PoTokenHelper::LastLine(const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString trimmed = line->trimmed();
        if (!trimmed.isEmpty()) return trimmed;
    }
    return {};
}

QCoro::Task<ProcessRunner::Output> PoTokenHelper::Run(QString executable, QStringList arguments,
                                                      EnvironmentMap environment,
                                                      std::optional<QString> workingDirectory,
                                                      std::stop_token token) {
    try {
        co_return co_await ProcessRunner::RunAsync(executable, arguments, token, environment,
                                                   workingDirectory);
    } catch (const std::system_error& error) {
        throw NotRunnable(QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> PoTokenHelper::PrepareAsync(ToolInstall install, std::stop_token token) {
    const QString serverHome = Join(install.Directory, "server");
    const QString lockPath = Join(serverHome, "deno.lock");
    const QString directory = install.Directory;
    const auto trim = [directory, serverHome, lockPath] {
        return PoTokenPreparation::TrimSource(directory, serverHome, lockPath);
    };
    const QByteArray shipped = co_await OffThread(trim);
    ThrowIfCancelled(token);
    co_await PoTokenPreparation::InstallPackages(install, serverHome, token);
    CheckLockfile(shipped, lockPath);
    co_await PoTokenPreparation::SelfTest(install, token);
}

namespace PoTokenPreparation {

QByteArray TrimSource(const QString& directory, const QString& serverHome, const QString& lockPath) {
    try {
        PoTokenHelper::KeepScriptOnly(directory, serverHome);
        PoTokenHelper::LeaveOutUnused(Join(serverHome, "package.json"));
        return ReadAll(lockPath);
    } catch (const nlohmann::json::exception& error) {
        throw ToolSource::Unexpected("bgutil source: " + QString::fromUtf8(error.what()));
    } catch (const std::runtime_error& error) {
        throw ToolSource::Unexpected("bgutil source: " + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> InstallPackages(const ToolInstall& install, QString serverHome, std::stop_token token) {
    EnvironmentMap environment = PoTokenHelper::Environment(install.Root);
    environment.Set("DENO_DIR", Join(install.Scratch, "deno"));
    const QStringList arguments{"install", "--quiet"};
    const ProcessRunner::Output installed =
        co_await PoTokenHelper::Run(install.Deno, arguments, environment, serverHome, token);
    if (installed.Status != 0)
        throw NotRunnable("bgutil packages didn't install: " + PoTokenHelper::LastLine(installed.Stderr));
}

QCoro::Task<> SelfTest(const ToolInstall& install, std::stop_token token) {
    QStringList arguments =
        PoTokenHelper::ScriptArguments(PoTokenHelper::In(install.Directory, install.Root));
    arguments.append("--version");
    const EnvironmentMap environment = PoTokenHelper::Environment(install.Root);
    const ProcessRunner::Output test =
        co_await PoTokenHelper::Run(install.Deno, arguments, environment, std::nullopt, token);
    const QString printed = PoTokenHelper::LastLine(test.Stdout);
    if (test.Status != 0 || printed != install.Version)
        throw NotRunnable(QStringLiteral("bgutil: expected %1, got \"%2\" (exit %3) %4")
                              .arg(install.Version, printed, QString::number(test.Status),
                                   PoTokenHelper::LastLine(test.Stderr)));
}

}  // namespace PoTokenPreparation

}  // namespace Vantrel
