#include "support/archive_builder.h"

#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

namespace Vantrel::Testing {

QString WriteArchive(const QString& path, const QList<ArchiveItem>& items, ArchiveFormat format) {
    QDir().mkpath(QFileInfo(path).absolutePath());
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
        archive_entry_set_pathname(entry, item.Path.toUtf8().constData());
        switch (item.Type) {
            case ArchiveItem::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, item.Content.size());
                break;
            case ArchiveItem::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveItem::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.Link.toUtf8().constData());
                break;
            case ArchiveItem::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.Link.toUtf8().constData());
                break;
        }
        archive_entry_set_perm(entry, mode_t(item.Mode));
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (item.Type == ArchiveItem::File && !item.Content.isEmpty())
            archive_write_data(a, item.Content.constData(), size_t(item.Content.size()));
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

}  // namespace Vantrel::Testing
