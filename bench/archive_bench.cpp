// Unpacking a ZIP of about 100 MB with Archive::Unpack beside `bsdtar -xf` on
// the same archive. The two are run in one process so their figures compare.
// Also the refusal of a few hundred bytes of links whose checks, one by one,
// would take minutes, beside the same anchor.

#include <cstdlib>
#include <random>

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "tools/archive.h"

namespace {

// Files that look like a tool's release: some executables that hardly
// compress, many small text files that compress well.
QString MakeZip(const QString& folder) {
    const QString path = folder + "/bench.zip";
    if (QFileInfo::exists(path)) return path;
    std::mt19937_64 random(42);
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.toLocal8Bit().constData());
    const auto add = [&](const QString& name, const QByteArray& content, int mode) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.toUtf8().constData());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, mode_t(mode));
        archive_entry_set_size(entry, content.size());
        archive_write_header(a, entry);
        archive_write_data(a, content.constData(), size_t(content.size()));
        archive_entry_free(entry);
    };
    for (int i = 0; i < 13; ++i) {
        QByteArray binary(10 << 20, Qt::Uninitialized);
        for (qsizetype j = 0; j + 8 <= binary.size(); j += 8) {
            const quint64 value = random();
            memcpy(binary.data() + j, &value, 8);
        }
        // Part of a binary repeats, as code and tables do.
        for (qsizetype j = 0; j < binary.size() / 4; ++j) binary[j] = char(j % 61);
        add(QStringLiteral("tool/bin/tool-%1").arg(i), binary, 0755);
    }
    const QByteArray words = "deno yt-dlp ffmpeg archive entry folder version release ";
    for (int i = 0; i < 2000; ++i) {
        QByteArray text;
        while (text.size() < 16000) text += words.mid(int(random() % 40), 17);
        add(QStringLiteral("tool/_internal/lib%1/file%2.py").arg(i % 50).arg(i), text, 0644);
    }
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

QTemporaryDir& Folder() {
    static QTemporaryDir folder;
    return folder;
}

void Fresh(const QString& out) {
    QDir(out).removeRecursively();
    QDir().mkpath(out);
}

void BM_ArchiveUnpack(benchmark::State& state) {
    const QString zip = MakeZip(Folder().path());
    const QString out = Folder().path() + "/ours";
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(out);
        state.ResumeTiming();
        Vantrel::Archive::Unpack(zip, out);
    }
    state.counters["zip_MB"] = double(QFileInfo(zip).size()) / 1e6;
}

void BM_BsdtarUnpack(benchmark::State& state) {
    const QString zip = MakeZip(Folder().path());
    const QString out = Folder().path() + "/bsdtar";
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(out);
        state.ResumeTiming();
        if (QProcess::execute("bsdtar", {"-xf", zip, "-C", out}) != 0) state.SkipWithError("bsdtar failed");
    }
    state.counters["zip_MB"] = double(QFileInfo(zip).size()) / 1e6;
}

// A folder "d", a link "k" that climbs in and out of it 800 times, and links
// that each go through "k" 40 times.
QString MakeClimbingLinks(const QString& folder, int links) {
    const QString path = folder + QStringLiteral("/climbing-%1.tar.xz").arg(links);
    if (QFileInfo::exists(path)) return path;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_xz(a);
    archive_write_open_filename(a, path.toLocal8Bit().constData());
    const auto add = [&](const QByteArray& name, unsigned type, const QByteArray& link) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.constData());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0777);
        if (type == AE_IFLNK) archive_entry_set_symlink(entry, link.constData());
        archive_write_header(a, entry);
        archive_entry_free(entry);
    };
    add("d", AE_IFDIR, {});
    add("k", AE_IFLNK, QByteArray("d/../").repeated(800) + ".");
    for (int i = 0; i < links; ++i)
        add(QByteArray::number(i).rightJustified(6, '0').prepend('x'), AE_IFLNK, QByteArray("k/").repeated(40) + "d");
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

void BM_ClimbingLinksRefused(benchmark::State& state) {
    const QString tar = MakeClimbingLinks(Folder().path(), int(state.range(0)));
    const QString out = Folder().path() + "/climbing";
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(out);
        state.ResumeTiming();
        try {
            Vantrel::Archive::Unpack(tar, out);
            state.SkipWithError("unpacked");
        } catch (const Vantrel::ArchiveError&) {
        }
    }
    state.counters["tar_bytes"] = double(QFileInfo(tar).size());
}

BENCHMARK(BM_ArchiveUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BsdtarUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ClimbingLinksRefused)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

}  // namespace
