#include "core/process_runner.h"

#include <algorithm>

#include "core/cancellation.h"
#include "core/spawned_process.h"
#include "platform/huge_pages.h"

namespace Vantrel {

namespace {

// Grows the buffer itself, because faulting in hundreds of megabytes page by
// page costs far more than reading them. Past a few megabytes the text moves
// once into a block big enough that the allocator maps it on its own, hinted
// for huge pages before anything touches it; from there the allocator grows
// it by remapping, without copying, and only pages written to cost memory.
void AppendLine(QString& buffer, const QString& line) {
    constexpr qsizetype large = 1 << 20;
    // 128 MB of address space: far above what glibc serves from its heap.
    constexpr qsizetype mapped = 64 << 20;
    const qsizetype needed = buffer.size() + line.size() + 1;
    if (needed > buffer.capacity()) {
        const qsizetype doubled = std::max(needed, buffer.capacity() * 2);
        if (doubled < large) {
            buffer.reserve(doubled);
        } else if (buffer.capacity() < mapped) {
            QString moved;
            moved.reserve(std::max(needed, mapped));
            Platform::PreferHugePages(moved.constData(), moved.capacity() * sizeof(QChar));
            moved.append(buffer);
            buffer = std::move(moved);
        } else {
            buffer.reserve(doubled);
            Platform::PreferHugePages(buffer.constData(), buffer.capacity() * sizeof(QChar));
        }
    }
    buffer.append(line);
    buffer.append(u'\n');
}

}  // namespace

QCoro::Task<ProcessRunner::Output> ProcessRunner::RunAsync(QString fileName, QStringList arguments,
                                                           std::stop_token token,
                                                           std::optional<EnvironmentMap> environment,
                                                           std::optional<QString> workingDirectory) {
    // Callbacks run one at a time on this thread, so the buffers need no lock.
    QString out;
    QString err;
    auto onLine = [&out, &err](SpawnedProcess::Stream stream, const QString& line) {
        AppendLine(stream == SpawnedProcess::Stream::Stdout ? out : err, line);
    };
    SpawnedProcess process(fileName, arguments, environment, onLine, workingDirectory);
    int status = 0;
    {
        // Runs at once for a token that is already stopped; its destructor
        // waits for a kill still running on another thread.
        std::stop_callback onStop(token, [&process] { process.KillTree(); });
        status = co_await process.WaitAsync();
    }
    ThrowIfCancelled(token);
    co_return Output{status, std::move(out), std::move(err)};
}

}  // namespace Vantrel
