/*
 * Turns each kind of ToolError into the sentence the user sees. Message visits the held kind with
 * MessageOf, which has one overload for each of the seven kinds and builds its text from that
 * kind's fields.
 */
#include "tools/tool_error.h"

namespace Vantrel {

namespace {

struct MessageOf {
    QString operator()(const ToolError::Network& e) const {
        // When Offline is set, the fixed sentence is used and Detail is dropped; otherwise Detail
        // goes in the brackets.
        if (e.Offline) return "No internet connection. Tarvio needs the internet once to finish setting up.";
        return "Couldn't reach the download server (" + e.Detail + ").";
    }
    QString operator()(const ToolError::Server& e) const {
        // Status is the HTTP code, so 404 gives "(HTTP 404) for " followed by the URL.
        return "The download server answered with an error (HTTP " + QString::number(e.Status) + ") for " +
               e.Url + ".";
    }
    QString operator()(const ToolError::UnexpectedRelease& e) const {
        return "The engine's release page has changed in a way this version doesn't understand (" + e.What +
               ").";
    }
    QString operator()(const ToolError::ChecksumMismatch& e) const {
        return "The downloaded file " + e.Asset +
               " failed its integrity check and was deleted. Nothing was installed.";
    }
    QString operator()(const ToolError::SignatureInvalid& e) const {
        return "The downloaded " + e.Tool +
               " isn't signed by its publisher and was deleted. Nothing was installed.";
    }
    QString operator()(const ToolError::Disk& e) const {
        return "Couldn't save the engine to disk (" + e.Detail + ").";
    }
    QString operator()(const ToolError::NotRunnable& e) const {
        return "The engine was downloaded but won't run on this PC (" + e.Detail + ").";
    }
};

}  // namespace

QString ToolError::Message() const {
    return Visit(MessageOf{});
}

}  // namespace Vantrel
