/*
 * Pins the texts the Formatting functions give for sizes, clock durations, download progress,
 * entry counts and the queue's status line. Each test is a table run by UnderBothLocales, once
 * under the C locale and once under German. A table has one expected column per locale where a
 * decimal or group separator can show, and a single column where the text must not change.
 * UnderBothLocales leaves German as the default after its last pass, so TearDown puts the C locale
 * back before the next test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QLocale>

#include "formatting.h"
#include "support/test_support.h"

namespace Tarvio {
namespace {

using Vantrel::DownloadProgress;
using Summary = Vantrel::QueueSummary;

// Runs every case under the C locale and under German, whose decimal
// separator is a comma and whose group separator is a dot.
class FormattingTest : public ::testing::Test {
protected:
    void TearDown() override { QLocale::setDefault(QLocale::c()); }

    // Runs the whole table under C first and under German second. The check gets the German flag
    // so that it can pick the matching expected column.
    template <typename Case, typename Check>
    static void UnderBothLocales(const QList<Case>& cases, Check check) {
        for (const bool german : {false, true}) {
            QLocale::setDefault(german ? QLocale(QLocale::German, QLocale::Germany) : QLocale::c());
            for (const Case& c : cases) check(c, german);
        }
    }
};

TEST_F(FormattingTest, Bytes) {
    struct Case {
        qint64 bytes;
        const char* c;
        const char* german;
    };
    // Read from the table: units step by 1000, not 1024. Sizes below 1000 keep the word "bytes",
    // even for 1. Kilobytes are whole. Megabytes keep one decimal below 10 MB and none from there
    // on. Gigabytes always keep two. The unit is chosen on the raw value before rounding, so
    // 999,600 gives "1000 KB" and 9,990,000 gives "10.0 MB". The largest qint64,
    // 9,223,372,036,854,775,807, divides to 9223372036.85 GB.
    const QList<Case> cases = {
        {0, "0 bytes", "0 bytes"},
        {1, "1 bytes", "1 bytes"},
        {999, "999 bytes", "999 bytes"},
        // A negative size has no text.
        {-1, "", ""},
        {-5'000'000, "", ""},
        {std::numeric_limits<qint64>::min(), "", ""},
        {1'000, "1 KB", "1 KB"},
        {1'499, "1 KB", "1 KB"},
        {1'500, "2 KB", "2 KB"},
        {2'500, "3 KB", "3 KB"},  // half away from zero, not to even
        {999'499, "999 KB", "999 KB"},
        {999'600, "1000 KB", "1000 KB"},
        {1'000'000, "1.0 MB", "1,0 MB"},
        {1'250'000, "1.3 MB", "1,3 MB"},
        {1'350'000, "1.4 MB", "1,4 MB"},
        {1'249'999, "1.2 MB", "1,2 MB"},
        {9'990'000, "10.0 MB", "10,0 MB"},
        {10'000'000, "10 MB", "10 MB"},
        {12'500'000, "13 MB", "13 MB"},
        {999'600'000, "1000 MB", "1000 MB"},
        {1'000'000'000, "1.00 GB", "1,00 GB"},
        {1'234'567'890, "1.23 GB", "1,23 GB"},
        {1'235'000'000, "1.24 GB", "1,24 GB"},
        {1'005'000'000, "1.01 GB", "1,01 GB"},  // 1.005 is below that in binary; 15 digits make it a half
        {1'234'567'890'123, "1234.57 GB", "1234,57 GB"},  // no group separator
        {std::numeric_limits<qint64>::max(), "9223372036.85 GB", "9223372036,85 GB"},
    };
    UnderBothLocales(cases, [](const Case& c, bool german) {
        EXPECT_EQ(Formatting::Bytes(c.bytes), QString::fromUtf8(german ? c.german : c.c)) << c.bytes;
    });
}

TEST_F(FormattingTest, Duration) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Unlike Bytes, seconds round half to even: 0.5 and 2.5 give 0 and 2, while 1.5 and 3.5 give 2
    // and 4. So 59.5 rounds to 60 and reads "1:00", and 3,599.5 rounds to 3,600 and reads
    // "1:00:00". Hours appear only from one hour on and are not padded; the minutes and seconds
    // beside them keep two digits. 1e300 also gives no text.
    const QList<Case> cases = {
        {0, "0:00"},          {0.5, "0:00"},     {1.5, "0:02"},       {2.5, "0:02"},     {3.5, "0:04"},
        {7, "0:07"},          {59.5, "1:00"},    {754, "12:34"},      {3'599, "59:59"},  {3'599.5, "1:00:00"},
        {3'723, "1:02:03"},   {36'000, "10:00:00"}, {86'399, "23:59:59"},
        {90'000, "25:00:00"},  // a day or more keeps counting hours
        // A negative length has no text, as one that is not a number.
        {-5, ""},             {-0.4, ""},
        {std::nan(""), ""},   {std::numeric_limits<double>::infinity(), ""}, {1e300, ""},
    };
    // The same under both locales: clock texts are invariant.
    UnderBothLocales(cases, [](const Case& c, bool) {
        EXPECT_EQ(Formatting::Duration(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
    });
}

TEST_F(FormattingTest, Progress) {
    // Builds a DownloadProgress from, in order, the fraction done, the bytes downloaded, the rate
    // in bytes per second and the seconds remaining.
    const auto p = [](std::optional<double> fraction, qint64 downloaded, std::optional<double> rate,
                      std::optional<double> remaining) {
        return DownloadProgress{fraction, downloaded, rate, remaining};
    };
    struct Case {
        DownloadProgress progress;
        const char* c;
        const char* german;
    };
    // Traced from the rows: the percent is truncated, so 0.999 gives 99%. The downloaded size
    // shows only when there is no usable fraction. The rate uses the same size text with "/s". The
    // time left is left out below one second (0.9). It rounds half to even, so 2.5 gives "2s" and
    // 59.5 gives "1m 0s". From one hour on it drops its seconds: 7,530 s is "2h 5m" and 100,000 s
    // is "27h 46m".
    const QList<Case> cases = {
        {p(0.45, 0, 2'300'000, 80), "45% · 2.3 MB/s · 1m 20s left", "45% · 2,3 MB/s · 1m 20s left"},
        {p({}, 12'300'000, 850'000, {}), "12 MB · 850 KB/s", "12 MB · 850 KB/s"},
        {p({}, 1'230'000, {}, {}), "1.2 MB", "1,2 MB"},
        {p(1.0, 0, {}, {}), "100%", "100%"},
        {p(0.0, 5, {}, {}), "0%", "0%"},
        {p(0.999, 0, {}, {}), "99%", "99%"},
        {p(0.5, 0, 999.9, {}), "50% · 999 bytes/s", "50% · 999 bytes/s"},  // the rate is truncated
        {p(0.5, 0, {}, 0.9), "50%", "50%"},
        {p(0.5, 0, {}, 1.0), "50% · 1s left", "50% · 1s left"},
        {p(0.5, 0, {}, 45), "50% · 45s left", "50% · 45s left"},
        {p(0.5, 0, {}, 59.5), "50% · 1m 0s left", "50% · 1m 0s left"},
        {p(0.5, 0, {}, 2.5), "50% · 2s left", "50% · 2s left"},
        {p(0.5, 0, {}, 3'661), "50% · 1h 1m left", "50% · 1h 1m left"},
        {p(0.5, 0, {}, 7'530), "50% · 2h 5m left", "50% · 2h 5m left"},
        {p(0.5, 0, {}, 100'000), "50% · 27h 46m left", "50% · 27h 46m left"},
        // What has no number leaves its part out, or falls back to the size.
        {p(std::nan(""), 2'000, std::nan(""), std::numeric_limits<double>::infinity()), "2 KB", "2 KB"},
        // So does what is negative; the parts that are left join without a stray dot.
        {p(-1, 2'000, -1e300, -5), "2 KB", "2 KB"},
        {p(-0.5, -1, 850'000, 45), "850 KB/s · 45s left", "850 KB/s · 45s left"},
        {p({}, -1, {}, 80), "1m 20s left", "1m 20s left"},
        {p({}, -1, -1, -1), "", ""},
    };
    UnderBothLocales(cases, [](const Case& c, bool german) {
        EXPECT_EQ(Formatting::Progress(c.progress), QString::fromUtf8(german ? c.german : c.c));
    });
}

TEST_F(FormattingTest, Count) {
    struct Case {
        int entries;
        const char* c;
        const char* german;
    };
    // Up to 1,000 entries the count stands alone; past that it reads as the first 1,000 of the
    // total. Unlike the Bytes and Status texts, this one uses the locale's group separator: a
    // comma under C, a dot under German.
    const QList<Case> cases = {
        {0, "0", "0"},
        {25, "25", "25"},
        {999, "999", "999"},
        {1'000, "1,000", "1.000"},
        {1'001, "first 1,000 of 1,001", "first 1.000 of 1.001"},
        {2'345, "first 1,000 of 2,345", "first 1.000 of 2.345"},
        {1'234'567, "first 1,000 of 1,234,567", "first 1.000 of 1.234.567"},
    };
    UnderBothLocales(cases, [](const Case& c, bool german) {
        EXPECT_EQ(Formatting::Count(c.entries), QString::fromUtf8(german ? c.german : c.c)) << c.entries;
    });
}

TEST_F(FormattingTest, Status) {
    // The arguments follow the Summary fields in order: total, looking up, ready, active, saved,
    // skipped, failed, cancelled, and whether the items came from a playlist.
    const auto s = [](int total, int lookingUp, int ready, int active, int saved, int skipped, int failed,
                      int cancelled, bool fromPlaylist = false) {
        return Summary{total, lookingUp, ready, active, saved, skipped, failed, cancelled, fromPlaylist};
    };
    struct Case {
        Summary summary;
        const char* text;
    };
    // The leading part is chosen by rank: looking up first, then an active download, then ready
    // items, then Done. Counts of failed, skipped (shown as "already saved") and cancelled items
    // follow only when above zero. Done always names its saved count, even 0. When the items came
    // from a playlist, it reads "Done downloading list" instead.
    const QList<Case> cases = {
        {s(0, 0, 0, 0, 0, 0, 0, 0), ""},
        {s(1, 1, 0, 0, 0, 0, 0, 0), "Looking up 1 link…"},
        {s(4, 3, 0, 0, 0, 0, 1, 0), "Looking up 3 links… · 1 failed"},
        {s(3, 1, 0, 2, 0, 0, 0, 0), "Looking up 1 link…"},  // looking up outranks downloading
        {s(5, 0, 0, 2, 2, 0, 0, 0), "Downloading · 2 of 5 saved"},
        {s(9, 0, 1, 1, 2, 1, 1, 1), "Downloading · 2 of 9 saved · 1 already saved · 1 failed · 1 cancelled"},
        {s(6, 0, 3, 0, 2, 0, 1, 0), "3 ready to download · 2 saved · 1 failed"},
        {s(3, 0, 3, 0, 0, 0, 0, 0), "3 ready to download"},
        {s(4, 0, 0, 0, 4, 0, 0, 0), "Done · 4 saved"},
        {s(1, 0, 0, 0, 0, 0, 1, 0), "Done · 0 saved · 1 failed"},
        {s(2, 0, 0, 0, 0, 0, 2, 0, true), "Done downloading list · 0 saved · 2 failed"},
        {s(3, 0, 0, 0, 0, 2, 0, 1), "Done · 0 saved · 2 already saved · 1 cancelled"},
        {s(1'500, 0, 0, 0, 1'500, 0, 0, 0), "Done · 1500 saved"},  // no group separator
        {s(2, 0, 0, 0, 0, 0, 0, 0), ""},  // items waiting, nothing finished
    };
    // Each row has one expected text for both locales; 1,500 saved shows without a separator under
    // either.
    UnderBothLocales(cases, [](const Case& c, bool) {
        EXPECT_EQ(Formatting::Status(c.summary), QString::fromUtf8(c.text)) << c.text;
    });
}

}  // namespace
}  // namespace Tarvio
