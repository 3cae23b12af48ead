#include "tools/source_tree_check.h"

#include <map>
#include <set>
#include <string>
#include <system_error>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "tools/archive.h"

namespace Vantrel {

namespace {

using Difference = SourceTreeCheck::Difference;

// Where the token provider's plug-in archive is stored beside the unpacked
// source; an archive whose top folder had this name would overwrite it.
const QString kPluginFolder = QStringLiteral("plugins");

std::optional<std::map<QString, QString>> ReadTree(const QByteArray& treeJson) {
    const auto json = nlohmann::json::parse(treeJson.begin(), treeJson.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto truncated = json.find("truncated");
    if (truncated != json.end() && !(truncated->is_boolean() && !truncated->get<bool>())) return std::nullopt;
    const auto tree = json.find("tree");
    if (tree == json.end() || !tree->is_array()) return std::nullopt;
    std::map<QString, QString> blobs;
    for (const auto& item : *tree) {
        if (!item.is_object()) return std::nullopt;
        const auto path = item.find("path");
        const auto type = item.find("type");
        const auto sha = item.find("sha");
        if (path == item.end() || !path->is_string() || type == item.end() || !type->is_string() ||
            sha == item.end() || !sha->is_string())
            return std::nullopt;
        if (type->get<std::string>() != "blob") continue;
        blobs[QString::fromStdString(path->get<std::string>())] =
            QString::fromStdString(sha->get<std::string>()).toLower();
    }
    return blobs;
}

}  // namespace

QString SourceTreeCheck::BlobHash(const QByteArray& content) {
    const QByteArray header = "blob " + QByteArray::number(content.size()) + '\0';
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    EVP_DigestUpdate(context, header.constData(), size_t(header.size()));
    EVP_DigestUpdate(context, content.constData(), size_t(content.size()));
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

bool SourceTreeCheck::IsKept(const QString& relative) {
    return relative.startsWith(QLatin1String("server/src/")) ||
           relative == QLatin1String("server/package.json") ||
           relative == QLatin1String("server/deno.lock") || relative == QLatin1String("LICENSE");
}

std::optional<Difference> SourceTreeCheck::Compare(const QByteArray& treeJson, const QString& archivePath) {
    const auto blobs = ReadTree(treeJson);
    if (!blobs) return Difference{QStringLiteral("git tree"), {}, {}};

    std::optional<Difference> found;
    std::optional<QString> top;
    std::set<QString> seen;
    const auto visit = [&](const Archive::Entry& entry) {
        if (found) return;
        const std::optional<QString> clean = Archive::SafeRelativePath(entry.Path);
        const qsizetype slash = clean ? clean->indexOf(QLatin1Char('/')) : -1;
        if (slash <= 0) {
            found = Difference{entry.Path, {}, {}};
            return;
        }
        const QString first = clean->left(slash);
        const QString relative = clean->mid(slash + 1);
        if (!top) top = first;
        if (first != *top || first == kPluginFolder) {
            found = Difference{entry.Path, {}, {}};
            return;
        }
        if (!IsKept(relative)) return;
        const auto listed = blobs->find(relative);
        const QString expected = listed == blobs->end() ? QString() : listed->second;
        const QString actual =
            entry.Kind == Archive::EntryKind::Hardlink ? QString() : BlobHash(entry.Content);
        if (actual.isEmpty() || actual != expected) {
            found = Difference{relative, expected, actual};
            return;
        }
        seen.insert(relative);
    };
    try {
        Archive::ForEachEntry(archivePath, visit);
    } catch (const ArchiveError&) {
        return Difference{QStringLiteral("archive"), {}, {}};
    } catch (const std::system_error&) {
        return Difference{QStringLiteral("archive"), {}, {}};
    }
    if (found) return found;
    if (!top) return Difference{QStringLiteral("archive"), {}, {}};
    for (const auto& [path, sha] : *blobs) {
        if (path.startsWith(QLatin1String("server/src/")) && !seen.contains(path))
            return Difference{path, sha, {}};
    }
    return std::nullopt;
}

}  // namespace Vantrel
