#include "core/process_runner.h"

#include "core/cancellation.h"
#include "core/spawned_process.h"

namespace Vantrel {

QCoro::Task<ProcessRunner::Output> ProcessRunner::RunAsync(QString fileName, QStringList arguments,
                                                           std::stop_token token,
                                                           std::optional<EnvironmentMap> environment,
                                                           std::optional<QString> workingDirectory) {
    // Callbacks run one at a time on this thread, so the buffers need no lock.
    QString out;
    QString err;
    auto onLine = [&out, &err](SpawnedProcess::Stream stream, const QString& line) {
        QString& buffer = stream == SpawnedProcess::Stream::Stdout ? out : err;
        buffer.append(line);
        buffer.append(u'\n');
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
