#pragma once

#include <QList>
#include <QString>

#include "core/family.h"
#include "core/family_exception.h"

namespace Vantrel {

struct RunErrorKinds {
    struct Protected {
        bool operator==(const Protected&) const = default;
    };
    struct BotCheck {
        // The run already used the sign-in cookies.
        bool SignedIn = false;
        bool operator==(const BotCheck&) const = default;
    };
    struct Failed {
        QString Message;
        // The failure suggests an outdated engine.
        bool LooksStale = false;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct Launch {
        QString Detail;
        bool operator==(const Launch&) const = default;
    };
};

// Why a yt-dlp run, a lookup or a download job failed, with the text the user sees.
class RunError : public Family<RunErrorKinds, RunErrorKinds::Protected, RunErrorKinds::BotCheck,
                               RunErrorKinds::Failed, RunErrorKinds::Cancelled, RunErrorKinds::Launch> {
public:
    using Family::Family;

    QString Description() const;
    bool IsLikelyTransient() const;
    bool IsPostprocessingFailure() const;

    // Classifies a run's error lines (in arrival order); gives Protected, BotCheck or Failed.
    static RunError Interpret(const QList<QString>& errorLines, int exitCode);
    // Turns one yt-dlp error line into a user message.
    static QString Trim(const QString& message);
};

class RunException : public FamilyException<RunError, &RunError::Description> {
public:
    using FamilyException::FamilyException;

    static RunException Cancelled();
    // A run asked for before the helper tools are installed.
    static RunException ToolsNotSetUp();
};

}  // namespace Vantrel
