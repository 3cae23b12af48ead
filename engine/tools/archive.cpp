#include "tools/archive.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStringList>

namespace Vantrel {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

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

[[noreturn]] void ThrowEscape(const QString& entry) {
    throw Escape(
        QStringLiteral("archive entry \"%1\" would land outside the folder").arg(entry).toStdString());
}

[[noreturn]] void ThrowArchive(archive* a, const QString& archivePath) {
    const char* text = archive_error_string(a);
    throw ArchiveError(QStringLiteral("%1 can't be read: %2")
                           .arg(archivePath, text ? QString::fromUtf8(text) : QStringLiteral("unknown error"))
                           .toStdString());
}

ArchivePtr OpenReader(const QString& archivePath) {
    ArchivePtr a(archive_read_new(), &archive_read_free);
    if (!a) throw std::bad_alloc();
    archive_read_support_format_zip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    const QByteArray path = archivePath.toLocal8Bit();
    if (archive_read_open_filename(a.get(), path.constData(), 1 << 20) != ARCHIVE_OK) {
        // A file that cannot be opened is a disk failure; one that opens but is not an archive is not.
        if (::access(path.constData(), R_OK) != 0) ThrowErrno(errno, archivePath);
        ThrowArchive(a.get(), archivePath);
    }
    return a;
}

// Returns false at the end of the archive.
bool NextHeader(archive* a, archive_entry** entry, const QString& archivePath) {
    const int status = archive_read_next_header(a, entry);
    if (status == ARCHIVE_EOF) return false;
    if (status < ARCHIVE_WARN) ThrowArchive(a, archivePath);
    return true;
}

QString EntryPath(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return QString::fromUtf8(utf8);
    if (const char* raw = archive_entry_pathname(entry)) return QString::fromLocal8Bit(raw);
    return {};
}

QString LinkText(const char* utf8, const char* raw) {
    if (utf8) return QString::fromUtf8(utf8);
    if (raw) return QString::fromLocal8Bit(raw);
    return {};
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

// Opens folders below the destination one component at a time without ever
// following a link, so nothing that an earlier entry made can lead out.
class Tree {
public:
    explicit Tree(const QString& destination) {
        root_.Reset(::open(destination.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root_.Get() < 0) ThrowErrno(errno, destination);
    }

    // The folder that holds the components of relative (created as needed).
    int Folder(const QStringList& components, const QString& entry) {
        const QString key = components.join(QLatin1Char('/'));
        if (cached_.Get() >= 0 && key == cachedKey_) return cached_.Get();
        Fd current(::dup(root_.Get()));
        if (current.Get() < 0) ThrowErrno(errno, entry);
        for (const QString& component : components) {
            const QByteArray name = component.toLocal8Bit();
            int fd =
                ::openat(current.Get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(current.Get(), name.constData(), 0755) != 0 && errno != EEXIST)
                    ThrowErrno(errno, entry);
                fd = ::openat(current.Get(), name.constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                const int error = errno;
                struct stat info {};
                if (::fstatat(current.Get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode))
                    ThrowEscape(entry);
                ThrowErrno(error, entry);
            }
            current.Reset(fd);
        }
        cachedKey_ = key;
        cached_ = std::move(current);
        return cached_.Get();
    }

    int Root() const { return root_.Get(); }

    // Clears the way for a new file or link: a file or link of that name goes.
    static void ClearName(int folder, const QByteArray& name, const QString& entry) {
        if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT) ThrowErrno(errno, entry);
    }

private:
    Fd root_;
    Fd cached_;
    QString cachedKey_;
};

struct Target {
    QStringList Folder;
    QByteArray Name;
};

Target Split(const QString& relative) {
    QStringList parts = relative.split(QLatin1Char('/'));
    const QString name = parts.takeLast();
    return {parts, name.toLocal8Bit()};
}

// Whether a link stored at relative, pointing to text, stays inside the top folder.
bool LinkStaysInside(const QString& relative, const QString& text) {
    if (text.isEmpty() || text.startsWith(QLatin1Char('/'))) return false;
    QStringList resolved = relative.split(QLatin1Char('/'));
    resolved.removeLast();
    for (const QString& part : text.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (resolved.isEmpty()) return false;
            resolved.removeLast();
        } else {
            resolved.append(part);
        }
    }
    return true;
}

// Follows the link name in folder, depth folders below the top, the way the
// kernel would, one component at a time, and tells whether every step stays
// inside the top folder. Links that point at or through other links are
// followed too, so a chain cannot climb out where each link alone looks
// harmless. Only one name is ever handed to a call, so no path is too long to
// check; what cannot be checked counts as leading out.
bool ResolvesInside(int folder, int depth, const QByteArray& name) {
    constexpr int MaxLinks = 40;  // the kernel's own limit
    Fd current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.Get() < 0) return false;
    int missing = 0;  // how many of the position's last components are not folders on disk
    QByteArrayList pending{name};
    int followed = 0;
    while (!pending.isEmpty()) {
        const QByteArray part = pending.takeFirst();
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
            if (missing > 0) {
                --missing;
                continue;
            }
            // A real folder, entered without following a link: its ".." is the folder above.
            current.Reset(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (current.Get() < 0) return false;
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
            if (errno != ENOENT) return false;
            info.st_mode = 0;
        }
        if (S_ISLNK(info.st_mode)) {
            if (++followed > MaxLinks) return false;
            QByteArray text(qsizetype(info.st_size) + 1, Qt::Uninitialized);
            const ssize_t length =
                ::readlinkat(current.Get(), part.constData(), text.data(), size_t(text.size()));
            if (length < 0 || length >= text.size()) return false;
            text.truncate(length);
            if (text.isEmpty() || text.startsWith('/')) return false;
            // The link's text takes the place of its name, relative to the folder holding it.
            pending = text.split('/') + pending;
            continue;
        }
        ++depth;
        if (!S_ISDIR(info.st_mode)) {
            ++missing;
            continue;
        }
        current.Reset(
            ::openat(current.Get(), part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (current.Get() < 0) return false;
    }
    return true;
}

// Hands every link under root to visit(folder, depth, name, path): the folder
// that holds it, depth folders below root, its name there, and a function that
// gives an entry's path relative to root for messages. The walk holds two
// descriptors at most and names one component per call, so neither the depth
// nor the length of a path limits it. A folder's links are visited once it
// has been read, so visit may remove them.
template <typename Visit>
void ForEachLink(int root, const Visit& visit) {
    struct Level {
        QByteArray Name;         // in the folder above; empty for root
        QByteArrayList Folders;  // still to walk
    };
    std::vector<Level> levels;
    const auto path = [&levels](const QByteArray& name) {
        QByteArrayList parts;
        for (const Level& level : levels)
            if (!level.Name.isEmpty()) parts.append(level.Name);
        parts.append(name);
        return QString::fromLocal8Bit(parts.join('/'));
    };
    Fd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.Get() < 0) ThrowErrno(errno, QString());
    QByteArray name;
    for (;;) {
        levels.push_back({name, {}});
        QByteArrayList links;
        {
            Fd copy(::openat(current.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            DIR* listing = copy.Get() < 0 ? nullptr : ::fdopendir(copy.Get());
            if (!listing) ThrowErrno(errno, path({}));
            copy.Release();
            struct Closer {
                void operator()(DIR* folder) const { ::closedir(folder); }
            };
            const std::unique_ptr<DIR, Closer> closer(listing);
            while (const dirent* found = ::readdir(listing)) {
                const QByteArray entry = found->d_name;
                if (entry == "." || entry == "..") continue;
                unsigned char type = found->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat info {};
                    if (::fstatat(current.Get(), entry.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                        ThrowErrno(errno, path(entry));
                    type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
                }
                if (type == DT_LNK) links.append(entry);
                if (type == DT_DIR) levels.back().Folders.append(entry);
            }
        }
        for (const QByteArray& link : links) visit(current.Get(), int(levels.size()) - 1, link, path);
        // On to the next folder not yet walked, climbing back up by "..", which
        // is the folder above since no walked folder is a link.
        while (levels.back().Folders.isEmpty()) {
            levels.pop_back();
            if (levels.empty()) return;
            current.Reset(::openat(current.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (current.Get() < 0) ThrowErrno(errno, path({}));
        }
        name = levels.back().Folders.takeFirst();
        current.Reset(
            ::openat(current.Get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (current.Get() < 0) ThrowErrno(errno, path(name));
    }
}

// What an unpack may still write, counted in file sizes, holes included.
class Budget {
public:
    Budget(qint64 bytes, const QString& archivePath) : total_(bytes), left_(bytes), archivePath_(archivePath) {}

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

private:
    qint64 total_;
    qint64 left_;
    const QString& archivePath_;
};

void WriteFile(archive* a, int folder, const QByteArray& name, mode_t mode, la_int64_t declaredSize,
               const QString& entry, const QString& archivePath, Budget& budget) {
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
        if (status < ARCHIVE_WARN) ThrowArchive(a, archivePath);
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
    // A trailing hole of a sparse entry.
    budget.Take(declaredSize - end);
    if (declaredSize > end && ::ftruncate(file.Get(), declaredSize) != 0) ThrowErrno(errno, entry);
    if (::close(file.Release()) != 0) ThrowErrno(errno, entry);
}

// After a refusal: takes away every link that leads out, through other links
// or not, until none does. Best effort: the refusal's own error is the one
// that counts.
void RemoveLinksOut(int root) noexcept {
    try {
        for (bool removed = true; removed;) {
            removed = false;
            ForEachLink(root, [&](int folder, int depth, const QByteArray& name, const auto&) {
                if (!ResolvesInside(folder, depth, name) && ::unlinkat(folder, name.constData(), 0) == 0)
                    removed = true;
            });
        }
    } catch (...) {
    }
}

void UnpackInto(archive* reader, Tree& tree, const QString& archivePath, Budget& budget) {
    archive_entry* entry = nullptr;
    while (NextHeader(reader, &entry, archivePath)) {
        const QString stored = EntryPath(entry);
        const std::optional<QString> relative = Archive::SafeRelativePath(stored);
        if (!relative || stored.contains(QChar(0))) ThrowEscape(stored);
        const mode_t perm = (archive_entry_perm(entry) & 0777) | 0600;

        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const QString text = LinkText(archive_entry_hardlink_utf8(entry), hardlink);
            const std::optional<QString> source = Archive::SafeRelativePath(text);
            if (!source || source->isEmpty() || relative->isEmpty()) ThrowEscape(stored);
            const Target from = Split(*source);
            // Separate descriptors: the tree caches only one folder.
            Fd fromFolder(::dup(tree.Folder(from.Folder, stored)));
            if (fromFolder.Get() < 0) ThrowErrno(errno, stored);
            const Target to = Split(*relative);
            const int toFolder = tree.Folder(to.Folder, stored);
            Tree::ClearName(toFolder, to.Name, stored);
            if (::linkat(fromFolder.Get(), from.Name.constData(), toFolder, to.Name.constData(), 0) != 0)
                ThrowErrno(errno, stored);
            continue;
        }

        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: {
                if (relative->isEmpty()) break;
                tree.Folder(relative->split(QLatin1Char('/')), stored);
                break;
            }
            case AE_IFREG: {
                if (relative->isEmpty()) ThrowEscape(stored);
                const Target to = Split(*relative);
                const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
                WriteFile(reader, tree.Folder(to.Folder, stored), to.Name, perm, size, stored,
                          archivePath, budget);
                break;
            }
            case AE_IFLNK: {
                const QString text =
                    LinkText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
                if (relative->isEmpty() || !LinkStaysInside(*relative, text)) ThrowEscape(stored);
                const Target to = Split(*relative);
                const int folder = tree.Folder(to.Folder, stored);
                Tree::ClearName(folder, to.Name, stored);
                if (::symlinkat(text.toLocal8Bit().constData(), folder, to.Name.constData()) != 0)
                    ThrowErrno(errno, stored);
                break;
            }
            default:
                break;  // devices, pipes and sockets have no place in a tool
        }
    }
    // Each link was judged by its own text; judged again against the whole tree
    // as unpacked, links of links included, none may lead out.
    ForEachLink(tree.Root(), [](int folder, int depth, const QByteArray& name, const auto& path) {
        if (!ResolvesInside(folder, depth, name)) ThrowEscape(path(name));
    });
}

}  // namespace

std::optional<QString> Archive::SafeRelativePath(const QString& entryPath) {
    if (entryPath.startsWith(QLatin1Char('/'))) return std::nullopt;
    QStringList clean;
    for (const QString& part : entryPath.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) return std::nullopt;
        clean.append(part);
    }
    return clean.join(QLatin1Char('/'));
}

void Archive::Unpack(const QString& archivePath, const QString& destination, qint64 maxBytes) {
    ArchivePtr reader = OpenReader(archivePath);
    Tree tree(destination);
    Budget budget(maxBytes, archivePath);
    try {
        UnpackInto(reader.get(), tree, archivePath, budget);
    } catch (...) {
        RemoveLinksOut(tree.Root());
        throw;
    }
}

void Archive::ForEachEntry(const QString& archivePath, const std::function<void(const Entry&)>& visit,
                           qint64 maxEntryBytes) {
    ArchivePtr reader = OpenReader(archivePath);
    archive_entry* entry = nullptr;
    while (NextHeader(reader.get(), &entry, archivePath)) {
        const QString stored = EntryPath(entry);
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            visit({stored, EntryKind::Hardlink,
                   LinkText(archive_entry_hardlink_utf8(entry), hardlink).toUtf8()});
            continue;
        }
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            visit({stored, EntryKind::Symlink,
                   LinkText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry)).toUtf8()});
            continue;
        }
        if (type != AE_IFREG) continue;
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > maxEntryBytes)
            throw ArchiveError(QStringLiteral("%1: %2 is too large").arg(archivePath, stored).toStdString());
        QByteArray content;
        if (archive_entry_size_is_set(entry)) content.reserve(qsizetype(archive_entry_size(entry)));
        char buffer[65536];
        for (;;) {
            const la_ssize_t read = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (read == 0) break;
            if (read < 0) ThrowArchive(reader.get(), archivePath);
            if (content.size() + read > maxEntryBytes)
                throw ArchiveError(
                    QStringLiteral("%1: %2 is too large").arg(archivePath, stored).toStdString());
            content.append(buffer, qsizetype(read));
        }
        visit({stored, EntryKind::File, content});
    }
}

}  // namespace Vantrel
