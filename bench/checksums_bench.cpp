// Checksums::Sha256 beside the sha256sum tool, on the same 256 MB file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include "tools/checksums.h"

namespace {

// Times Vantrel::Checksums::Sha256 against the sha256sum program on one shared file of
// pseudo-random bytes, written once per process into a temporary folder by TestFile on its first
// call. Both benchmarks report bytes processed per iteration, so their throughputs compare
// directly.
constexpr qint64 FileSize = 256LL * 1024 * 1024;

const QString& TestFile() {
    static QTemporaryDir dir;
    // The lambda runs only on the first call; dir is also static, so the file outlives every
    // benchmark that reads it.
    static const QString path = [] {
        const QString file = dir.filePath("archive.bin");
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        std::mt19937_64 random(42);
        QByteArray block(1 << 20, '\0');
        // With 1 MiB blocks, 256 writes give exactly FileSize; the fixed seed makes the bytes the
        // same on every run.
        for (qint64 written = 0; written < FileSize; written += block.size()) {
            for (int i = 0; i < block.size(); i += 8) {
                const auto value = random();
                memcpy(block.data() + i, &value, 8);
            }
            out.write(block);
        }
        return file;
    }();
    return path;
}

void Sha256(benchmark::State& state) {
    const QString path = TestFile();
    for (auto _ : state) benchmark::DoNotOptimize(Vantrel::Checksums::Sha256(path));
    state.SetBytesProcessed(state.iterations() * FileSize);
}

void Sha256sum(benchmark::State& state) {
    const QByteArray command = "sha256sum '" + QFile::encodeName(TestFile()) + "'";
    for (auto _ : state) {
        FILE* pipe = popen(command.constData(), "r");
        char line[256];
        // The printed digest is read and dropped so the child can finish before pclose collects
        // its status.
        while (fgets(line, sizeof line, pipe)) {
        }
        if (pclose(pipe) != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * FileSize);
}

}  // namespace

BENCHMARK(Sha256)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(Sha256sum)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
