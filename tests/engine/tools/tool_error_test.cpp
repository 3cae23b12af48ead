#include <gtest/gtest.h>

#include "support/tool_error_printer.h"
#include "tools/tool_error.h"

using namespace Vantrel;

TEST(ToolError, EveryKindHasItsMessage) {
    const struct {
        ToolError error;
        const char* message;
    } cases[] = {
        {ToolError::Network{true, "ignored"},
         "No internet connection. Tarvio needs the internet once to finish setting up."},
        {ToolError::Network{false, "example.org timed out"},
         "Couldn't reach the download server (example.org timed out)."},
        {ToolError::Network{false, ""}, "Couldn't reach the download server ()."},
        {ToolError::Server{404, "https://example.org/a"},
         "The download server answered with an error (HTTP 404) for https://example.org/a."},
        {ToolError::UnexpectedRelease{"yt-dlp tag \"x\""},
         "The engine's release page has changed in a way this version doesn't understand (yt-dlp tag "
         "\"x\")."},
        {ToolError::ChecksumMismatch{"deno.zip", "aa", "bb"},
         "The downloaded file deno.zip failed its integrity check and was deleted. Nothing was installed."},
        {ToolError::SignatureInvalid{"deno"},
         "The downloaded deno isn't signed by its publisher and was deleted. Nothing was installed."},
        {ToolError::Disk{"No space left on device"},
         "Couldn't save the engine to disk (No space left on device)."},
        {ToolError::NotRunnable{"yt-dlp: expected 1, got \"2\" (exit 0)"},
         "The engine was downloaded but won't run on this PC (yt-dlp: expected 1, got \"2\" (exit 0))."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.Message(), QString::fromUtf8(c.message));
        // The exception's text is exactly the message.
        EXPECT_STREQ(ToolException(c.error).what(), c.message);
        EXPECT_EQ(ToolException(c.error).Error(), c.error);
    }
}

TEST(ToolError, EqualityIsByKindAndEveryMember) {
    const ToolError offlineA = ToolError::Network{true, "a"};
    const ToolError offlineB = ToolError::Network{true, "b"};
    EXPECT_EQ(offlineA.Message(), offlineB.Message());
    EXPECT_NE(offlineA, offlineB);
    EXPECT_EQ(ToolError(ToolError::Disk{"x"}), ToolError(ToolError::Disk{"x"}));
    EXPECT_NE(ToolError(ToolError::Disk{"x"}), ToolError(ToolError::NotRunnable{"x"}));
    // Expected and actual hashes are not in the message but still tell errors apart.
    EXPECT_NE(ToolError(ToolError::ChecksumMismatch{"a", "1", "2"}),
              ToolError(ToolError::ChecksumMismatch{"a", "1", "3"}));
}
