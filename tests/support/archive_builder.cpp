#include "support/archive_builder.h"

#include <algorithm>
#include <clocale>
#include <optional>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

namespace Vantrel::Testing {

namespace {

// Switches the character set to plain bytes while it lives.
class BytesLocale {
public:
    BytesLocale() : before_(std::setlocale(LC_CTYPE, nullptr)) { std::setlocale(LC_CTYPE, "C"); }
    ~BytesLocale() { std::setlocale(LC_CTYPE, before_.constData()); }

private:
    QByteArray before_;
};

}  // namespace

QString WriteArchive(const QString& path, const QList<ArchiveItem>& items, ArchiveFormat format) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    const bool bytes = std::any_of(items.begin(), items.end(), [](const ArchiveItem& item) {
        return !item.PathBytes.isEmpty() || !item.LinkBytes.isEmpty();
    });
    // Names that are not text are stored as they are, as a tool that knows no
    // character sets stores them: in a UTF-8 locale the writers would mark
    // them UTF-8, which they are not. The writers warn that they cannot
    // translate them.
    std::optional<BytesLocale> locale;
    if (bytes) locale.emplace();
    archive* a = archive_write_new();
    if (format == ArchiveFormat::Zip)
        archive_write_set_format_zip(a);
    else
        archive_write_set_format_pax_restricted(a);
    if (format == ArchiveFormat::TarXz) archive_write_add_filter_xz(a);
    if (archive_write_open_filename(a, path.toLocal8Bit().constData()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const ArchiveItem& item : items) {
        archive_entry* entry = archive_entry_new();
        const QByteArray name = item.PathBytes.isEmpty() ? item.Path.toUtf8() : item.PathBytes;
        const QByteArray link = item.LinkBytes.isEmpty() ? item.Link.toUtf8() : item.LinkBytes;
        archive_entry_set_pathname(entry, name.constData());
        switch (item.Type) {
            case ArchiveItem::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, item.Content.size() + item.Hole);
                if (item.Hole > 0) {
                    if (format == ArchiveFormat::Zip) throw std::invalid_argument("ZIP holds no holes");
                    archive_entry_sparse_add_entry(entry, 0, item.Content.size());
                }
                break;
            case ArchiveItem::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveItem::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, link.constData());
                break;
            case ArchiveItem::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, link.constData());
                break;
        }
        archive_entry_set_perm(entry, mode_t(item.Mode));
        archive_entry_set_mtime(entry, 1700000000, 0);
        const int written = archive_write_header(a, entry);
        if (written != ARCHIVE_OK && !(bytes && written == ARCHIVE_WARN))
            throw std::runtime_error(archive_error_string(a));
        if (item.Type == ArchiveItem::File && !item.Content.isEmpty())
            archive_write_data(a, item.Content.constData(), size_t(item.Content.size()));
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

}  // namespace Vantrel::Testing
