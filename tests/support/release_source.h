#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "support/archive_builder.h"
#include "support/local_https_server.h"

namespace Vantrel::Testing {

// GitHub as the tool catalogue sees it, served by a LocalHttpsServer: the web
// host ("localhost") with latest-release redirects, release downloads and
// source archives, and the API host ("vm") with release records and git
// trees. Files are served from a folder of the fixture.
class ReleaseSource {
public:
    explicit ReleaseSource(LocalHttpsServer& server);

    QString WebHost() const { return server_.Authority("localhost"); }
    QString ApiHost() const { return server_.Authority("vm"); }

    // The repository's latest release redirects to the page of `tag`.
    void Latest(const QString& repository, const QString& tag);
    // A release download; returns its SHA-256.
    QString Asset(const QString& repository, const QString& tag, const QString& name,
                  const QByteArray& bytes);
    // Any file on the web host at `path`, with extra route members.
    void WebFile(const QString& path, const QByteArray& bytes,
                 nlohmann::json route = nlohmann::json::object());
    // The REST record of one release, listing the assets with their digests.
    void Record(const QString& repository, const QString& tag,
                const QList<std::pair<QString, QString>>& digests);
    // The source archive of a tag, and the git tree of the tag.
    void SourceArchive(const QString& repository, const QString& tag, const QByteArray& zip);
    void Tree(const QString& repository, const QString& tag, const QByteArray& json);

    static QByteArray Sha256(const QByteArray& bytes);
    // A git tree as a recursive listing has it: the files (path, content) as
    // blobs and the folders above them.
    static QByteArray TreeOf(const QList<std::pair<QString, QByteArray>>& files, bool truncated = false);
    // The same files as the source archive of a tag holds them: the folder
    // `top`, then each file under it.
    static QList<ArchiveItem> SourceItems(const QString& top,
                                          const QList<std::pair<QString, QByteArray>>& files);

private:
    LocalHttpsServer& server_;
    QTemporaryDir files_;
    int next_ = 0;
};

}  // namespace Vantrel::Testing
