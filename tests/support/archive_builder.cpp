/*
 * Writes test archives with libarchive as ZIP, pax-restricted tar or xz-compressed tar, including
 * entries with raw byte names, links, holes and ZIP sizes that overstate the data. WriteArchive
 * writes every item in order and closes the archive. For ZIP, it then reopens the file and has
 * DeclareMore patch each holed file's sizes in place. For tar, holes go through libarchive's
 * sparse map instead. While any item carries raw name bytes, a BytesLocale keeps LC_CTYPE at "C"
 * for the whole write.
 */
#include "support/archive_builder.h"

#include <algorithm>
#include <clocale>
#include <optional>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Vantrel::Testing {

namespace {

// Switches the character set to plain bytes while it lives.
class BytesLocale {
public:
    // setlocale with nullptr only queries the name, which is copied at once because the next
    // setlocale call may overwrite the buffer it returned.
    BytesLocale() : before_(std::setlocale(LC_CTYPE, nullptr)) { std::setlocale(LC_CTYPE, "C"); }
    ~BytesLocale() { std::setlocale(LC_CTYPE, before_.constData()); }

private:
    QByteArray before_;
};

// Reads four little-endian bytes from the highest down, so 78 56 34 12 gives 0x12345678.
quint32 Le32(const QByteArray& bytes, qsizetype at) {
    quint32 value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

quint16 Le16(const QByteArray& bytes, qsizetype at) {
    return quint16(quint8(bytes.at(at)) | quint8(bytes.at(at + 1)) << 8);
}

void SetLe32(QByteArray& bytes, qsizetype at, quint32 value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
}

// Makes the ZIP's entry name declare more bytes than its data holds, in every
// place that states the size: the central folder, the local header and the
// data descriptor after the data.
void DeclareMore(const QString& path, const QByteArray& name, qint64 more) {
    // The whole file is read, patched in memory and written back over itself at the same length.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) throw std::runtime_error("cannot reopen the ZIP");
    QByteArray zip = file.readAll();
    // The last end-of-central-folder record is used, so a "PK\x05\x06" inside earlier data is not
    // taken for it.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0) throw std::runtime_error("no end of central folder");
    // Offset 16 of that record holds where the central folder starts, and offset 10 holds the
    // count of its entries.
    qsizetype at = Le32(zip, end + 16);
    for (int entries = Le16(zip, end + 10); entries > 0; --entries) {
        const quint16 nameLength = Le16(zip, at + 28);
        // Each central record is 46 fixed bytes plus the name, the extra field and the comment,
        // whose lengths sit at 28, 30 and 32.
        const qsizetype next = at + 46 + nameLength + Le16(zip, at + 30) + Le16(zip, at + 32);
        if (zip.mid(at + 46, nameLength) == name) {
            // Only the uncompressed size is raised. With 5 bytes of content and a Hole of 100,
            // this gives 105, cut to the 32 bits of the field.
            const quint32 declared = quint32(Le32(zip, at + 24) + more);
            SetLe32(zip, at + 24, declared);
            // The central record's offset 42 points to the local header, whose own uncompressed
            // size is at 22.
            const qsizetype local = Le32(zip, at + 42);
            SetLe32(zip, local + 22, declared);
            // Flag bit 3 means the sizes are repeated in a descriptor after the data, which starts
            // past the 30-byte local header, its name and its extra field, and runs for the
            // compressed size.
            if (Le16(zip, local + 6) & 0x8) {
                qsizetype descriptor = local + 30 + Le16(zip, local + 26) + Le16(zip, local + 28) + Le32(zip, at + 20);
                // The descriptor's signature is optional, so it is skipped only when present,
                // leaving CRC, compressed and uncompressed sizes at 0, 4 and 8.
                if (zip.mid(descriptor, 4) == QByteArray("PK\x07\x08", 4)) descriptor += 4;
                SetLe32(zip, descriptor + 8, declared);
            }
        }
        at = next;
    }
    file.seek(0);
    file.write(zip);
}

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
        // Raw bytes win over text whenever they are set, and the same rule picks the name again
        // for DeclareMore.
        const QByteArray name = item.PathBytes.isEmpty() ? item.Path.toUtf8() : item.PathBytes;
        const QByteArray link = item.LinkBytes.isEmpty() ? item.Link.toUtf8() : item.LinkBytes;
        archive_entry_set_pathname(entry, name.constData());
        switch (item.Type) {
            case ArchiveItem::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // ZIP's sizes are made to lie once it is written.
                archive_entry_set_size(entry, item.Content.size() + (format == ArchiveFormat::Zip ? 0 : item.Hole));
                if (item.Hole > 0 && format != ArchiveFormat::Zip)
                    archive_entry_sparse_add_entry(entry, 0, item.Content.size());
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
        // Every entry gets the same fixed time.
        archive_entry_set_mtime(entry, 1700000000, 0);
        const int written = archive_write_header(a, entry);
        // Warnings are accepted only when byte names are in use, since the writers warn that they
        // cannot translate them.
        if (written != ARCHIVE_OK && !(bytes && written == ARCHIVE_WARN))
            throw std::runtime_error(archive_error_string(a));
        if (item.Type == ArchiveItem::File && !item.Content.isEmpty())
            archive_write_data(a, item.Content.constData(), size_t(item.Content.size()));
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    // The patch runs after close, once libarchive has written its own headers. Each holed file
    // reopens the ZIP separately.
    if (format == ArchiveFormat::Zip)
        for (const ArchiveItem& item : items)
            if (item.Type == ArchiveItem::File && item.Hole > 0)
                DeclareMore(path, item.PathBytes.isEmpty() ? item.Path.toUtf8() : item.PathBytes, item.Hole);
    return path;
}

}  // namespace Vantrel::Testing
