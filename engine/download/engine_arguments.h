#pragma once

#include <QList>
#include <QString>

#include "core/mode.h"
#include "download/run_request.h"

namespace Vantrel {

// yt-dlp's command line for one download run.
class EngineArguments {
public:
    EngineArguments() = delete;

    static QList<QString> Build(const RunRequest& request);
    // The format selector of a mode; best applies to video only.
    static QString FormatSelector(Vantrel::Mode mode, bool best);

    // The marker templates the output parser reads.
    static const QString InfoTemplate;
    static const QString FileTemplate;
    static const QString ProgressTemplate;
    static const QString ProcessingTemplate;
};

}  // namespace Vantrel
