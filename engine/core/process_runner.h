#pragma once

#include <optional>
#include <stop_token>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "core/environment_map.h"

namespace Vantrel {

// Runs a tool to its end and gathers its output.
class ProcessRunner {
public:
    struct Output {
        qint32 Status = 0;
        // Each stream's lines in order, each followed by "\n"; empty without lines.
        QString Stdout;
        QString Stderr;
        bool operator==(const Output&) const = default;
    };

    // A failure to start (std::system_error) reaches the caller unchanged.
    // Cancellation ends the child tree and throws OperationCanceled once the
    // child has ended; a token stopped beforehand still starts the child.
    static QCoro::Task<Output> RunAsync(QString fileName, QStringList arguments, std::stop_token token,
                                        std::optional<EnvironmentMap> environment = std::nullopt,
                                        std::optional<QString> workingDirectory = std::nullopt);
};

}  // namespace Vantrel
