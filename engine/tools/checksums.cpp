/*
 * Turns published checksum lists into a map from file name to lower-case SHA-256 hex, picks the
 * expected hash for one file, and hashes files on disk with OpenSSL. Parse reads each line as
 * either a PowerShell "Hash :" line, stored under the empty name, or a sha256sum line, and
 * Expected then looks names up in that map. Sha256 streams a file through an EVP digest in
 * fixed-size reads, and Sha256Async runs it through OffThread.
 */
#include "tools/checksums.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include "core/off_thread.h"

namespace Vantrel {

namespace {

const QRegularExpression& PowerShellHash() {
    // The anchors make the whole trimmed line match, with any blanks around the colon; the capture
    // is lowered before it is stored.
    static const QRegularExpression pattern(R"(^Hash\s*:\s*([0-9A-Fa-f]{64})$)",
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Exactly 64 ASCII hex digits; a 63-character token or one holding 'g' fails, so that line is
// skipped.
bool IsSha256Hex(const QString& text) {
    if (text.size() != 64) return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
    }
    return true;
}

// Closes the descriptor however Sha256 leaves, by return or by exception.
struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Reads errno at once, so it must be called straight after the failing system call.
[[noreturn]] void ThrowErrno() {
    throw std::system_error(errno, std::generic_category());
}

}  // namespace

Checksums::Map Checksums::Parse(const QString& text) {
    Map map;
    static const QRegularExpression lineEnds("[\r\n]");
    // Splitting on CR or LF with SkipEmptyParts handles CRLF text: "a\r\nb" gives "a" and "b".
    for (const QString& piece : text.split(lineEnds, Qt::SkipEmptyParts)) {
        const QString line = piece.trimmed();
        if (line.isEmpty()) continue;
        if (const auto match = PowerShellHash().match(line); match.hasMatch()) {
            map.insert(QString(), match.captured(1).toLower());
            continue;
        }
        // Blanks only: a tab does not separate a hash from its name.
        const qsizetype blank = line.indexOf(' ');
        // A line with no blank is a bare hash and is stored under the empty name.
        const QString hash = (blank < 0 ? line : line.left(blank)).toLower();
        if (!IsSha256Hex(hash)) continue;
        QString name;
        if (blank >= 0) {
            qsizetype start = blank;
            while (start < line.size() && line.at(start) == ' ') ++start;
            name = line.mid(start).trimmed();
        }
        // sha256sum marks a file hashed as raw bytes with one "*".
        if (name.startsWith('*')) name.remove(0, 1);
        // A repeated name keeps the last hash, since QMap::insert replaces the value.
        map.insert(name, hash);
    }
    return map;
}

std::optional<QString> Checksums::Expected(const Map& map, const QString& entry) {
    if (const auto found = map.constFind(entry); found != map.cend()) return *found;
    // A lone unnamed hash answers for any entry; once other names are present, an unmatched entry
    // gets none.
    if (map.size() == 1 && map.contains(QString())) return map.first();
    return std::nullopt;
}

QString Checksums::Sha256(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowErrno();
    const FileCloser closer{fd};
    const std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    // Large reads keep the system calls few; the file is never held whole.
    constexpr size_t BufferSize = 1 << 18;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[BufferSize]);
    while (true) {
        const ssize_t count = ::read(fd, buffer.get(), BufferSize);
        if (count < 0) {
            // A read interrupted by a signal is retried instead of failing.
            if (errno == EINTR) continue;
            ThrowErrno();
        }
        if (count == 0) break;
        EVP_DigestUpdate(context.get(), buffer.get(), size_t(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // toHex writes lower-case hex; SHA-256 gives 32 bytes, so 64 characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

// path is taken by value, so the coroutine frame owns its copy across the await.
QCoro::Task<QString> Checksums::Sha256Async(QString path) {
    co_return co_await OffThread([&path] { return Sha256(path); });
}

}  // namespace Vantrel
