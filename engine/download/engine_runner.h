#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include <QCoroTask>
#include <QList>
#include <QString>

#include "core/environment_map.h"
#include "core/spawned_process.h"
#include "download/records.h"
#include "download/run_request.h"
#include "tools/tool_manager.h"

namespace Vantrel {

// Runs yt-dlp as a child process with a controlled environment. Failures and
// cancellation end in RunException.
class EngineRunner {
public:
    EngineRunner() = delete;

    // Names with their values; an entry without a value removes the variable.
    using Environment = EnvironmentMap;
    // Receives run events on the thread that read the line, outside the parser's lock.
    using EventCallback = std::function<void(const RunEvent&)>;

    // Downloads the request's link; returns the finished file's path.
    static QCoro::Task<QString> RunAsync(RunRequest request, EventCallback onEvent, std::stop_token token);
    // The same for any executable, arguments and extra environment.
    static QCoro::Task<QString> RunAsync(QString executable, QList<QString> arguments, EventCallback onEvent,
                                         std::stop_token token, std::optional<Environment> environment);
    // Runs a yt-dlp command line to its end with the engine environment plus the
    // extra variables (the base wins a name both hold); returns the exit code.
    static QCoro::Task<int> RunProcessAsync(QString executable, QList<QString> arguments,
                                            SpawnedProcess::LineCallback onLine, std::stop_token token,
                                            std::optional<Environment> environment);

    // The token provider's variables when it is installed, else none.
    static std::optional<Environment> EnvironmentFor(const ToolManager::Paths& paths);
    // The base environment of every run; the runner builds it once per process.
    static Environment BuildEnvironment();
};

}  // namespace Vantrel
