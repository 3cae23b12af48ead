#include "tools/source_tree_check.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include "support/archive_builder.h"
#include "support/release_source.h"
#include "support/test_support.h"

namespace Vantrel {
namespace {

using Testing::ArchiveItem;

// A source tree as git has it and as the archive of its tag holds it.
struct Source {
    QList<std::pair<QString, QByteArray>> Files{
        {"server/src/generate_once.ts", "console.log('1.2.3');\n"},
        {"server/src/lib/util.ts", "export const x = 1;\n"},
        {"server/package.json", R"({"name":"server"})"},
        {"server/deno.lock", R"({"version":"4"})"},
        {"LICENSE", "GPL\n"},
        {"README.md", "readme\n"},
    };

    // The blobs, with the folder entries the check passes over.
    QByteArray Tree(bool truncated = false) const { return Testing::ReleaseSource::TreeOf(Files, truncated); }

    QList<ArchiveItem> Items(const QString& top = "bgutil-ytdlp-pot-provider-1.2.3") const {
        return Testing::ReleaseSource::SourceItems(top, Files);
    }
};

TEST(SourceTreeCheckTest, BlobHashIsGits) {
    EXPECT_EQ(SourceTreeCheck::BlobHash(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_EQ(SourceTreeCheck::BlobHash("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST(SourceTreeCheckTest, MatchingArchivePassesAndUnkeptFilesMayDiffer) {
    QTemporaryDir dir;
    Source source;
    QList<ArchiveItem> items = source.Items();
    items.append({"bgutil-ytdlp-pot-provider-1.2.3/README.md", "changed", ArchiveItem::File, 0644, {}});
    items.append(
        {"bgutil-ytdlp-pot-provider-1.2.3/docs/extra.md", "not in git", ArchiveItem::File, 0644, {}});
    const QString zip = Testing::WriteArchive(dir.filePath("a.zip"), items);
    EXPECT_EQ(SourceTreeCheck::Compare(source.Tree(), zip), std::nullopt);
}

TEST(SourceTreeCheckTest, EveryDifferenceFails) {
    const QString top = "bgutil-ytdlp-pot-provider-1.2.3/";
    const struct {
        const char* name;
        std::function<void(Source& tree, QList<ArchiveItem>& items, QByteArray& json)> change;
        QString path;
    } cases[] = {
        {"script changed",
         [&](Source&, QList<ArchiveItem>& items, QByteArray&) { items[1].Content = "evil();\n"; },
         "server/src/generate_once.ts"},
        {"manifest changed",
         [&](Source&, QList<ArchiveItem>& items, QByteArray&) { items[3].Content = R"({"name":"evil"})"; },
         "server/package.json"},
        {"extra script file",
         [&](Source&, QList<ArchiveItem>& items, QByteArray&) {
             items.append({top + "server/src/extra.ts", "evil();", ArchiveItem::File, 0644, {}});
         },
         "server/src/extra.ts"},
        {"extra file under an unclean path",
         [&](Source&, QList<ArchiveItem>& items, QByteArray&) {
             items.append({top + "server/./src//extra.ts", "evil();", ArchiveItem::File, 0644, {}});
         },
         "server/src/extra.ts"},
        {"tree file missing from the archive",
         [&](Source&, QList<ArchiveItem>& items, QByteArray&) { items.removeAt(2); },
         "server/src/lib/util.ts"},
        {"a link in place of a kept file",
         [&](Source&, QList<ArchiveItem>& items, QByteArray&) {
             items[5] = {top + "LICENSE", {}, ArchiveItem::Symlink, 0777, "/etc/passwd"};
         },
         "LICENSE"},
        {"truncated tree", [&](Source& s, QList<ArchiveItem>&, QByteArray& json) { json = s.Tree(true); },
         "git tree"},
        {"tree not JSON", [&](Source&, QList<ArchiveItem>&, QByteArray& json) { json = "<html>"; },
         "git tree"},
        {"tree without entries",
         [&](Source&, QList<ArchiveItem>&, QByteArray& json) { json = R"({"sha":"x"})"; }, "git tree"},
        {"second top folder",
         [&](Source&, QList<ArchiveItem>& items, QByteArray&) {
             items.append({"other/x", "x", ArchiveItem::File, 0644, {}});
         },
         "other/x"},
        {"file at the top",
         [&](Source&, QList<ArchiveItem>& items, QByteArray&) {
             items.prepend({"loose", "x", ArchiveItem::File, 0644, {}});
         },
         "loose"},
        {"top folder that would cover the plug-in",
         [&](Source& s, QList<ArchiveItem>& items, QByteArray&) { items = s.Items("plugins"); },
         "plugins/server/src/generate_once.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        Source source;
        QList<ArchiveItem> items = source.Items();
        QByteArray json = source.Tree();
        c.change(source, items, json);
        const QString zip = Testing::WriteArchive(dir.filePath("a.zip"), items);
        const auto difference = SourceTreeCheck::Compare(json, zip);
        ASSERT_TRUE(difference.has_value());
        EXPECT_EQ(difference->Path, c.path);
    }
}

TEST(SourceTreeCheckTest, UnreadableArchiveFails) {
    QTemporaryDir dir;
    Testing::WriteFile(dir.filePath("a.zip"), "not a zip");
    EXPECT_TRUE(SourceTreeCheck::Compare(Source().Tree(), dir.filePath("a.zip")).has_value());
    EXPECT_TRUE(SourceTreeCheck::Compare(Source().Tree(), dir.filePath("missing.zip")).has_value());
}

}  // namespace
}  // namespace Vantrel
