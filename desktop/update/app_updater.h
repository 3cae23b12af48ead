#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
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

    // Replaces the running process with another program; returns only on failure.
    using Exec = std::function<void(const QString& executable, const QStringList& arguments)>;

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
    // The version a restart starts: one already in place and newer than this one, or the
    // downloaded release waiting to be applied; none when nothing is ready.
    std::optional<QString> ReadyVersion() const;

    // Checks, downloads and verifies; returns the message for the user.
    QCoro::Task<QString> CheckAsync();

    // Why a restart has nothing to start: what was ready went meanwhile.
    static inline const QString NoLongerThere = QStringLiteral("the downloaded update is no longer there");

    // Applies the waiting release and starts it in place of this process, or
    // starts the newer version already in place.
    // Does nothing when nothing is ready; returns the failure's text when the
    // release could not be applied (the running version stays). While
    // another running copy updates the install, the release stays ready.
    QString RestartToUpdate();

    // Replaces the process through execv.
    static void ExecProgram(const QString& executable, const QStringList& arguments);

private:
    Options options_;
    // Held while a release downloads.
    Vantrel::SetUpGate downloads_;
};

}  // namespace Tarvio
