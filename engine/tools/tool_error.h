#pragma once

#include <QString>

#include "core/family.h"
#include "core/family_exception.h"

namespace Vantrel {

struct ToolErrorKinds {
    // A time-out or a transport failure of an HTTP step.
    struct Network {
        bool Offline = false;
        QString Detail;
        bool operator==(const Network&) const = default;
    };
    // A response status outside 200 to 299.
    struct Server {
        qint32 Status = 0;
        QString Url;
        bool operator==(const Server&) const = default;
    };
    // A release, tag, redirect or download that does not fit what is expected.
    struct UnexpectedRelease {
        QString What;
        bool operator==(const UnexpectedRelease&) const = default;
    };
    // Expected and Actual serve diagnosis only; the message leaves them out.
    struct ChecksumMismatch {
        QString Asset;
        QString Expected;
        QString Actual;
        bool operator==(const ChecksumMismatch&) const = default;
    };
    struct SignatureInvalid {
        QString Tool;
        bool operator==(const SignatureInvalid&) const = default;
    };
    struct Disk {
        QString Detail;
        bool operator==(const Disk&) const = default;
    };
    struct NotRunnable {
        QString Detail;
        bool operator==(const NotRunnable&) const = default;
    };
};

// Why a tool set-up failed, with the message the user sees.
class ToolError
    : public Family<ToolErrorKinds, ToolErrorKinds::Network, ToolErrorKinds::Server,
                    ToolErrorKinds::UnexpectedRelease, ToolErrorKinds::ChecksumMismatch,
                    ToolErrorKinds::SignatureInvalid, ToolErrorKinds::Disk, ToolErrorKinds::NotRunnable> {
public:
    using Family::Family;

    QString Message() const;
};

// Carries a ToolError out of tool set-up.
using ToolException = FamilyException<ToolError, &ToolError::Message>;

}  // namespace Vantrel
