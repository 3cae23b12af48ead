/*
 * Turns yt-dlp failures into the errors and texts the user sees. Interpret picks the kind from a
 * run's "ERROR:" lines: a DRM mention in any line wins, then a bot check in the last line.
 * Otherwise it gives Failed with the last line trimmed, flagged stale when that line has a phrase
 * tied to an outdated engine. Trim strips the prefix and an extractor tag, cuts trailing advice
 * and caps the length. Description and the two Is checks read the kind and, for Failed, its
 * message.
 */
#include "download/run_error.h"

#include <initializer_list>

#include <QRegularExpression>

#include "core/text_elements.h"

namespace Vantrel {

namespace {

// The cap includes the added ellipsis. A 300-cluster message keeps 239 clusters plus "…", making
// 240, while exactly 240 clusters stay as they are.
constexpr qsizetype MaxMessageElements = 240;

const QRegularExpression& ErrorPrefix() {
    // Shared and immutable: QRegularExpression is safe to match from many threads.
    static const QRegularExpression pattern(QStringLiteral(R"(^ERROR:\s*(\[[^\]]+\]\s*[^\s:]+:\s*)?)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// The callers pass lowered text and every needle is lowercase, so the match ignores case.
bool ContainsAny(const QString& lowered, std::initializer_list<const char*> needles) {
    for (const char* needle : needles)
        if (lowered.contains(QLatin1String(needle))) return true;
    return false;
}

QString TrimEnd(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    return text.left(end);
}

// The length in UTF-16 units of the first `count` grapheme clusters, or -1 when
// the text has no more than `limit` of them.
qsizetype PrefixOfElements(const QString& text, qsizetype count, qsizetype limit) {
    const QList<qsizetype> ends = TextElements::Ends(text, limit + 1);
    if (ends.size() <= limit) return -1;
    // Asking for limit + 1 ends is enough to tell whether the text runs past limit without
    // scanning all of it.
    return count > 0 ? ends[count - 1] : 0;
}

}  // namespace

QString RunError::Description() const {
    return Visit([](const auto& kind) -> QString {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Protected>) {
            return QStringLiteral("This media is protected and can't be saved.");
        } else if constexpr (std::is_same_v<K, BotCheck>) {
            if (kind.SignedIn)
                return QStringLiteral(
                    "The site asked to confirm you're not a bot even with your sign-in, which has probably "
                    "expired. Sign in again in Settings, or wait a while and try again.");
            return QStringLiteral(
                "The site is asking to confirm you're not a bot. This usually happens after many requests "
                "in a short time \u2014 wait a while and try again, or sign in (File \u2192 Settings).");
        } else if constexpr (std::is_same_v<K, Failed>) {
            // A Failed message is shown as stored, already trimmed by Interpret.
            return kind.Message;
        } else if constexpr (std::is_same_v<K, Cancelled>) {
            return QStringLiteral("Cancelled.");
        } else {
            return QStringLiteral("The download engine couldn't be started (") + kind.Detail +
                   QStringLiteral(").");
        }
    });
}

bool RunError::IsLikelyTransient() const {
    const auto* failed = As<Failed>();
    if (!failed) return false;
    // "http error 5" matches every 5xx status. Only Failed can be transient; every other kind
    // returns false.
    return ContainsAny(failed->Message.toLower(),
                       {"http error 403", "http error 429", "http error 5", "timed out", "connection reset",
                        "connection aborted", "temporary failure", "remote end closed", "incompleteread",
                        "unable to download video data"});
}

bool RunError::IsPostprocessingFailure() const {
    const auto* failed = As<Failed>();
    if (!failed) return false;
    return ContainsAny(failed->Message.toLower(), {"postprocessing", "ffmpeg exited", "conversion failed"});
}

RunError RunError::Interpret(const QList<QString>& errorLines, int exitCode) {
    // With no error lines, the exit code is the only information, and the failure is never marked
    // stale.
    if (errorLines.isEmpty())
        return Failed{QStringLiteral("The download engine stopped unexpectedly (exit code ") +
                          QString::number(exitCode) + QStringLiteral(")."),
                      false};
    // Every line is checked for DRM, case-insensitively, before the last line is read for anything
    // else.
    for (const QString& line : errorLines)
        if (line.contains(QLatin1String("DRM"), Qt::CaseInsensitive)) return Protected{};
    const QString& last = errorLines.last();
    // Both the typographic and the plain apostrophe are matched. The sign-in flag is always false
    // here.
    if (last.contains(QStringLiteral("confirm you\u2019re not a bot"), Qt::CaseInsensitive) ||
        last.contains(QLatin1String("confirm you're not a bot"), Qt::CaseInsensitive))
        return BotCheck{false};
    // Only the last line is checked. "http error 403" also makes the error count as likely
    // transient.
    const bool stale =
        ContainsAny(last.toLower(), {"please report this issue", "unable to extract",
                                     "nsig extraction failed", "signature extraction failed",
                                     "http error 403", "confirm you are on the latest version"});
    return Failed{Trim(last), stale};
}

QString RunError::Trim(const QString& message) {
    QString text = message;
    const QRegularExpressionMatch prefix = ErrorPrefix().match(text);
    if (prefix.hasMatch()) text.remove(prefix.capturedStart(), prefix.capturedLength());
    // Each marker cuts at its first occurrence. Cutting only shortens the text, so the order of
    // the markers does not change the result.
    for (const char* marker :
         {" (caused by", "; please report", ". Please report", "; see  https://", "; see https://"}) {
        const qsizetype at = text.indexOf(QLatin1String(marker));
        if (at >= 0) text.truncate(at);
    }
    text = TextElements::WithoutLoneSurrogates(text.trimmed());
    const qsizetype cut = PrefixOfElements(text, MaxMessageElements - 1, MaxMessageElements);
    // TrimEnd runs before the ellipsis is appended so that no blank sits in front of it.
    if (cut >= 0) text = TrimEnd(text.left(cut)) + QChar(0x2026);
    // A line that is all prefix or markers ends empty, and the generic text replaces it.
    if (text.isEmpty()) return QStringLiteral("The download failed.");
    return text;
}

RunException RunException::Cancelled() {
    return RunException(RunError::Cancelled{});
}

RunException RunException::ToolsNotSetUp() {
    return RunException(RunError::Launch{QStringLiteral("the helper tools aren't set up yet")});
}

}  // namespace Vantrel
