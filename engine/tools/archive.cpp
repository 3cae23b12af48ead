#include "tools/archive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayList>
#include <QSet>
#include <QStringList>

namespace Vantrel {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Names are kept as the archive's bytes from reading to the file system, so
// that no two names become one; they are made text only to be shown.
using Names = QByteArrayList;

QString Shown(const QByteArray& name) {
    return QString::fromUtf8(name);
}

[[noreturn]] void ThrowErrno(int error, const QString& what) {
    throw std::system_error(error, std::generic_category(), what.toStdString());
}

// An input/output error by its code, as callers sort failures by it; its text
// says what was refused and no more, since no read or write failed.
class Escape : public std::system_error {
public:
    explicit Escape(const std::string& text) : std::system_error(EIO, std::generic_category()), text_(text) {}
    const char* what() const noexcept override { return text_.what(); }

private:
    std::runtime_error text_;  // copies without throwing
};

constexpr const char* LandsOutside = "would land outside the folder";
constexpr const char* NoTarget = "is a link with no target";
constexpr int MaxLinks = 40;  // the kernel's own limit

// What the checks of links may cost an archive: far more than any release
// needs, which holds a few links of a few names each. Each name of a link's
// text costs a system call or two, as often as the text is followed.
constexpr qint64 MaxLinkEntries = 10000;
constexpr qint64 MaxLinkSteps = 100000;
// Walks of the tree, each after one that took links away; past them, what
// the unpack made goes.
constexpr int MaxSweeps = 8;

// What walking to the entries' folders may cost an archive, a system call or
// two a step: many times what a real release of a few thousand entries ten
// folders deep would take even from the top each time. Consecutive entries
// share the way to their folders, so it takes far fewer.
constexpr qint64 MaxFolderSteps = 250000;

// What an entry costs on disk beside its bytes and names: a block.
constexpr qint64 EntryCost = 4096;

// An entry by its path below the top folder; the top folder itself by no path.
QString Named(const QByteArray& entry) {
    if (entry.isEmpty()) return QStringLiteral("the unpacked folder");
    return QStringLiteral("archive entry \"%1\"").arg(Shown(entry));
}

[[noreturn]] void ThrowErrno(int error, const QByteArray& entry) {
    ThrowErrno(error, Named(entry));
}

[[noreturn]] void ThrowRefusal(const QByteArray& entry, const QString& why) {
    throw Escape((Named(entry) + QLatin1Char(' ') + why).toStdString());
}

[[noreturn]] void ThrowEscape(const QByteArray& entry) {
    ThrowRefusal(entry, QLatin1String(LandsOutside));
}

[[noreturn]] void ThrowArchive(archive* a, const QString& archivePath) {
    const char* text = archive_error_string(a);
    throw ArchiveError(QStringLiteral("%1 can't be read: %2")
                           .arg(archivePath, text ? QString::fromUtf8(text) : QStringLiteral("unknown error"))
                           .toStdString());
}

// Returns false at the end of the archive.
bool NextHeader(archive* a, archive_entry** entry, const QString& archivePath) {
    const int status = archive_read_next_header(a, entry);
    if (status == ARCHIVE_EOF) return false;
    if (status < ARCHIVE_WARN) ThrowArchive(a, archivePath);
    return true;
}

// A name or link text as bytes: UTF-8 where the archive's text could be read
// as such, else as stored; none when it is not set or cannot be read at all.
const char* Bytes(const char* utf8, const char* raw) {
    return utf8 ? utf8 : raw;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An archive open for reading, through a descriptor of its own.
class Reader {
public:
    explicit Reader(const QString& archivePath) {
        // A file that cannot be opened is a disk failure, for its own reason; one that opens but is
        // not an archive is not.
        file_.Reset(::open(archivePath.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC));
        if (file_.Get() < 0) ThrowErrno(errno, archivePath + QStringLiteral(" can't be read"));
        archive_.reset(archive_read_new());
        if (!archive_) throw std::bad_alloc();
        archive_read_support_format_zip(Get());
        archive_read_support_format_tar(Get());
        archive_read_support_filter_gzip(Get());
        archive_read_support_filter_bzip2(Get());
        archive_read_support_filter_xz(Get());
        if (archive_read_open_fd(Get(), file_.Get(), 1 << 20) != ARCHIVE_OK) ThrowArchive(Get(), archivePath);
    }
    archive* Get() const { return archive_.get(); }
    // Gives the descriptors back.
    void Close() {
        archive_.reset();
        file_.Reset();
    }

private:
    Fd file_;  // outlives the reader, which reads it and leaves it open
    ArchivePtr archive_{nullptr, &archive_read_free};
};

// An archive whose folders take too long to reach: all the unpack made goes.
class FoldersTooFar : public ArchiveError {
public:
    explicit FoldersTooFar(const QString& archivePath)
        : ArchiveError(QStringLiteral("%1 can't be unpacked: its folders take more than %2 steps to reach")
                           .arg(archivePath, QString::number(MaxFolderSteps))
                           .toStdString()) {}
};

// What an unpack may still make: bytes on disk, counted in file sizes (holes
// included), names, link texts and a block for each entry; entries, folders
// made on the way included; and links, which are all checked once unpacked.
class Budget {
public:
    Budget(qint64 bytes, qint64 entries, const QString& archivePath)
        : total_(bytes), left_(bytes), entries_(entries), archivePath_(archivePath) {}

    // Fails when bytes more would not fit.
    void Require(la_int64_t bytes) const {
        if (bytes > left_)
            throw ArchiveTooLarge(QStringLiteral("%1 unpacks to more than %2 bytes")
                                      .arg(archivePath_, QString::number(total_))
                                      .toStdString());
    }
    // Takes growth bytes, or fails before they are written.
    void Take(la_int64_t growth) {
        if (growth <= 0) return;
        Require(growth);
        left_ -= growth;
    }
    // One entry more: a folder's entry, which costs what making the folder costs.
    void Count() {
        if (++count_ > entries_)
            throw ArchiveError(QStringLiteral("%1 unpacks to more than %2 entries")
                                   .arg(archivePath_, QString::number(entries_))
                                   .toStdString());
    }
    // One entry more that takes a block on disk, or a folder made on the way
    // to one, whose name and link text have text bytes.
    void Entry(qint64 text) {
        Count();
        Take(EntryCost + text);
    }
    // One folder more opened on the way to an entry.
    void Step() {
        if (++steps_ > MaxFolderSteps) throw FoldersTooFar(archivePath_);
    }
    // One link more to check.
    void Link() {
        if (++links_ > MaxLinkEntries)
            throw ArchiveError(QStringLiteral("%1 can't be checked: it holds more than %2 links")
                                   .arg(archivePath_, QString::number(MaxLinkEntries))
                                   .toStdString());
    }

private:
    qint64 total_;
    qint64 left_;
    qint64 entries_;
    qint64 count_ = 0;
    qint64 links_ = 0;
    qint64 steps_ = 0;
    const QString& archivePath_;
};

// The path's components, cleaned ("a/./b//c/" gives a, b, c), or none when it
// is absolute or climbs out with "..". No components name the top folder.
std::optional<Names> SafeComponents(const QByteArray& path) {
    if (path.startsWith('/')) return std::nullopt;
    Names clean;
    for (const QByteArray& part : path.split('/')) {
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        clean.append(part);
    }
    return clean;
}

// Opens folders below the destination one component at a time without ever
// following a link, so nothing that an earlier entry made can lead out. Keeps
// the way to the folder last handed out open, so that the next entry in it or
// near it walks only what differs. Keeps the names that the unpack made in
// folders it did not make: the tops of all it made.
class Tree {
public:
    Tree(const QString& destination, Budget& budget) : budget_(budget) {
        root_.Reset(::open(destination.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_.Get() < 0) ThrowErrno(errno, destination);
    }

    // The folder of these components (created as needed). An entry whose way
    // there goes through a link is refused, for the reason why.
    int Folder(const Names& components, const QByteArray& entry, const char* why = LandsOutside) {
        const QByteArray key = components.join('/');
        if (last_ >= 0 && key == lastKey_) return last_;
        last_ = -1;
        deep_.Reset();
        // Nothing takes a folder away while unpacking, so the ones held still
        // lie on the way.
        size_t depth = 0;
        while (depth < held_.size() && depth < size_t(components.size()) && held_[depth].Name == components[depth])
            ++depth;
        held_.erase(held_.begin() + qsizetype(depth), held_.end());
        int current = held_.empty() ? root_.Get() : held_.back().Folder.Get();
        bool made = !held_.empty() && held_.back().Made;  // this folder or one above it, by this unpack
        QByteArray path = components.mid(0, qsizetype(depth)).join('/');
        for (qsizetype i = qsizetype(depth); i < components.size(); ++i) {
            const QByteArray& name = components[i];
            budget_.Step();
            if (!path.isEmpty()) path += '/';
            path += name;
            if (!made && made_.contains(path)) made = true;
            int fd = ::openat(current, name.constData(), FolderFlags);
            if (fd < 0 && errno == ENOENT) {
                budget_.Entry(name.size());
                if (::mkdirat(current, name.constData(), 0755) == 0) {
                    if (!made) made_.insert(path);
                    made = true;
                } else if (errno != EEXIST) {
                    ThrowErrno(errno, entry);
                }
                fd = ::openat(current, name.constData(), FolderFlags);
            }
            if (fd < 0) {
                const int error = errno;
                struct stat info {};
                if (::fstatat(current, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                    ThrowRefusal(entry, QLatin1String(why));
                ThrowErrno(error, entry);
            }
            if (held_.size() < MaxHeld) {
                held_.push_back({name, Fd(fd), made});
                current = fd;
            } else {
                deep_.Reset(fd);
                current = deep_.Get();
            }
        }
        lastKey_ = key;
        lastMade_ = made;
        last_ = current;
        return last_;
    }

    // Counts name, about to be made in the folder last handed out, among what
    // the unpack made.
    void Making(const QByteArray& name) {
        if (!lastMade_) made_.insert(lastKey_.isEmpty() ? name : lastKey_ + '/' + name);
    }

    // Closes the folders held.
    void Forget() {
        last_ = -1;
        lastKey_.clear();
        deep_.Reset();
        held_.clear();
    }

    int Root() const { return root_.Get(); }
    const QSet<QByteArray>& Made() const { return made_; }

    // Clears the way for a new file or link: a file or link of that name goes.
    static void ClearName(int folder, const QByteArray& name, const QByteArray& entry) {
        if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT) ThrowErrno(errno, entry);
    }

private:
    Budget& budget_;
    struct Level {
        QByteArray Name;
        Fd Folder;
        bool Made;  // by this unpack, or a folder above it
    };
    // Real releases are far shallower; deeper folders are walked to again.
    static constexpr size_t MaxHeld = 16;

    Fd root_;
    std::vector<Level> held_;  // the way to the folder last handed out, from the top down
    Fd deep_;                  // that folder when it is deeper than those held
    int last_ = -1;
    QByteArray lastKey_;
    bool lastMade_ = false;
    QSet<QByteArray> made_;  // paths below the top
};

struct Target {
    Names Folder;
    QByteArray Name;
};

Target Split(Names components) {
    const QByteArray name = components.takeLast();
    return {std::move(components), name};
}

// Whether a link stored at relative, pointing to text, stays inside the top
// folder by its text alone.
bool LinkStaysInside(const Names& relative, const QByteArray& text) {
    if (text.startsWith('/')) return false;
    qsizetype depth = relative.size() - 1;
    for (const QByteArray& part : text.split('/')) {
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

// What following a link, or walking the tree, found.
enum class Finding { Inside, Outside, Loop, TooManyLinks, Unchecked, Unremoved, TooCostly };

struct Judgement {
    Finding What;
    int Error = 0;  // why it could not be checked
};

// Follows the link name in folder, depth folders below the top, the way the
// kernel would, one component at a time, and tells whether every step stays
// inside the top folder. Links that point at or through other links are
// followed too, so a chain cannot climb out where each link alone looks
// harmless. Only one name is ever handed to a call, so no path is too long to
// check. Holds two descriptors at most. Each name taken up, the link's own
// and those of the texts followed, is one step of steps, which gives up
// (TooCostly) past MaxLinkSteps.
Judgement Judge(int folder, int depth, const QByteArray& name, qint64& steps) {
    Fd current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.Get() < 0) return {Finding::Unchecked, errno};
    int missing = 0;  // how many of the position's last components are not folders on disk
    QByteArrayList pending{name};  // the next name last
    if (++steps > MaxLinkSteps) return {Finding::TooCostly};
    std::vector<std::pair<dev_t, ino_t>> followed;
    while (!pending.isEmpty()) {
        const QByteArray part = pending.takeLast();
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return {Finding::Outside};
            --depth;
            if (missing > 0) {
                --missing;
                continue;
            }
            // A real folder, entered without following a link: its ".." is the folder above.
            current.Reset(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (current.Get() < 0) return {Finding::Unchecked, errno};
            continue;
        }
        // Past a name that is not a folder on disk the position is counted by its text alone.
        if (missing > 0) {
            ++missing;
            ++depth;
            continue;
        }
        struct stat info {};
        if (::fstatat(current.Get(), part.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return {Finding::Unchecked, errno};
            info.st_mode = 0;
        }
        if (S_ISLNK(info.st_mode)) {
            followed.emplace_back(info.st_dev, info.st_ino);
            if (followed.size() > MaxLinks) {
                // Where the kernel gives up too; a link met twice was going round.
                std::sort(followed.begin(), followed.end());
                const bool loops = std::adjacent_find(followed.begin(), followed.end()) != followed.end();
                return {loops ? Finding::Loop : Finding::TooManyLinks};
            }
            char text[PATH_MAX];
            const ssize_t length = ::readlinkat(current.Get(), part.constData(), text, sizeof text);
            if (length < 0) return {Finding::Unchecked, errno};
            if (size_t(length) == sizeof text) return {Finding::Unchecked, ENAMETOOLONG};
            if (length == 0 || text[0] == '/') return {Finding::Outside};
            // The link's text takes the place of its name, relative to the folder holding it.
            const QByteArrayList parts = QByteArray(text, length).split('/');
            steps += parts.size();
            if (steps > MaxLinkSteps) return {Finding::TooCostly};
            std::copy(parts.rbegin(), parts.rend(), std::back_inserter(pending));
            continue;
        }
        ++depth;
        if (!S_ISDIR(info.st_mode)) {
            ++missing;
            continue;
        }
        current.Reset(::openat(current.Get(), part.constData(), O_PATH | FolderFlags));
        if (current.Get() < 0) return {Finding::Unchecked, errno};
    }
    return {Finding::Inside};
}

struct Found {
    QByteArray Name;
    unsigned char Type;  // DT_LNK, DT_DIR or another
};

// What folder holds, read through one descriptor more; an errno when it cannot
// be read to the end or something in it cannot be told.
int ReadFolder(int folder, QList<Found>& found) {
    Fd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = copy.Get() < 0 ? nullptr : ::fdopendir(copy.Get());
    if (!listing) return errno;
    copy.Release();
    struct Closer {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    const std::unique_ptr<DIR, Closer> closer(listing);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) return errno;
        const QByteArray name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
            type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        found.append({name, type});
    }
}

// Removes name from folder, with everything below it when it is a folder;
// returns an errno when it cannot. Opens no descriptor for a file or link and
// two at most beside folder for a folder, closing held, folder's own, once it
// is no longer needed, so that it works when few are left.
int RemoveTree(int folder, const QByteArray& name, Fd held = Fd()) {
    if (::unlinkat(folder, name.constData(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return errno;
    // An empty folder goes even when it cannot be read.
    if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    Fd current(::openat(folder, name.constData(), FolderFlags));
    if (current.Get() < 0) return errno;
    held.Reset();
    Names below{name};  // from folder down to current
    for (;;) {
        QList<Found> found;
        if (const int error = ReadFolder(current.Get(), found)) return error;
        QByteArray inner;
        for (const Found& entry : found) {
            if (entry.Type == DT_DIR) {
                inner = entry.Name;
            } else if (::unlinkat(current.Get(), entry.Name.constData(), 0) != 0 && errno != ENOENT) {
                return errno;
            }
        }
        // Down into a folder still holding something, or up out of an empty one.
        Fd next(::openat(current.Get(), inner.isEmpty() ? ".." : inner.constData(), FolderFlags));
        if (next.Get() < 0) return errno;
        current = std::move(next);
        if (!inner.isEmpty()) {
            below.append(inner);
            continue;
        }
        if (::unlinkat(current.Get(), below.takeLast().constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return errno;
        if (below.isEmpty()) return 0;
    }
}

// Removes what the unpack made at top, a path below root.
int RemoveMade(int root, const QByteArray& top) {
    Names folders = top.split('/');
    const QByteArray name = folders.takeLast();
    Fd folder;
    for (const QByteArray& part : folders) {
        const int fd = ::openat(folder.Get() < 0 ? root : folder.Get(), part.constData(), FolderFlags);
        if (fd < 0) return errno == ENOENT ? 0 : errno;  // gone already
        folder.Reset(fd);
    }
    const int parent = folders.isEmpty() ? root : folder.Get();
    return RemoveTree(parent, name, std::move(folder));
}

// A walk that cannot go on: the folder where it stopped, below the top.
struct WalkFailure {
    QByteArray Path;
    int Error;
};

// Hands every link under root to visit(folder, depth, name, path): the folder
// that holds it, depth folders below root, its name there, and a function that
// gives an entry's path relative to root. Hands every folder that cannot be
// opened or read to unwalkable(folder, name, error, path), with the folder
// above it, and skips it. The walk holds two descriptors at most and names one
// component per call, so neither the depth nor the length of a path limits it.
// A folder's links are visited in the order of their names once it has been
// read, so visit may remove them; unwalkable may remove the folder. Throws
// WalkFailure when root cannot be read or the walk cannot climb back.
template <typename Visit, typename Unwalkable>
void ForEachLink(int root, const Visit& visit, const Unwalkable& unwalkable) {
    struct Level {
        QByteArray Name;         // in the folder above; empty for root
        QByteArrayList Folders;  // still to walk
    };
    std::vector<Level> levels;
    const auto path = [&levels](const QByteArray& name) {
        QByteArrayList parts;
        for (const Level& level : levels)
            if (!level.Name.isEmpty()) parts.append(level.Name);
        if (!name.isEmpty()) parts.append(name);
        return parts.join('/');
    };
    Fd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.Get() < 0) throw WalkFailure{{}, errno};
    // Back up by "..", which is the folder above since no walked folder is a link.
    const auto climb = [&] {
        current.Reset(::openat(current.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (current.Get() < 0) throw WalkFailure{path({}), errno};
    };
    QByteArray name;
    for (;;) {
        levels.push_back({name, {}});
        QList<Found> found;
        if (const int error = ReadFolder(current.Get(), found)) {
            if (levels.size() == 1) throw WalkFailure{{}, error};
            levels.pop_back();
            climb();
            unwalkable(current.Get(), name, error, path);
        } else {
            QByteArrayList links;
            for (const Found& entry : found) {
                if (entry.Type == DT_LNK) links.append(entry.Name);
                if (entry.Type == DT_DIR) levels.back().Folders.append(entry.Name);
            }
            std::sort(links.begin(), links.end());
            for (const QByteArray& link : links) visit(current.Get(), int(levels.size()) - 1, link, path);
        }
        // On to the next folder not yet walked that opens.
        for (;;) {
            while (levels.back().Folders.isEmpty()) {
                levels.pop_back();
                if (levels.empty()) return;
                climb();
            }
            name = levels.back().Folders.takeFirst();
            const int fd = ::openat(current.Get(), name.constData(), FolderFlags);
            if (fd >= 0) {
                current.Reset(fd);
                break;
            }
            const int error = errno;
            unwalkable(current.Get(), name, error, path);
        }
    }
}

struct Problem {
    Finding What;
    QByteArray Entry;  // below the top
    int Error = 0;
};

[[noreturn]] void Throw(const Problem& problem, const QString& archivePath) {
    switch (problem.What) {
        case Finding::TooCostly:
            throw ArchiveError(QStringLiteral("%1 can't be checked: its links take more than %2 steps to follow")
                                   .arg(archivePath, QString::number(MaxLinkSteps))
                                   .toStdString());
        case Finding::Loop:
            ThrowRefusal(problem.Entry, QStringLiteral("leads into a loop of links"));
        case Finding::TooManyLinks:
            ThrowRefusal(problem.Entry, QStringLiteral("leads through more than %1 links").arg(MaxLinks));
        case Finding::Unchecked:
            ThrowErrno(problem.Error, Named(problem.Entry) + QStringLiteral(" couldn't be checked"));
        case Finding::Unremoved:
            ThrowErrno(problem.Error, Named(problem.Entry) + QStringLiteral(" couldn't be checked or removed"));
        case Finding::Inside:
        case Finding::Outside:
            break;
    }
    ThrowEscape(problem.Entry);
}

// Takes away all the unpack made; tells what could not be.
std::optional<Problem> RemoveAllMade(int root, const QSet<QByteArray>& made) {
    for (const QByteArray& top : made)
        if (const int failed = RemoveMade(root, top)) return Problem{Finding::Unremoved, top, failed};
    return std::nullopt;
}

// Judges every link under root against the whole tree, links of links
// included, and takes away each that does not stay inside or cannot be
// judged, and each folder that cannot be walked, until none is left; when the
// walk itself cannot go on, or the checks would cost more than their bounds,
// takes away all the unpack made. Tells the first problem found, that the
// checks cost too much, or that something could not be taken away.
std::optional<Problem> Sweep(int root, const QSet<QByteArray>& made) {
    std::optional<Problem> first;
    WalkFailure failure{{}, ENOMEM};
    struct Costly {};
    bool costly = false;
    try {
        qint64 steps = 0;
        bool removed = true;
        for (int sweep = 0; removed && sweep < MaxSweeps; ++sweep) {
            removed = false;
            const auto judge = [&](int folder, int depth, const QByteArray& name, const auto& path) {
                const Judgement judged = Judge(folder, depth, name, steps);
                if (judged.What == Finding::TooCostly) throw Costly{};
                if (judged.What == Finding::Inside) return;
                if (!first) first = Problem{judged.What, path(name), judged.Error};
                if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT)
                    throw WalkFailure{path(name), errno};
                removed = true;
            };
            const auto unwalkable = [&](int folder, const QByteArray& name, int error, const auto& path) {
                if (!first) first = Problem{Finding::Unchecked, path(name), error};
                if (const int failed = RemoveTree(folder, name)) throw WalkFailure{path(name), failed};
                removed = true;
            };
            ForEachLink(root, judge, unwalkable);
        }
        // Else each walk still takes links away that the one before left.
        if (!removed) return first;
    } catch (const Costly&) {
        costly = true;
    } catch (const WalkFailure& stopped) {
        failure = stopped;
    } catch (const std::bad_alloc&) {
    }
    // Nothing the unpack made can be trusted now; its descriptors are free for this.
    if (std::optional<Problem> unremoved = RemoveAllMade(root, made)) return unremoved;
    if (costly) return Problem{Finding::TooCostly, {}};
    if (first) return first;
    return Problem{Finding::Unchecked, failure.Path, failure.Error};
}

void WriteFile(archive* a, int folder, const QByteArray& name, mode_t mode, la_int64_t declaredSize,
               const QByteArray& entry, const QString& archivePath, Budget& budget) {
    // A declared size past the bound fails before anything is written.
    budget.Require(declaredSize);
    Tree::ClearName(folder, name, entry);
    Fd file(::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.Get() < 0) ThrowErrno(errno, entry);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t end = 0;
    for (;;) {
        const int status = archive_read_data_block(a, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        // A warning here says the data is not what the entry says (a ZIP's size or CRC): damaged.
        if (status != ARCHIVE_OK) ThrowArchive(a, archivePath);
        // Counted before writing, so a lying declared size stops here.
        budget.Take(offset + la_int64_t(size) - end);
        const char* bytes = static_cast<const char*>(block);
        size_t left = size;
        off_t at = offset;
        while (left > 0) {
            const ssize_t written = ::pwrite(file.Get(), bytes, left, at);
            if (written < 0) {
                if (errno == EINTR) continue;
                ThrowErrno(errno, entry);
            }
            bytes += written;
            left -= size_t(written);
            at += written;
        }
        end = std::max<la_int64_t>(end, offset + la_int64_t(size));
    }
    // A trailing hole of a sparse entry; only tar has them, and other data
    // that ends early is damaged.
    if (declaredSize > end && (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR)
        throw ArchiveError(QStringLiteral("%1 is damaged: %2 holds fewer bytes than it declares")
                               .arg(archivePath, Named(entry))
                               .toStdString());
    budget.Take(declaredSize - end);
    if (declaredSize > end && ::ftruncate(file.Get(), declaredSize) != 0) ThrowErrno(errno, entry);
    if (::close(file.Release()) != 0) ThrowErrno(errno, entry);
}

void UnpackInto(archive* reader, Tree& tree, const QString& archivePath, Budget& budget) {
    archive_entry* entry = nullptr;
    while (NextHeader(reader, &entry, archivePath)) {
        const char* name = Bytes(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
        if (!name) ThrowArchive(reader, archivePath);  // libarchive says why
        const QByteArray stored(name);
        const std::optional<Names> relative = SafeComponents(stored);
        if (!relative) ThrowEscape(stored);
        const mode_t perm = (archive_entry_perm(entry) & 0777) | 0600;

        if (const char* hardlink = Bytes(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry))) {
            if (!*hardlink) ThrowRefusal(stored, QLatin1String(NoTarget));
            const std::optional<Names> source = SafeComponents(hardlink);
            if (!source || source->isEmpty() || relative->isEmpty()) ThrowEscape(stored);
            // Clearing the way would take away what it links to.
            if (*source == *relative) ThrowRefusal(stored, QStringLiteral("is a hard link to itself"));
            budget.Entry(stored.size() + qsizetype(strlen(hardlink)));
            const Target from = Split(*source);
            // Its own descriptor: the tree's next folder may close this one.
            Fd fromFolder(::dup(tree.Folder(from.Folder, stored, "is a hard link through a link")));
            if (fromFolder.Get() < 0) ThrowErrno(errno, stored);
            const Target to = Split(*relative);
            const int toFolder = tree.Folder(to.Folder, stored);
            tree.Making(to.Name);
            Tree::ClearName(toFolder, to.Name, stored);
            if (::linkat(fromFolder.Get(), from.Name.constData(), toFolder, to.Name.constData(), 0) != 0)
                ThrowErrno(errno, stored);
            continue;
        }

        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: {
                budget.Count();
                if (!relative->isEmpty()) tree.Folder(*relative, stored);
                break;
            }
            case AE_IFREG: {
                if (relative->isEmpty()) ThrowEscape(stored);
                const Target to = Split(*relative);
                const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
                budget.Entry(stored.size());
                const int folder = tree.Folder(to.Folder, stored);
                tree.Making(to.Name);
                WriteFile(reader, folder, to.Name, perm, size, stored, archivePath, budget);
                break;
            }
            case AE_IFLNK: {
                const char* link = Bytes(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
                const QByteArray text = link ? QByteArray(link) : QByteArray();
                if (relative->isEmpty()) ThrowEscape(stored);
                if (text.isEmpty()) ThrowRefusal(stored, QLatin1String(NoTarget));
                if (!LinkStaysInside(*relative, text)) ThrowEscape(stored);
                budget.Link();
                budget.Entry(stored.size() + text.size());
                const Target to = Split(*relative);
                const int folder = tree.Folder(to.Folder, stored);
                tree.Making(to.Name);
                Tree::ClearName(folder, to.Name, stored);
                if (::symlinkat(text.constData(), folder, to.Name.constData()) != 0) ThrowErrno(errno, stored);
                break;
            }
            default:
                budget.Count();
                break;  // devices, pipes and sockets have no place in a tool
        }
    }
}

}  // namespace

std::optional<QString> Archive::SafeRelativePath(const QString& entryPath) {
    const std::optional<Names> clean = SafeComponents(entryPath.toUtf8());
    if (!clean) return std::nullopt;
    return QString::fromUtf8(clean->join('/'));
}

void Archive::Unpack(const QString& archivePath, const QString& destination, qint64 maxBytes,
                     qint64 maxEntries) {
    Reader reader(archivePath);
    Budget budget(maxBytes, maxEntries, archivePath);
    Tree tree(destination, budget);
    std::exception_ptr refused;
    bool dropAll = false;
    try {
        UnpackInto(reader.Get(), tree, archivePath, budget);
    } catch (const FoldersTooFar&) {
        refused = std::current_exception();
        dropAll = true;
    } catch (...) {
        refused = std::current_exception();
    }
    // The unpack's descriptors go first: the check then has at least as many.
    reader.Close();
    tree.Forget();
    // Each link was judged by its own text; judged again against the whole
    // tree as unpacked, none may lead out, whatever stopped the unpack.
    const std::optional<Problem> problem =
        dropAll ? RemoveAllMade(tree.Root(), tree.Made()) : Sweep(tree.Root(), tree.Made());
    // A refusal's own error counts, unless a way out may be left.
    if (refused && !(problem && problem->What == Finding::Unremoved)) std::rethrow_exception(refused);
    if (problem) Throw(*problem, archivePath);
}

void Archive::ForEachEntry(const QString& archivePath, const std::function<void(const Entry&)>& visit,
                           qint64 maxEntryBytes) {
    const Reader reader(archivePath);
    archive_entry* entry = nullptr;
    while (NextHeader(reader.Get(), &entry, archivePath)) {
        const QString stored =
            QString::fromUtf8(Bytes(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry)));
        if (const char* hardlink = Bytes(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry))) {
            visit({stored, EntryKind::Hardlink, hardlink});
            continue;
        }
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            visit({stored, EntryKind::Symlink,
                   QByteArray(Bytes(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry)))});
            continue;
        }
        if (type != AE_IFREG) continue;
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > maxEntryBytes)
            throw ArchiveError(QStringLiteral("%1: %2 is too large").arg(archivePath, stored).toStdString());
        QByteArray content;
        if (archive_entry_size_is_set(entry)) content.reserve(qsizetype(archive_entry_size(entry)));
        char buffer[65536];
        for (;;) {
            const la_ssize_t read = archive_read_data(reader.Get(), buffer, sizeof buffer);
            if (read == 0) break;
            if (read < 0) ThrowArchive(reader.Get(), archivePath);
            if (content.size() + read > maxEntryBytes)
                throw ArchiveError(
                    QStringLiteral("%1: %2 is too large").arg(archivePath, stored).toStdString());
            content.append(buffer, qsizetype(read));
        }
        visit({stored, EntryKind::File, content});
    }
}

}  // namespace Vantrel
