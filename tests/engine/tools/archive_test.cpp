#include "tools/archive.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "support/archive_builder.h"
#include "support/test_support.h"

namespace Vantrel {
namespace {

using Testing::ArchiveFormat;
using Testing::ArchiveItem;

class ArchiveTest : public ::testing::Test {
protected:
    QString Path(const QString& relative) const { return dir_.filePath(relative); }
    QTemporaryDir dir_;
};

bool IsExecutable(const QString& path) {
    struct stat info {};
    return ::stat(path.toLocal8Bit().constData(), &info) == 0 && (info.st_mode & S_IXUSR);
}

// The links under folder that resolve, as the kernel would follow them, to a
// place outside it.
QStringList LinksOut(const QString& folder) {
    namespace fs = std::filesystem;
    const fs::path top = fs::canonical(folder.toStdString());
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo found(it.next());
        if (!found.isSymLink()) continue;
        std::error_code error;
        const fs::path target = fs::weakly_canonical(found.filePath().toStdString(), error);
        if (error) continue;  // a loop leads nowhere
        const auto [end, _] = std::mismatch(top.begin(), top.end(), target.begin(), target.end());
        if (end != top.end()) out.append(found.filePath().mid(folder.size() + 1));
    }
    return out;
}

// The sum of the sizes of the files under folder.
qint64 SizeUnder(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) total += QFileInfo(it.next()).size();
    return total;
}

// Sixteen nested names of 255 letters: a path below them is longer than one
// system call takes, and QDir cannot remove them.
QString DeepFolder() {
    return QStringList(16, QString(255, u'd')).join(u'/');
}

void RemoveTree(const QString& folder) {
    ASSERT_EQ(QProcess::execute("rm", {"-rf", "--", folder}), 0);
}

constexpr struct {
    const char* name;
    ArchiveFormat format;
} kFormats[] = {
    {"pax tar", ArchiveFormat::Tar}, {"tar.xz", ArchiveFormat::TarXz}, {"ZIP", ArchiveFormat::Zip}};

// The folder at relative below top, opened one name at a time; -1 when it is
// not there.
int OpenDeep(const QString& top, const QString& relative) {
    int folder = ::open(top.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString& name : relative.split(u'/', Qt::SkipEmptyParts)) {
        if (folder < 0) break;
        const int inner =
            ::openat(folder, name.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = inner;
    }
    return folder;
}

// What name in the folder at relative below top is, once the kernel has
// followed its links: its device and inode, or none when it leads nowhere.
std::optional<std::pair<dev_t, ino_t>> Landing(const QString& top, const QString& relative,
                                               const char* name) {
    const int folder = OpenDeep(top, relative);
    struct stat info {};
    const bool found = folder >= 0 && ::fstatat(folder, name, &info, 0) == 0;
    if (folder >= 0) ::close(folder);
    if (!found) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
}

// "a/b/p" leads to the top folder, so "a/q" climbs two levels above it.
QList<ArchiveItem> ChainOut() {
    return {{"a/b/p", {}, ArchiveItem::Symlink, 0777, "../.."},
            {"a/q", {}, ArchiveItem::Symlink, 0777, "b/p/../.."}};
}

TEST(ArchivePathTest, CleansRelativePathsAndRefusesEscapes) {
    const struct {
        const char* entry;
        std::optional<QString> expected;
    } cases[] = {
        {"a/b/c", QStringLiteral("a/b/c")},
        {"./a//b/./c/", QStringLiteral("a/b/c")},
        {"./", QString()},
        {"a/..b/c..", QStringLiteral("a/..b/c..")},
        {"/etc/passwd", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/../b", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Archive::SafeRelativePath(QString::fromUtf8(c.entry)), c.expected) << c.entry;
}

TEST_F(ArchiveTest, UnpacksFoldersFilesAndInnerLinksKeepingExecutableBits) {
    const QString zip = Testing::WriteArchive(
        Path("tool.zip"), {
                              {"tool/", {}, ArchiveItem::Folder, 0755, {}},
                              Testing::Executable("tool/bin/run", "#!/bin/sh\necho 1\n"),
                              {"tool/_internal/data.txt", "data", ArchiveItem::File, 0644, {}},
                              {"tool/_internal/alias", {}, ArchiveItem::Symlink, 0777, "data.txt"},
                              {"tool/bin/data", {}, ArchiveItem::Symlink, 0777, "../_internal/alias"},
                              {"tool/notes.txt", "new", ArchiveItem::File, 0644, {}},
                          });
    const QString out = Path("out");
    QDir().mkpath(out);
    Testing::WriteFile(out + "/tool/notes.txt", "old");

    Archive::Unpack(zip, out);

    EXPECT_EQ(Testing::ReadFile(out + "/tool/bin/run"), "#!/bin/sh\necho 1\n");
    EXPECT_TRUE(IsExecutable(out + "/tool/bin/run"));
    EXPECT_FALSE(IsExecutable(out + "/tool/_internal/data.txt"));
    EXPECT_EQ(Testing::ReadFile(out + "/tool/notes.txt"), "new");
    EXPECT_EQ(QFileInfo(out + "/tool/_internal/alias").symLinkTarget(),
              QFileInfo(out + "/tool/_internal/data.txt").absoluteFilePath());
    EXPECT_EQ(Testing::ReadFile(out + "/tool/_internal/alias"), "data");
    EXPECT_EQ(Testing::ReadFile(out + "/tool/bin/data"), "data") << "a chain of links that stays inside";
}

TEST_F(ArchiveTest, TarHardlinkInsideIsMade) {
    const QString tar = Testing::WriteArchive(
        Path("t.tar"),
        {{"a/file", "x", ArchiveItem::File, 0755, {}}, {"b/same", {}, ArchiveItem::Hardlink, 0755, "a/file"}},
        true);
    const QString out = Path("out");
    QDir().mkpath(out);
    Archive::Unpack(tar, out);
    EXPECT_EQ(Testing::ReadFile(out + "/b/same"), "x");
    EXPECT_TRUE(IsExecutable(out + "/b/same"));
}

// Links of more than the kernel follows, the last to a file.
QList<ArchiveItem> LongChain() {
    QList<ArchiveItem> chain;
    for (int i = 0; i <= 40; ++i)
        chain.append({QStringLiteral("l%1").arg(i, 2, 10, QLatin1Char('0')), {}, ArchiveItem::Symlink, 0777,
                      i < 40 ? QStringLiteral("l%1").arg(i + 1, 2, 10, QLatin1Char('0')) : "f"});
    chain.append({"f", "x", ArchiveItem::File, 0644, {}});
    return chain;
}

TEST_F(ArchiveTest, RefusedEntriesFailAsInputOutputErrorsThatSayWhy) {
    const struct {
        const char* name;
        QList<ArchiveItem> items;
        bool tar;
        QString said = {};  // none for an entry that would land outside
    } cases[] = {
        {"absolute path", {{"OUTSIDE/evil", "x", ArchiveItem::File, 0644, {}}}, false},
        {"dot-dot", {{"../outside/evil", "x", ArchiveItem::File, 0644, {}}}, false},
        {"dot-dot deeper", {{"a/b/../../../outside/evil", "x", ArchiveItem::File, 0644, {}}}, false},
        {"symlink out", {{"link", {}, ArchiveItem::Symlink, 0777, "../outside"}}, false},
        {"absolute symlink", {{"link", {}, ArchiveItem::Symlink, 0777, "OUTSIDE"}}, false},
        {"file through an inner link",
         {{"sub/", {}, ArchiveItem::Folder, 0755, {}},
          {"alias", {}, ArchiveItem::Symlink, 0777, "sub"},
          {"alias/evil", "x", ArchiveItem::File, 0644, {}}},
         false},
        {"hardlink out", {{"evil", {}, ArchiveItem::Hardlink, 0644, "../outside/victim"}}, true},
        {"absolute hardlink", {{"evil", {}, ArchiveItem::Hardlink, 0644, "OUTSIDE/victim"}}, true},
        // Each link below stays inside by its own text; followed through the
        // others, as the kernel follows them, it leads out.
        {"link through a link", ChainOut(), false},
        {"link through a link, tar", ChainOut(), true},
        {"link through a link made after it", {ChainOut()[1], ChainOut()[0]}, false},
        {"executable that is a chain of links",
         {{"d/p", {}, ArchiveItem::Symlink, 0777, ".."},
          {"d/q", {}, ArchiveItem::Symlink, 0777, "p/.."},
          {"bin/run", {}, ArchiveItem::Symlink, 0777, "../d/q/outside/victim"}},
         false},
        {"executable that is a chain of links, tar",
         {{"d/p", {}, ArchiveItem::Symlink, 0777, ".."},
          {"d/q", {}, ArchiveItem::Symlink, 0777, "p/.."},
          {"bin/run", {}, ArchiveItem::Symlink, 0777, "../d/q/outside/victim"}},
         true},
        {"hard link to a link",
         {{"d/up2", {}, ArchiveItem::Symlink, 0777, ".."}, {"up", {}, ArchiveItem::Hardlink, 0644, "d/up2"}},
         true},
        {"executable hard-linked to a link",
         {{"d/e/x", {}, ArchiveItem::Symlink, 0777, "../../outside/victim"},
          {"d/run", {}, ArchiveItem::Hardlink, 0755, "d/e/x"}},
         true},
        // Refusals for what an entry is rather than where it leads.
        {"link looping on itself",
         {{"a", {}, ArchiveItem::Symlink, 0777, "b"}, {"b", {}, ArchiveItem::Symlink, 0777, "a"}},
         false,
         "archive entry \"a\" leads into a loop of links"},
        {"link into a loop, tar",
         {{"d/a", {}, ArchiveItem::Symlink, 0777, "b"},
          {"d/b", {}, ArchiveItem::Symlink, 0777, "a"},
          {"c", {}, ArchiveItem::Symlink, 0777, "d/a"}},
         true,
         "archive entry \"c\" leads into a loop of links"},
        {"chain of more links than the kernel follows", LongChain(), false,
         "archive entry \"l00\" leads through more than 40 links"},
        {"link with no target", {{"e", {}, ArchiveItem::Symlink, 0777, ""}}, false,
         "archive entry \"e\" is a link with no target"},
        {"link with no target, tar", {{"e", {}, ArchiveItem::Symlink, 0777, ""}}, true,
         "archive entry \"e\" is a link with no target"},
        {"hard link through a link",
         {{"sub/f", "x", ArchiveItem::File, 0644, {}},
          {"l", {}, ArchiveItem::Symlink, 0777, "sub"},
          {"h", {}, ArchiveItem::Hardlink, 0644, "l/f"}},
         true,
         "archive entry \"h\" is a hard link through a link"},
        // Refused at the last entry, before the links are judged as a whole.
        {"link through a link, then a file outside",
         {ChainOut()[0], ChainOut()[1], {"../outside/evil", "x", ArchiveItem::File, 0644, {}}},
         false},
    };
    const QString outside = Path("outside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(outside).removeRecursively();
        QDir(Path("out")).removeRecursively();
        QDir().mkpath(outside);
        QDir().mkpath(Path("out"));
        Testing::WriteFile(outside + "/victim", "safe");
        QList<ArchiveItem> items = c.items;
        for (ArchiveItem& item : items) {
            item.Path.replace("OUTSIDE", outside);
            item.Link.replace("OUTSIDE", outside);
        }
        const QString archive = Testing::WriteArchive(Path(c.tar ? "bad.tar" : "bad.zip"), items, c.tar);
        try {
            Archive::Unpack(archive, Path("out"));
            ADD_FAILURE() << "unpacked";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EIO);
            // It names the entry; the error number is no reason of its own.
            if (c.said.isEmpty())
                EXPECT_TRUE(QString::fromUtf8(error.what()).endsWith("\" would land outside the folder"))
                    << error.what();
            else
                EXPECT_EQ(QString::fromUtf8(error.what()), c.said);
        }
        EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
                  QStringList{"victim"});
        EXPECT_EQ(Testing::ReadFile(outside + "/victim"), "safe");
        // Whoever unpacked it is not left holding a way out.
        EXPECT_EQ(LinksOut(Path("out")), QStringList());
    }
}

// A few hundred bytes whose links, each followed as far as the kernel would,
// take minutes to check one by one: the checks stop at their bound, the
// archive is refused as a whole, and nothing it made stays. An archive of
// more links than are checked is refused before they are made.
TEST_F(ArchiveTest, LinksThatCostMoreToCheckThanTheirBoundAreRefused) {
    // "k" climbs in and out of "d" 800 times; each "x" goes through "k" again and again.
    const auto climbing = [](int links, int throughK) {
        QList<ArchiveItem> items{{"d/", {}, ArchiveItem::Folder, 0755, {}},
                                 {"k", {}, ArchiveItem::Symlink, 0777, QString("d/../").repeated(800) + "."}};
        for (int i = 0; i < links; ++i)
            items.append({QStringLiteral("x%1").arg(i, 6, 10, QLatin1Char('0')), {}, ArchiveItem::Symlink, 0777,
                          QString("k/").repeated(throughK) + "d"});
        return items;
    };
    QList<ArchiveItem> manyLinks{{"f", "x", ArchiveItem::File, 0644, {}}};
    for (int i = 0; i <= 10000; ++i) manyLinks.append({"l" + QString::number(i), {}, ArchiveItem::Symlink, 0777, "f"});
    const struct {
        const char* name;
        QList<ArchiveItem> items;
        const char* said;
        bool allGo = true;  // else the links made before the refusal, each judged, stay
    } cases[] = {
        {"links into a loop", climbing(50, 40), " can't be checked: its links take more than 100000 steps to follow"},
        {"more links into a loop", climbing(200, 40),
         " can't be checked: its links take more than 100000 steps to follow"},
        {"links that end inside", climbing(50, 39),
         " can't be checked: its links take more than 100000 steps to follow"},
        {"more links than are checked", manyLinks, " can't be checked: it holds more than 10000 links", false},
    };
    const QString out = Path("out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(out);
        QDir().mkpath(out);
        const QString archive = Testing::WriteArchive(Path("links.tar.xz"), c.items, ArchiveFormat::TarXz);
        try {
            Archive::Unpack(archive, out);
            ADD_FAILURE() << "unpacked";
        } catch (const ArchiveError& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), archive + c.said);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        const QStringList left = QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        if (c.allGo)
            EXPECT_EQ(left, QStringList());
        else
            EXPECT_EQ(left.size(), 10001);  // "f" and the links before the last
        EXPECT_EQ(LinksOut(out), QStringList());
    }
}

// Entries whose folders lie thousands of folders deep, each far from the one
// before: walking to them stops at its bound, the archive is refused at once,
// and nothing it made stays. Entries that follow one another in a folder,
// however deep, or that lie a few folders deep, however scattered, as a real
// release's do, unpack.
TEST_F(ArchiveTest, FoldersThatTakeMoreStepsToReachThanTheirBoundAreRefused) {
    const QString deep = QString("a/").repeated(2000);
    const QString deeper = QString("b/").repeated(2000);
    QList<ArchiveItem> farApart;
    for (int i = 0; i < 200; ++i)
        farApart.append({(i % 2 ? deeper : deep) + "f" + QString::number(i), "x", ArchiveItem::File, 0644, {}});
    QList<ArchiveItem> together;
    for (int i = 0; i < 200; ++i) together.append({deep + "f" + QString::number(i), "x", ArchiveItem::File, 0644, {}});
    QList<ArchiveItem> release;
    for (int i = 0; i < 5000; ++i)
        release.append({QStringLiteral("t%1/lib/python3/site-packages/p%2/sub/mod/file%3.py").arg(i % 50).arg(i % 7).arg(i),
                        "x", ArchiveItem::File, 0644, {}});
    const QString out = Path("out");
    QDir().mkpath(out);
    const QString archive = Testing::WriteArchive(Path("far.tar.xz"), farApart, ArchiveFormat::TarXz);
    try {
        Archive::Unpack(archive, out);
        ADD_FAILURE() << "unpacked";
    } catch (const ArchiveError& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()),
                  archive + " can't be unpacked: its folders take more than 250000 steps to reach");
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList());

    Archive::Unpack(Testing::WriteArchive(Path("together.tar.xz"), together, ArchiveFormat::TarXz), out);
    const int folder = OpenDeep(out, deep);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(::faccessat(folder, "f199", F_OK, 0), 0);
    ::close(folder);
    RemoveTree(out);
    QDir().mkpath(out);
    Archive::Unpack(Testing::WriteArchive(Path("release.zip"), release), out);
    EXPECT_EQ(Testing::ReadFile(out + "/t7/lib/python3/site-packages/p1/sub/mod/file4957.py"), "x");
    RemoveTree(out);
}

// File-system failures name the entry as refusals do, and what earlier
// entries made stays.
TEST_F(ArchiveTest, FailuresNameTheEntryAndKeepWhatWasMade) {
    const ArchiveItem file{"f", "x", ArchiveItem::File, 0644, {}};
    const struct {
        const char* name;
        QList<ArchiveItem> items;
        int error;
        QString said;
    } cases[] = {
        {"a folder where a file is", {file, {"f/", {}, ArchiveItem::Folder, 0755, {}}}, ENOTDIR,
         "archive entry \"f/\": Not a directory"},
        {"a hard link to itself", {file, {"f", {}, ArchiveItem::Hardlink, 0644, "f"}}, EIO,
         "archive entry \"f\" is a hard link to itself"},
        {"a hard link to itself by another path", {file, {"./f", {}, ArchiveItem::Hardlink, 0644, "f"}}, EIO,
         "archive entry \"./f\" is a hard link to itself"},
    };
    const QString out = Path("out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(out);
        QDir().mkpath(out);
        try {
            Archive::Unpack(Testing::WriteArchive(Path("bad.tar"), c.items, true), out);
            ADD_FAILURE() << "unpacked";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error);
            EXPECT_EQ(QString::fromUtf8(error.what()), c.said);
        }
        EXPECT_EQ(Testing::ReadFile(out + "/f"), "x");
    }
}

// Links below a path longer than one system call takes, or below more folders
// than the process may hold open: judged, and taken away, all the same.
TEST_F(ArchiveTest, LinksDeepDownAreJudgedToo) {
    // Room for the folders and links; a file of its size passes it.
    constexpr qint64 bound = 2 << 20;
    const struct {
        const char* name;
        QStringList folders;
        rlim_t descriptors;  // the most the unpack may hold open; 0 for as many as it likes
    } depths[] = {
        {"a path too long to name", DeepFolder().split(u'/'), 0},
        {"more folders than descriptors", QStringList(200, "d"), 64},
    };
    const ArchiveItem big{"big", QByteArray(bound + 1, 0), ArchiveItem::File, 0644, {}};
    const QString out = Path("out");
    for (const auto& d : depths) {
        const QString deep = d.folders.join(u'/');
        const QString top = QStringList(d.folders.size(), "..").join(u'/');
        const QList<ArchiveItem> links{
            {deep + "/up", {}, ArchiveItem::Symlink, 0777, top},
            {deep + "/esc", {}, ArchiveItem::Symlink, 0777, "up/.."},  // the folder above the top
        };
        for (const auto& f : kFormats) {
            for (const bool tooLarge : {false, true}) {
                SCOPED_TRACE(std::string(d.name) + ", " + f.name +
                             (tooLarge ? ", with a file past the bound" : ""));
                RemoveTree(out);
                QDir().mkpath(out);
                const QString archive =
                    Testing::WriteArchive(Path("deep"), tooLarge ? links + QList{big} : links, f.format);
                rlimit descriptors{};
                ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
                const rlimit before = descriptors;
                if (d.descriptors) descriptors.rlim_cur = d.descriptors;
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
                try {
                    Archive::Unpack(archive, out, bound);
                    ADD_FAILURE() << "unpacked";
                } catch (const ArchiveTooLarge&) {
                    EXPECT_TRUE(tooLarge);
                } catch (const std::system_error& error) {
                    EXPECT_FALSE(tooLarge);
                    EXPECT_EQ(error.code().value(), EIO) << error.what();
                    EXPECT_EQ(QString::fromUtf8(error.what()),
                              "archive entry \"" + deep + "/esc\" would land outside the folder");
                }
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
                EXPECT_NE(Landing(out, deep, "esc"), Landing(dir_.path(), {}, ".")) << "leads above the top";
                EXPECT_EQ(Landing(out, deep, "up"), Landing(out, {}, ".")) << "a link inside stays";
            }
        }
    }
    RemoveTree(out);
}

// Lets the process open only count more descriptors while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int count) {
        if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) throw std::system_error(errno, std::generic_category());
        // The limit bounds a descriptor's number, so the numbers in use below it count.
        std::vector<int> open;
        DIR* listing = ::opendir("/proc/self/fd");
        if (!listing) throw std::system_error(errno, std::generic_category());
        while (const dirent* found = ::readdir(listing))
            if (found->d_name[0] != '.' && std::atoi(found->d_name) != ::dirfd(listing))
                open.push_back(std::atoi(found->d_name));
        ::closedir(listing);
        rlimit lowered = before_;
        lowered.rlim_cur = 0;
        for (int free = 0; free < count; ++lowered.rlim_cur)
            if (std::find(open.begin(), open.end(), int(lowered.rlim_cur)) == open.end()) ++free;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::system_error(errno, std::generic_category());
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }

private:
    rlimit before_{};
};

// However few descriptors are left, each link is judged or taken away, and a
// refusal names what it refused.
TEST_F(ArchiveTest, LinksThatCannotBeJudgedForWantOfDescriptorsAreTakenAway) {
    const struct {
        const char* name;
        QList<ArchiveItem> items;
        bool linksThere;  // "d/up" and "d/q", each staying inside, already in the folder
        QStringList said;  // among the refusals as descriptors grow
    } cases[] = {
        {"a chain of links out",
         {{"d/up", {}, ArchiveItem::Symlink, 0777, ".."},
          {"d/q", {}, ArchiveItem::Symlink, 0777, "up/.."},
          {"x", {}, ArchiveItem::Symlink, 0777, "d/q/outside/victim"}},
         false,
         {"archive entry \"x\" would land outside the folder"}},
        // Following the links already there takes more descriptors than
        // making "x" did.
        {"a link out through links already there",
         {{"x", {}, ArchiveItem::Symlink, 0777, "d/q/../outside/victim"}},
         true,
         {"archive entry \"x\" couldn't be checked: Too many open files",
          "archive entry \"x\" would land outside the folder"}},
    };
    const QString out = Path("out");
    const QString outside = Path("outside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString archive = Testing::WriteArchive(Path("bad.tar"), c.items, true);
        QStringList said = c.said;
        // With no descriptor free, not even the archive opens.
        said.append(archive + " can't be read: Too many open files");
        QStringList messages;
        for (int count = 0; count <= 10; ++count) {
            SCOPED_TRACE(count);
            RemoveTree(out);
            RemoveTree(outside);
            QDir().mkpath(out);
            QDir().mkpath(outside);
            Testing::WriteFile(outside + "/victim", "safe");
            if (c.linksThere) {
                QDir().mkpath(out + "/d");
                ASSERT_EQ(::symlink("..", QFile::encodeName(out + "/d/up").constData()), 0);
                ASSERT_EQ(::symlink("up", QFile::encodeName(out + "/d/q").constData()), 0);
            }
            QString message;
            {
                const DescriptorLimit limit(count);
                try {
                    Archive::Unpack(archive, out);
                } catch (const std::exception& error) {
                    message = QString::fromUtf8(error.what());
                }
            }
            EXPECT_FALSE(message.isEmpty()) << "unpacked";
            // Not the bare reason: the archive, the folder or an entry.
            EXPECT_FALSE(message.startsWith(':')) << message.toStdString();
            messages.append(message);
            EXPECT_EQ(LinksOut(out), QStringList());
            EXPECT_EQ(Testing::ReadFile(outside + "/victim"), "safe");
        }
        for (const QString& text : said) EXPECT_TRUE(messages.contains(text)) << text.toStdString();
    }
}

// Checks files as the unprivileged user "nobody" while it lives; only the
// calling thread's file-system identity changes.
class AsNobody {
public:
    AsNobody() { ::setfsuid(::getpwnam("nobody")->pw_uid); }
    ~AsNobody() { ::setfsuid(0); }
};

// A folder that the walk cannot read: it goes, or, when it cannot, all the
// unpack made goes with no link left that leads out.
TEST_F(ArchiveTest, FolderThatCannotBeCheckedGoesOrTakesAllTheUnpackMade) {
    const QList<ArchiveItem> inside{{"d/up", {}, ArchiveItem::Symlink, 0777, ".."}};
    const QList<ArchiveItem> chain{inside[0],
                                   {"d/q", {}, ArchiveItem::Symlink, 0777, "up/.."},
                                   {"x", {}, ArchiveItem::Symlink, 0777, "d/q/outside/victim"}};
    const struct {
        const char* name;
        QList<ArchiveItem> items;
        bool removable;  // the folder is the user's own and empty, else root's and holds a file
        QString said;
        QStringList left;
    } cases[] = {
        {"a folder that goes", inside, true, "archive entry \"sealed\" couldn't be checked: Permission denied",
         {"d"}},
        {"a folder that stays", inside, false, "archive entry \"sealed\" couldn't be checked: Permission denied",
         {"sealed"}},
        // Links out were taken away as they were found; the rest goes after them.
        {"a folder that stays, with links out", chain, false, "archive entry \"x\" would land outside the folder",
         {"sealed"}},
    };
    const auto mode = [](const QString& path, mode_t bits) {
        return ::chmod(QFile::encodeName(path).constData(), bits) == 0;
    };
    ASSERT_TRUE(mode(dir_.path(), 0711));
    const QString out = Path("out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(out);
        QDir().mkpath(out + "/sealed");
        ASSERT_TRUE(mode(out, 0777));
        if (c.removable) {
            ASSERT_EQ(::chown(QFile::encodeName(out + "/sealed").constData(), ::getpwnam("nobody")->pw_uid, 0), 0);
        } else {
            Testing::WriteFile(out + "/sealed/file", "root's");
        }
        ASSERT_TRUE(mode(out + "/sealed", 0));
        const QString archive = Testing::WriteArchive(Path("bad.zip"), c.items);
        try {
            const AsNobody nobody;
            Archive::Unpack(archive, out);
            ADD_FAILURE() << "unpacked";
        } catch (const std::system_error& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), c.said);
        }
        EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), c.left);
        EXPECT_EQ(LinksOut(out), QStringList());
    }
    RemoveTree(out);
}

// Names on disk are an entry's bytes: one that is not UTF-8 is not made into
// the name of another that is.
TEST_F(ArchiveTest, NamesThatAreNotUtf8KeepTheirBytes) {
    const QByteArray notText("\xff\xfe");
    const QByteArray replaced("\xef\xbf\xbd\xef\xbf\xbd");  // what a decoder makes of it
    const QByteArray folder("d\xff");
    const auto named = [](ArchiveItem item, const QByteArray& name, const QByteArray& link = {}) {
        item.PathBytes = name;
        item.LinkBytes = link;
        return item;
    };
    const QList<ArchiveItem> items{
        named({{}, "not text", ArchiveItem::File, 0644, {}}, notText),
        named({{}, "replaced", ArchiveItem::File, 0644, {}}, replaced),
        named({{}, "below", ArchiveItem::File, 0644, {}}, folder + "/inner"),
        named({"l", {}, ArchiveItem::Symlink, 0777, {}}, {}, notText),
    };
    const QString out = Path("out");
    const QByteArray top = QFile::encodeName(out) + '/';
    const auto read = [&top](const QByteArray& name) {
        const int fd = ::open((top + name).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return QByteArray("missing");
        QByteArray content(64, Qt::Uninitialized);
        const ssize_t length = ::read(fd, content.data(), size_t(content.size()));
        ::close(fd);
        content.truncate(std::max<ssize_t>(length, 0));
        return content;
    };
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        RemoveTree(out);
        QDir().mkpath(out);
        Archive::Unpack(Testing::WriteArchive(Path("names"), items, f.format), out);
        QByteArrayList names;
        DIR* listing = ::opendir(top.constData());
        ASSERT_NE(listing, nullptr);
        while (const dirent* found = ::readdir(listing))
            if (found->d_name[0] != '.') names.append(found->d_name);
        ::closedir(listing);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (QByteArrayList{folder, "l", replaced, notText}));
        EXPECT_EQ(read(notText), "not text");
        EXPECT_EQ(read(replaced), "replaced");
        EXPECT_EQ(read(folder + "/inner"), "below");
        char target[16];
        const ssize_t length = ::readlink((top + "l").constData(), target, sizeof target);
        EXPECT_EQ(QByteArray(target, std::max<ssize_t>(length, 0)), notText);
    }
}

// Files, hard links and paths through links below a path longer than one
// system call takes.
TEST_F(ArchiveTest, EntriesBelowAPathTooLongToNameAreMadeOrRefused) {
    const QString deep = DeepFolder();
    const QString out = Path("out");
    for (const auto& [name, format] : kFormats) {
        SCOPED_TRACE(name);
        RemoveTree(out);
        QDir().mkpath(out);
        QList<ArchiveItem> made{{deep + "/file", "x", ArchiveItem::File, 0644, {}}};
        // ZIP holds no hard links.
        if (format != ArchiveFormat::Zip)
            made.append({deep + "/same", {}, ArchiveItem::Hardlink, 0644, deep + "/file"});
        Archive::Unpack(Testing::WriteArchive(Path("made"), made, format), out);
        const auto file = Landing(out, deep, "file");
        EXPECT_TRUE(file.has_value());
        if (format != ArchiveFormat::Zip) {
            EXPECT_EQ(Landing(out, deep, "same"), file);
        }

        const QString through = Testing::WriteArchive(Path("through"),
                                                      {{deep + "/l", {}, ArchiveItem::Symlink, 0777, "."},
                                                       {deep + "/l/evil", "x", ArchiveItem::File, 0644, {}}},
                                                      format);
        try {
            Archive::Unpack(through, out);
            ADD_FAILURE() << "unpacked through a link";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EIO) << error.what();
        }
        EXPECT_FALSE(Landing(out, deep, "evil").has_value());
    }
    RemoveTree(out);
}

// What the entries below folder take on disk, folders and links included.
qint64 DiskUse(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat info {};
        if (::lstat(QFile::encodeName(it.next()).constData(), &info) == 0) total += qint64(info.st_blocks) * 512;
    }
    return total;
}

// Entries that each cost a block or more on disk, with names or link texts
// that a block cannot hold, however few bytes their files have.
QList<ArchiveItem> Many(int count, ArchiveItem::Kind kind, const QString& name, const QString& link = {}) {
    QList<ArchiveItem> items;
    for (int i = 0; i < count; ++i)
        items.append({name + QString::number(i), {}, kind, kind == ArchiveItem::Symlink ? 0777 : 0644, link});
    return items;
}

TEST_F(ArchiveTest, UnpackingStopsBeforeTheFilesPassTheBound) {
    constexpr qint64 bound = 256 * 1024;
    const QString sparse = Path("sparse.tar");
    {
        // Holes count: a sparse file would hold 10 MB on a file system without them.
        QFile big(Path("big"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(10 << 20));
        big.close();
        ASSERT_EQ(QProcess::execute("tar", {"-C", dir_.path(), "--sparse", "-cf", sparse, "big"}), 0);
    }
    // A text of 4,000 bytes that leads to "f" beside the link.
    const QString longLink = QString("./").repeated(1998) + "f";
    const struct {
        const char* name;
        QString archive;
    } cases[] = {
        {"one file past it",
         Testing::WriteArchive(Path("one.zip"), {{"zeros", QByteArray(bound + 1, 0), ArchiveItem::File, 0644, {}}})},
        {"files that add up past it",
         Testing::WriteArchive(Path("three.zip"), {{"a", QByteArray(100000, 0), ArchiveItem::File, 0644, {}},
                                                   {"b", QByteArray(100000, 0), ArchiveItem::File, 0644, {}},
                                                   {"c", QByteArray(100000, 0), ArchiveItem::File, 0644, {}}})},
        {"sparse file past it", sparse},
        // Nothing in files, but a block and more on disk for each entry.
        {"links with long texts",
         Testing::WriteArchive(Path("links.tar.xz"),
                               QList<ArchiveItem>{{"f", "x", ArchiveItem::File, 0644, {}}} +
                                   Many(100, ArchiveItem::Symlink, "l", longLink),
                               ArchiveFormat::TarXz)},
        {"empty files with long names",
         Testing::WriteArchive(Path("names.tar.xz"), Many(100, ArchiveItem::File, QString(200, u'n')),
                               ArchiveFormat::TarXz)},
        {"empty files in long paths of folders",
         Testing::WriteArchive(Path("paths.zip"), [] {
             QList<ArchiveItem> items;
             for (int i = 0; i < 3; ++i)
                 items.append({QString::number(i) + QString("/d").repeated(40) + "/f", {}, ArchiveItem::File, 0644, {}});
             return items;
         }())},
    };
    const QString out = Path("out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(out);
        QDir().mkpath(out);
        EXPECT_THROW(Archive::Unpack(c.archive, out, bound), ArchiveTooLarge);
        EXPECT_LE(SizeUnder(out), bound);
        EXPECT_LE(DiskUse(out), bound);
    }

    // Each file costs its bytes, its name and a block: these two fill the bound exactly.
    constexpr qint64 file = bound / 2 - 4096 - 1;
    const QString fits = Testing::WriteArchive(Path("fits.zip"), {{"a", QByteArray(file, 0), ArchiveItem::File, 0644, {}},
                                                                  {"b", QByteArray(file, 0), ArchiveItem::File, 0644, {}}});
    RemoveTree(out);
    QDir().mkpath(out);
    Archive::Unpack(fits, out, bound);
    EXPECT_EQ(SizeUnder(out), 2 * file);
}

// However little each entry holds, an archive of more entries than the bound
// is refused when it reaches it; one of as many as a real release has is not.
TEST_F(ArchiveTest, UnpackingStopsAtTheBoundOfEntries) {
    const QString out = Path("out");
    QDir().mkpath(out);
    const QString archive = Testing::WriteArchive(Path("many.tar"), Many(51, ArchiveItem::File, "f"), true);
    try {
        Archive::Unpack(archive, out, std::numeric_limits<qint64>::max(), 50);
        ADD_FAILURE() << "unpacked";
    } catch (const ArchiveError& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), archive + " unpacks to more than 50 entries");
    }
    EXPECT_EQ(QDir(out).entryList(QDir::Files).size(), 50);

    // Folders made on the way count as entries too.
    const QString deep = Testing::WriteArchive(
        Path("deep.tar"), {{QString("d/").repeated(50) + "f", {}, ArchiveItem::File, 0644, {}}}, true);
    RemoveTree(out);
    QDir().mkpath(out);
    EXPECT_THROW(Archive::Unpack(deep, out, std::numeric_limits<qint64>::max(), 50), ArchiveError);

    // A few thousand files in a few hundred folders, as a bundled program has.
    QList<ArchiveItem> release;
    for (int i = 0; i < 5000; ++i)
        release.append({QStringLiteral("tool/_internal/lib%1/file%2.py").arg(i % 300).arg(i), "x", ArchiveItem::File, 0644, {}});
    RemoveTree(out);
    QDir().mkpath(out);
    Archive::Unpack(Testing::WriteArchive(Path("release.zip"), release), out);
    EXPECT_EQ(Testing::ReadFile(out + "/tool/_internal/lib7/file4207.py"), "x");
}

TEST_F(ArchiveTest, LinkAlreadyInTheDestinationIsNotFollowed) {
    QDir().mkpath(Path("outside"));
    QDir().mkpath(Path("out"));
    QFile::link(Path("outside"), Path("out/dir"));
    const QString zip =
        Testing::WriteArchive(Path("a.zip"), {{"dir/evil", "x", ArchiveItem::File, 0644, {}}});
    EXPECT_THROW(Archive::Unpack(zip, Path("out")), std::system_error);
    EXPECT_FALSE(QFile::exists(Path("outside/evil")));

    // A link at a file's own name is replaced, not written through.
    QFile::remove(Path("out/dir"));
    Testing::WriteFile(Path("outside/victim"), "safe");
    QFile::link(Path("outside/victim"), Path("out/victim"));
    const QString zip2 =
        Testing::WriteArchive(Path("b.zip"), {{"victim", "new", ArchiveItem::File, 0644, {}}});
    Archive::Unpack(zip2, Path("out"));
    EXPECT_EQ(Testing::ReadFile(Path("outside/victim")), "safe");
    EXPECT_EQ(Testing::ReadFile(Path("out/victim")), "new");
    EXPECT_FALSE(QFileInfo(Path("out/victim")).isSymLink());
}

TEST_F(ArchiveTest, UnreadableArchivesFail) {
    QDir().mkpath(Path("out"));
    Testing::WriteFile(Path("junk.zip"), QByteArray(4096, 'j'));
    EXPECT_THROW(Archive::Unpack(Path("junk.zip"), Path("out")), ArchiveError);

    const QString zip = Testing::WriteArchive(
        Path("good.zip"), {{"big", QByteArray(200000, 'b'), ArchiveItem::File, 0644, {}}});
    QByteArray cut = Testing::ReadFile(zip);
    cut.truncate(cut.size() / 2);
    Testing::WriteFile(Path("cut.zip"), cut);
    EXPECT_THROW(Archive::Unpack(Path("cut.zip"), Path("out")), ArchiveError);

    // Three bytes that claim to be a mebibyte more: damaged, not padded with zeros.
    ArchiveItem lying{"lying", "abc", ArchiveItem::File, 0644, {}};
    lying.Hole = 1 << 20;
    const QString lyingZip = Testing::WriteArchive(Path("lying.zip"), {lying});
    try {
        Archive::Unpack(lyingZip, Path("out"));
        ADD_FAILURE() << "unpacked";
    } catch (const ArchiveError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(lyingZip + " ")) << error.what();
    }
    EXPECT_LT(SizeUnder(Path("out")), 1 << 20);

    try {
        Archive::Unpack(Path("missing.zip"), Path("out"));
        ADD_FAILURE();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST_F(ArchiveTest, ForEachEntryReadsFilesAndLinksInOrder) {
    const QString zip =
        Testing::WriteArchive(Path("a.zip"), {{"top/", {}, ArchiveItem::Folder, 0755, {}},
                                              {"top/a.txt", "alpha", ArchiveItem::File, 0644, {}},
                                              {"top/l", {}, ArchiveItem::Symlink, 0777, "a.txt"}});
    QList<Archive::Entry> entries;
    Archive::ForEachEntry(zip, [&](const Archive::Entry& e) { entries.append(e); });
    const QList<Archive::Entry> expected{{"top/a.txt", Archive::EntryKind::File, "alpha"},
                                         {"top/l", Archive::EntryKind::Symlink, "a.txt"}};
    EXPECT_EQ(entries, expected);
    EXPECT_THROW(Archive::ForEachEntry(
                     zip, [](const Archive::Entry&) {}, 3),
                 ArchiveError);
}

}  // namespace
}  // namespace Vantrel
