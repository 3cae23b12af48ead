// Unpacking a ZIP of about 100 MB with Archive::Unpack beside `bsdtar -xf` on
// the same archive. The two are run in one process so their figures compare.
// Also the refusal of a few hundred bytes of links whose checks, one by one,
// would take minutes, beside the same anchor; and archives of empty files in
// many folders, a few deep and scattered as a release's are, or thousands
// deep with each entry far from the one before, beside bsdtar on the same.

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

// rm, as QDir cannot remove paths longer than a system call takes.
void Fresh(const QString& out) {
    QProcess::execute("rm", {"-rf", "--", out});
    QDir().mkpath(out);
}

// Unpacks the archive into out afresh each time; says whether it was refused.
void UnpackEach(benchmark::State& state, const QString& archivePath, const QString& out, bool refusal) {
    bool refused = false;
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(out);
        state.ResumeTiming();
        try {
            Vantrel::Archive::Unpack(archivePath, out);
        } catch (const Vantrel::ArchiveError&) {
            refused = true;
        }
    }
    if (refusal && !refused) state.SkipWithError("unpacked");
    state.counters["refused"] = refused;
}

// bsdtar unpacks the archive into out afresh each time.
void BsdtarEach(benchmark::State& state, const QString& archivePath, const QString& out) {
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(out);
        state.ResumeTiming();
        if (QProcess::execute("bsdtar", {"-xf", archivePath, "-C", out}) != 0) state.SkipWithError("bsdtar failed");
    }
}

void BM_ArchiveUnpack(benchmark::State& state) {
    const QString zip = MakeZip(Folder().path());
    UnpackEach(state, zip, Folder().path() + "/ours", false);
    state.counters["zip_MB"] = double(QFileInfo(zip).size()) / 1e6;
}

void BM_BsdtarUnpack(benchmark::State& state) {
    const QString zip = MakeZip(Folder().path());
    BsdtarEach(state, zip, Folder().path() + "/bsdtar");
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
    UnpackEach(state, tar, Folder().path() + "/climbing", true);
    state.counters["tar_bytes"] = double(QFileInfo(tar).size());
}

// Empty files: 20,000 a few folders deep, each in another folder than the one
// before; or 1,000 alternately in two folders 2,000 deep.
QString MakeFolders(const QString& folder, bool deep) {
    const QString path = folder + (deep ? QStringLiteral("/deep.tar") : QStringLiteral("/scattered.tar"));
    if (QFileInfo::exists(path)) return path;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.toLocal8Bit().constData());
    const QByteArray down = QByteArray("a/").repeated(2000);
    const QByteArray across = QByteArray("b/").repeated(2000);
    for (int i = 0; i < (deep ? 1000 : 20000); ++i) {
        const QByteArray name =
            deep ? (i % 2 ? across : down) + "f" + QByteArray::number(i)
                 : QStringLiteral("t%1/lib/python3/site-packages/p%2/sub/mod/file%3.py").arg(i % 50).arg(i % 7).arg(i).toUtf8();
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.constData());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, 0);
        archive_write_header(a, entry);
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

// Ours; the deep one is refused at its bound.
void BM_FoldersUnpack(benchmark::State& state) {
    UnpackEach(state, MakeFolders(Folder().path(), state.range(0) != 0), Folder().path() + "/folders", false);
}

void BM_FoldersBsdtar(benchmark::State& state) {
    BsdtarEach(state, MakeFolders(Folder().path(), state.range(0) != 0), Folder().path() + "/folders-bsdtar");
}

BENCHMARK(BM_ArchiveUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BsdtarUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_FoldersUnpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FoldersBsdtar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ClimbingLinksRefused)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

}  // namespace
