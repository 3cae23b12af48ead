#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "self_update.h"
#include "tools/setup_gate.h"

namespace Vantrel {
class IFetcher;
}

namespace Tarvio {

// Checks the maker's feed for a newer release of the program, downloads and
// verifies it, and applies it with a restart. Only a copy installed by the
// install script is updated; any other copy never contacts the feed.
class AppUpdater {
public:
    // The maker's places; "TRV_UPDATE_URL" replaces the feed.
    static inline const QString DefaultFeed = QStringLiteral("https://tarvio.zendrik.com/updates/linux/");
    static inline const QString HomePage = QStringLiteral("https://tarvio.zendrik.com/");
    static inline const QString HostName = QStringLiteral("tarvio.zendrik.com");

    // Replaces the running process with another program, `arguments` after its name; returns
    // false when it could not. Only a test's double returns true: the program ran.
    using Exec = std::function<bool(const QString& executable, const QList<QByteArray>& arguments)>;

    // Everything the updater works with; tests hand their own.
    struct Options {
        std::optional<SelfUpdate::Install> Install;
        QString RunningVersion;
        std::shared_ptr<Vantrel::IFetcher> Fetcher;
        QUrl Feed;
        Exec Restart;
    };

    // The program's updater: the install holding the running executable, the
    // engine's HTTPS fetcher, FeedUrl() as read now.
    AppUpdater();
    explicit AppUpdater(Options options);
    ~AppUpdater();

    // "TRV_UPDATE_URL" when set and not empty, else the maker's feed.
    static QUrl FeedUrl();

    bool IsInstalled() const { return options_.Install.has_value(); }
    // What a restart starts: the downloaded release waiting to be applied, or a newer version
    // already in place; none when nothing is ready.
    std::optional<SelfUpdate::ReadyUpdate> Ready() const;
    std::optional<QString> ReadyVersion() const;

    // Checks, downloads and verifies; returns the message for the user.
    QCoro::Task<QString> CheckAsync();

    // Why a restart has nothing to start: what was ready went meanwhile.
    static inline const QString NoLongerThere = QStringLiteral("the downloaded update is no longer there");

    // Applies the waiting release and starts it in place of this process, or
    // starts the newer version already in place; either is tried first.
    // Returns the failure's text when nothing could be started (the running version
    // stays, and `current` names what it named before), NoLongerThere when nothing is
    // ready; empty only when not installed, or when a test's double ran the program.
    // While another running copy updates the install, the release stays ready.
    QString RestartToUpdate();

    // The arguments this process was started with, after its name, byte for byte.
    static QList<QByteArray> StartedArguments();
    // Ends and reaps everything this process started, then replaces it through exec, with the
    // environment as the process came with it (EnvironmentAsItCame).
    static bool ExecProgram(const QString& executable, const QList<QByteArray>& arguments);

private:
    Options options_;
    // Held while a release downloads.
    Vantrel::SetUpGate downloads_;
};

}  // namespace Tarvio
