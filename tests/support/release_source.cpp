/*
 * Makes a LocalHttpsServer answer the GitHub URLs the tool catalogue requests. Methods that serve
 * bytes write them into the fixture's temporary folder and add a route with a "file" member.
 * Redirects, release records and trees are routes with a status or an inline body. Each call adds
 * or replaces one route, so calls may come in any order before the code under test runs. The
 * static helpers build matching data: a hex SHA-256, a git tree listing and the items of a source
 * archive.
 */
#include "support/release_source.h"

#include <QCryptographicHash>
#include <QSet>

#include "support/test_support.h"
#include "tools/source_tree_check.h"

namespace Vantrel::Testing {

ReleaseSource::ReleaseSource(LocalHttpsServer& server) : server_(server) {}

void ReleaseSource::Latest(const QString& repository, const QString& tag) {
    // The redirect names the web host, so the client follows it back to the same server under
    // "localhost".
    const std::string location = "https://" + WebHost().toStdString() + "/" + repository.toStdString() +
                                 "/releases/tag/" + tag.toStdString();
    server_.Route("/" + repository + "/releases/latest",
                  {{"status", 302}, {"headers", nlohmann::json::array({{"Location", location}})}});
}

void ReleaseSource::WebFile(const QString& path, const QByteArray& bytes, nlohmann::json route) {
    // Files get numbered names, so paths never clash on disk. The counter only grows, so serving
    // the same path again writes a new file and replaces the route.
    const QString file = files_.filePath(QString::number(next_++));
    WriteFile(file, bytes);
    route["file"] = file.toStdString();
    server_.Route(path, route);
}

QString ReleaseSource::Asset(const QString& repository, const QString& tag, const QString& name,
                             const QByteArray& bytes) {
    WebFile("/" + repository + "/releases/download/" + tag + "/" + name, bytes);
    // Returns a lowercase hex digest, the form Record expects after "sha256:".
    return QString::fromLatin1(Sha256(bytes));
}

void ReleaseSource::Record(const QString& repository, const QString& tag,
                           const QList<std::pair<QString, QString>>& digests) {
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& [name, digest] : digests)
        assets.push_back({{"name", name.toStdString()}, {"digest", "sha256:" + digest.toStdString()}});
    server_.Route("/repos/" + repository + "/releases/tags/" + tag,
                  {{"body", nlohmann::json{{"tag_name", tag.toStdString()}, {"assets", assets}}.dump()}});
}

void ReleaseSource::SourceArchive(const QString& repository, const QString& tag, const QByteArray& zip) {
    WebFile("/" + repository + "/archive/refs/tags/" + tag + ".zip", zip);
}

void ReleaseSource::Tree(const QString& repository, const QString& tag, const QByteArray& json) {
    server_.Route("/repos/" + repository + "/git/trees/" + tag, {{"body", json.toStdString()}});
}

QByteArray ReleaseSource::Sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray ReleaseSource::TreeOf(const QList<std::pair<QString, QByteArray>>& files, bool truncated) {
    nlohmann::json tree = nlohmann::json::array();
    QSet<QString> folders;
    for (const auto& [path, content] : files) {
        // A recursive listing names each folder too, before what it holds.
        for (qsizetype slash = path.indexOf('/'); slash > 0; slash = path.indexOf('/', slash + 1)) {
            const QString folder = path.left(slash);
            if (folders.contains(folder)) continue;
            folders.insert(folder);
            tree.push_back(
                {{"path", folder.toStdString()}, {"mode", "040000"}, {"type", "tree"}, {"sha", "0"}});
        }
        tree.push_back({{"path", path.toStdString()},
                        {"mode", "100644"},
                        {"type", "blob"},
                        {"sha", SourceTreeCheck::BlobHash(content).toStdString()},
                        {"size", content.size()}});
    }
    return QByteArray::fromStdString(
        nlohmann::json{{"sha", "0"}, {"tree", tree}, {"truncated", truncated}}.dump());
}

QList<ArchiveItem> ReleaseSource::SourceItems(const QString& top,
                                              const QList<std::pair<QString, QByteArray>>& files) {
    // The top folder comes first with mode 0755, followed by each file with mode 0644, in the
    // order given.
    QList<ArchiveItem> items{{top + "/", {}, ArchiveItem::Folder, 0755, {}}};
    for (const auto& [path, content] : files)
        items.append({top + "/" + path, content, ArchiveItem::File, 0644, {}});
    return items;
}

}  // namespace Vantrel::Testing
