#include "formatting.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <QLocale>

namespace Tarvio::Formatting {

namespace {

const QString kDot = QStringLiteral(" \u00B7 ");

// Appends the digits of a whole number.
void AppendNumber(QString& out, std::int64_t number) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out += QLatin1StringView(buffer, result.ptr - buffer);
}

// Appends value with the given number of decimals, as the patterns "0",
// "0.0" and "0.00" write it: first taken to 15 significant digits, then the
// last shown digit rounded half away from zero. ASCII digits, the culture's
// decimal separator, no grouping. value is finite and not negative.
void AppendFixed(QString& out, double value, int decimals) {
    // 15 significant digits as mantissa * 10^(exponent - 14).
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
    std::int64_t mantissa = 0;
    const char* p = buffer;
    for (; p != result.ptr && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') mantissa = mantissa * 10 + (*p - '0');
    int exponent = 0;
    if (p != result.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);

    // Scale to units of the last shown digit.
    int shift = exponent - 14 + decimals;
    std::int64_t scaled = mantissa;
    if (shift >= 0) {
        for (; shift > 0; --shift) scaled *= 10;
    } else if (shift < -18) {
        scaled = 0;
    } else {
        std::int64_t divisor = 1;
        for (; shift < 0; ++shift) divisor *= 10;
        scaled = mantissa / divisor;
        if (2 * (mantissa % divisor) >= divisor) ++scaled;
    }

    std::int64_t unit = 1;
    for (int i = 0; i < decimals; ++i) unit *= 10;
    AppendNumber(out, scaled / unit);
    if (decimals > 0) {
        out += QLocale().decimalPoint();
        const std::int64_t fraction = scaled % unit;
        for (std::int64_t digit = unit / 10; digit > 0; digit /= 10)
            out += QLatin1Char(static_cast<char>('0' + fraction / digit % 10));
    }
}

void AppendBytes(QString& out, qint64 bytes) {
    if (bytes < 1'000) {
        AppendNumber(out, bytes);
        out += QLatin1StringView(" bytes");
        return;
    }
    const double value = static_cast<double>(bytes);
    if (bytes < 1'000'000) {
        AppendFixed(out, value / 1e3, 0);
        out += QLatin1StringView(" KB");
    } else if (bytes < 10'000'000) {
        AppendFixed(out, value / 1e6, 1);
        out += QLatin1StringView(" MB");
    } else if (bytes < 1'000'000'000) {
        AppendFixed(out, value / 1e6, 0);
        out += QLatin1StringView(" MB");
    } else {
        AppendFixed(out, value / 1e9, 2);
        out += QLatin1StringView(" GB");
    }
}

// Whole seconds, halves to even; nullopt for what has no text: a negative
// time, or one beyond a time span's range.
std::optional<std::int64_t> WholeSeconds(double seconds) {
    // About the range of a time span (29,000 years), well inside 64 bits.
    constexpr double kLimit = 9.2e11;
    if (!(seconds >= 0 && seconds <= kLimit)) return std::nullopt;
    return static_cast<std::int64_t>(std::nearbyint(seconds));
}

QString TwoDigits(std::int64_t number) {
    return QString::number(number).rightJustified(2, QLatin1Char('0'));
}

void AppendRemaining(QString& out, std::int64_t seconds) {
    if (seconds >= 3600) {
        AppendNumber(out, seconds / 3600);
        out += QLatin1StringView("h ");
        AppendNumber(out, seconds % 3600 / 60);
        out += QLatin1StringView("m left");
    } else if (seconds >= 60) {
        AppendNumber(out, seconds / 60);
        out += QLatin1StringView("m ");
        AppendNumber(out, seconds % 60);
        out += QLatin1StringView("s left");
    } else {
        AppendNumber(out, seconds);
        out += QLatin1StringView("s left");
    }
}

// The culture's number format with its group separator, even where the
// locale (C among them) leaves it out by default.
QString Grouped(int number) {
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(number);
}

}  // namespace

QString Bytes(qint64 bytes) {
    QString text;
    text.reserve(16);
    if (bytes >= 0) AppendBytes(text, bytes);
    return text;
}

QString Duration(double seconds) {
    const auto whole = WholeSeconds(seconds);
    if (!whole) return {};
    const std::int64_t total = *whole;
    // A day or more keeps counting hours rather than dropping whole days.
    if (total >= 3600)
        return QString::number(total / 3600) + QLatin1Char(':') + TwoDigits(total % 3600 / 60) + QLatin1Char(':') +
               TwoDigits(total % 60);
    return QString::number(total / 60) + QLatin1Char(':') + TwoDigits(total % 60);
}

QString Progress(const Vantrel::DownloadProgress& progress) {
    QString text;
    text.reserve(48);
    // What is negative or not a number has no part; the first part falls back
    // to the size, and parts join only what is there.
    const auto next = [&text] {
        if (!text.isEmpty()) text += kDot;
    };
    if (progress.Fraction && *progress.Fraction >= 0 && *progress.Fraction < 1e15) {
        AppendNumber(text, static_cast<std::int64_t>(*progress.Fraction * 100));
        text += QLatin1Char('%');
    } else if (progress.DownloadedBytes >= 0) {
        AppendBytes(text, progress.DownloadedBytes);
    }
    if (progress.BytesPerSecond && *progress.BytesPerSecond >= 0 && std::isfinite(*progress.BytesPerSecond)) {
        const double rate = *progress.BytesPerSecond;
        next();
        AppendBytes(text, rate >= 9.2e18 ? std::numeric_limits<qint64>::max() : static_cast<qint64>(rate));
        text += QLatin1StringView("/s");
    }
    if (progress.SecondsRemaining && *progress.SecondsRemaining >= 1) {
        if (const auto whole = WholeSeconds(*progress.SecondsRemaining)) {
            next();
            AppendRemaining(text, *whole);
        }
    }
    return text;
}

QString Count(int entries) {
    if (entries <= 1'000) return Grouped(entries);
    return QStringLiteral("first ") + Grouped(1'000) + QStringLiteral(" of ") + Grouped(entries);
}

QString Status(const Vantrel::QueueSummary& s) {
    QString text;
    text.reserve(64);
    const auto saved = [&text, &s] {
        AppendNumber(text, s.Saved);
        text += QLatin1StringView(" saved");
    };
    if (s.LookingUp > 0) {
        text += QLatin1StringView("Looking up ");
        AppendNumber(text, s.LookingUp);
        text += s.LookingUp == 1 ? QStringView(u" link\u2026") : QStringView(u" links\u2026");
    } else if (s.Active > 0) {
        text += QStringView(u"Downloading \u00B7 ");
        AppendNumber(text, s.Saved);
        text += QLatin1StringView(" of ");
        AppendNumber(text, s.Total);
        text += QLatin1StringView(" saved");
    } else if (s.Ready > 0) {
        AppendNumber(text, s.Ready);
        text += QLatin1StringView(" ready to download");
        if (s.Saved > 0) {
            text += kDot;
            saved();
        }
    } else if (s.Saved + s.Skipped + s.Failed + s.Cancelled == 0) {
        return text;
    } else {
        text += s.FromPlaylist ? QLatin1StringView("Done downloading list") : QLatin1StringView("Done");
        text += kDot;
        saved();
    }

    // The tail: what did not get saved, in this order.
    const auto part = [&text](int count, QLatin1StringView words) {
        if (count <= 0) return;
        text += kDot;
        AppendNumber(text, count);
        text += words;
    };
    part(s.Skipped, QLatin1StringView(" already saved"));
    part(s.Failed, QLatin1StringView(" failed"));
    part(s.Cancelled, QLatin1StringView(" cancelled"));
    return text;
}

}  // namespace Tarvio::Formatting
