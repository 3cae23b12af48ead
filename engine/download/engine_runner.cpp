/*
 * Launches yt-dlp, or any executable, as a child process with a fixed base environment and turns
 * its output into either a finished file path or a RunException. The request overload builds the
 * arguments and extra variables, then hands off to the generic RunAsync, which feeds every output
 * line through one locked OutputParser and leaves spawning and waiting to RunProcessAsync.
 * RunProcessAsync lays the per-run variables under the base environment, maps spawn failures to
 * Launch errors and kills the process tree when the stop token fires. Cancellation is checked
 * before the spawn and after the wait.
 */
#include "download/engine_runner.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include <QFileInfo>
#include <QProcessEnvironment>

#include "download/engine_arguments.h"
#include "download/output_parser.h"
#include "download/run_error.h"
#include "tools/po_token_helper.h"

namespace Vantrel {

namespace {

// Built on first use and then shared by every run in the process; C++ initializes a function-local
// static once, even when the first calls race.
const EngineRunner::Environment& BaseEnvironment() {
    static const EngineRunner::Environment base = EngineRunner::BuildEnvironment();
    return base;
}

// Copies in only the extra names the base lacks, so the base wins every name both hold; a PATH in
// the extra set, for example, is ignored. With no extra set the base comes back unchanged.
EngineRunner::Environment Merge(const EngineRunner::Environment& base,
                                const std::optional<EngineRunner::Environment>& extra) {
    if (!extra) return base;
    EngineRunner::Environment merged = base;
    for (const auto& [name, value] : *extra)
        if (!merged.Contains(name)) merged.Set(name, value);
    return merged;
}

// One run's parser and the lock that both streams' callbacks share.
struct ParserState {
    std::mutex lock;
    OutputParser parser;
};

}  // namespace

EngineRunner::Environment EngineRunner::BuildEnvironment() {
    Environment environment;
    environment.Set(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    environment.Set(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    environment.Set(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    // Any inherited Python setting could change how yt-dlp starts; drop them all, in any case.
    const QStringList names = QProcessEnvironment::systemEnvironment().keys();
    for (const QString& name : names) {
        // The Contains check keeps PYTHONUTF8 and PYTHONIOENCODING, set above, from being
        // overwritten by removal entries for the inherited names.
        if (name.size() >= 6 && name.startsWith(QLatin1String("PYTHON"), Qt::CaseInsensitive) &&
            !environment.Contains(name))
            environment.Set(name, std::nullopt);
    }
    return environment;
}

std::optional<EngineRunner::Environment> EngineRunner::EnvironmentFor(const ToolManager::Paths& paths) {
    if (!paths.PoTokens) return std::nullopt;
    return PoTokenHelper::Environment(paths.PoTokens->Root);
}

QCoro::Task<int> EngineRunner::RunProcessAsync(QString executable, QList<QString> arguments,
                                               SpawnedProcess::LineCallback onLine, std::stop_token token,
                                               std::optional<Environment> environment) {
    if (token.stop_requested()) throw RunException::Cancelled();
    std::unique_ptr<SpawnedProcess> process;
    try {
        Environment merged = Merge(BaseEnvironment(), environment);
        process =
            std::make_unique<SpawnedProcess>(executable, arguments, merged, std::move(onLine), std::nullopt);
    } catch (const std::runtime_error& e) {
        throw RunException(RunError::Launch{QString::fromUtf8(e.what())});
    } catch (const std::logic_error& e) {
        throw RunException(RunError::Launch{QString::fromUtf8(e.what())});
    }
    int exitCode = 0;
    {
        SpawnedProcess* child = process.get();
        // If the token is already stopped, std::stop_callback runs the kill at once. The enclosing
        // block ends the callback before the process is freed, so the lambda never reaches a
        // destroyed child.
        std::stop_callback kill(token, [child] { child->KillTree(); });
        exitCode = co_await child->WaitAsync();
    }
    // A stop that raced the child's exit still ends as Cancelled, whatever the exit code was.
    if (token.stop_requested()) throw RunException::Cancelled();
    co_return exitCode;
}

QCoro::Task<QString> EngineRunner::RunAsync(QString executable, QList<QString> arguments,
                                            EventCallback onEvent, std::stop_token token,
                                            std::optional<Environment> environment) {
    // Held by shared pointer because the callback is copied into the spawned process and called
    // for both streams; the lock keeps parser calls one at a time.
    auto state = std::make_shared<ParserState>();
    SpawnedProcess::LineCallback onLine = [state, onEvent](SpawnedProcess::Stream, const QString& line) {
        std::optional<RunEvent> event;
        {
            std::lock_guard guard(state->lock);
            event = state->parser.Consume(line);
        }
        if (event && onEvent) onEvent(*event);
    };
    const int exitCode = co_await RunProcessAsync(std::move(executable), std::move(arguments),
                                                  std::move(onLine), token, std::move(environment));
    std::optional<QString> file;
    QList<QString> errorLines;
    {
        std::lock_guard guard(state->lock);
        file = state->parser.FilePath();
        errorLines = state->parser.ErrorLines();
    }
    // Success needs all three: exit code 0, a path reported by the parser and a regular file at
    // that path. A zero exit without a path still ends in the interpreted error.
    if (exitCode == 0 && file && QFileInfo(*file).isFile()) co_return *file;
    throw RunException(RunError::Interpret(errorLines, exitCode));
}

QCoro::Task<QString> EngineRunner::RunAsync(RunRequest request, EventCallback onEvent,
                                            std::stop_token token) {
    QList<QString> arguments = EngineArguments::Build(request);
    std::optional<Environment> environment = EnvironmentFor(request.Tools);
    co_return co_await RunAsync(request.Tools.YtDlp, std::move(arguments), std::move(onEvent), token,
                                std::move(environment));
}

}  // namespace Vantrel
