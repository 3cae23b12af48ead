/*
 * Drives `HttpFetcher` against a local HTTPS test server whose routes are described in JSON
 * (status, headers, body size, delays, stalls, early closes). Each fetcher gets a watchdog time
 * and, here, the server's certificate authorities. The tests check three things. Each failure must
 * come out as a specific ToolError: Network (with an Offline flag), Server (status and requested
 * URL), Disk, or UnexpectedRelease. A download must replace its target only on success, with no
 * temporary file left behind. Progress reports and cancellation through a std::stop_token must
 * behave as documented.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "core/cancellation.h"
#include "support/local_https_server.h"
#include "support/test_support.h"
#include "support/tool_error_printer.h"
#include "tools/http_fetcher.h"
#include "tools/tool_error.h"

using namespace Vantrel;
using namespace Vantrel::Testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Short enough to test stalls quickly, long enough for a loaded machine; the
// other tests use a watchdog they never meet.
constexpr auto Watchdog = 1s;
// Long enough that only the stall tests, which use the short watchdog, ever hit a timeout.
constexpr auto Patient = 20s;

// Each test gets its own download folder, and two fetchers trusting the shared server: one patient
// and one quick to give up.
class HttpFetcherTest : public SharedHttpsServerTest {
protected:
    // Runs the operation and returns the ToolError it failed with.
    static ToolError FailureOf(const std::function<void()>& operation) {
        // Throws away the result and catches only ToolException, so any other exception still
        // fails the test.
        return Testing::FailureOf<ToolException>(operation);
    }

    // Defaults to "file.bin", the name the leftover checks expect to find.
    QString Target(const QString& name = "file.bin") const { return dir_.filePath(name); }
    // Nothing but the expected files in the download folder.
    QStringList Leftovers() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden); }

    // No stop token is passed ({}), so these downloads cannot be cancelled. A null progress list
    // means reports are dropped.
    static void Download(HttpFetcher& fetcher, const QUrl& url, const QString& path,
                         QList<double>* progress = nullptr) {
        auto report = [progress](double p) {
            if (progress) progress->append(p);
        };
        Await(fetcher.DownloadAsync(url, path, report, {}));
    }
    void Download(const QUrl& url, const QString& path, QList<double>* progress = nullptr) {
        Download(fetcher_, url, path, progress);
    }

    // Both fetchers trust the server's authorities; only their watchdog differs.
    HttpFetcher fetcher_{Patient, server_->Authorities()};
    HttpFetcher quick_{Watchdog, server_->Authorities()};
    QTemporaryDir dir_;
};

// A redirect that sets a cookie, then a second request to the page, would expose any cookie jar or
// default header.
TEST_F(HttpFetcherTest, SendsOnlyItsUserAgentAndNeverACookie) {
    server_->Route("/set", {{"status", 302},
                            {"headers", {{"Location", "/echo"}, {"Set-Cookie", "session=abc; Path=/"}}}});
    server_->Route("/echo", {{"body", "hello"}, {"headers", {{"Set-Cookie", "other=1; Path=/"}}}});

    EXPECT_EQ(Await(fetcher_.DataAsync(server_->Url("/set"), {})), "hello");
    EXPECT_EQ(Await(fetcher_.DataAsync(server_->Url("/echo"), {})), "hello");

    // Qt may send a request again when a kept-alive connection was closed
    // under it, so count at least the three.
    const auto requests = server_->Requests();
    // At least three requests: the redirect, its target, and the direct call.
    ASSERT_GE(requests.size(), 3);
    for (const json& request : requests) {
        const json& headers = request["headers"];
        // The user agent is the fixed text built from the version macro and the platform.
        EXPECT_EQ(headers.value("User-Agent", ""), "Tarvio/" TARVIO_VERSION " (Linux)");
        EXPECT_FALSE(headers.contains("Cookie")) << request.dump();
        // A missing Accept-Encoding defaults to "identity", so either no header or an explicit
        // identity passes, while any compression offer fails.
        const std::string encoding = headers.value("Accept-Encoding", "identity");
        EXPECT_EQ(encoding, "identity") << request.dump();
    }
}

// A fetcher without the test authorities must reject the server's certificate. That failure counts
// as a Network error, not as being offline.
TEST_F(HttpFetcherTest, TrustsTheTestAuthorityOnlyWhenHandedIt) {
    server_->Route("/echo", {{"body", "hello"}});
    HttpFetcher plain(Patient);
    const ToolError error = FailureOf([&] { Await(plain.DataAsync(server_->Url("/echo"), {})); });
    ASSERT_TRUE(error.Is<ToolError::Network>()) << error.Message().toStdString();
    EXPECT_FALSE(error.As<ToolError::Network>()->Offline);
    EXPECT_EQ(Await(fetcher_.DataAsync(server_->Url("/echo"), {})), "hello");
}

TEST_F(HttpFetcherTest, RedirectTargetResolvesTheLocation) {
    // The expected URL carries the server's port in place of {port} and the host "vm", so the
    // probe returns the Location exactly as resolved.
    server_->Route("/absolute", {{"status", 302}, {"headers", {{"Location", "https://vm:{port}/a/b?c=1"}}}});
    server_->Route("/relative",
                   {{"status", 301}, {"headers", {{"Location", "/owner/repo/releases/tag/v1"}}}});
    // Never followed: the target need not exist.
    EXPECT_EQ(Await(fetcher_.RedirectTargetAsync(server_->Url("/absolute"), {})),
              server_->Url("/a/b?c=1", "vm"));
    // A relative Location is resolved against the probed address.
    EXPECT_EQ(Await(fetcher_.RedirectTargetAsync(server_->Url("/relative"), {})),
              server_->Url("/owner/repo/releases/tag/v1"));
    // Only the probed paths ever reach the server, showing the probe stops at the first answer.
    for (const json& request : server_->Requests())
        EXPECT_TRUE(request["path"] == "/absolute" || request["path"] == "/relative") << request.dump();
}

// A probe that is not redirected is a bad release page, while a 302 without a Location is reported
// as a server error like any other status.
TEST_F(HttpFetcherTest, RedirectProbeFailures) {
    server_->Route("/ok", {{"body", "a page"}});
    server_->Route("/nowhere", {{"status", 302}});
    server_->Route("/gone", {{"status", 404}});
    const struct {
        QString path;
        ToolError expected;
    } cases[] = {
        {"/ok",
         ToolError::UnexpectedRelease{server_->Url("/ok").toString() + " did not redirect to a release"}},
        {"/nowhere", ToolError::Server{302, server_->Url("/nowhere").toString()}},
        {"/gone", ToolError::Server{404, server_->Url("/gone").toString()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailureOf([&] { Await(fetcher_.RedirectTargetAsync(server_->Url(c.path), {})); }),
                  c.expected)
            << c.path.toStdString();
    }
}

// The chain mixes an absolute 302 and a relative 307. When a redirect lands on a missing page, the
// error names the URL first asked for, not /missing.
TEST_F(HttpFetcherTest, DataFollowsRedirectsAndChecksTheStatusOfTheRequestedAddress) {
    server_->Route("/start", {{"status", 302}, {"headers", {{"Location", "https://vm:{port}/next"}}}});
    server_->Route("/next", {{"status", 307}, {"headers", {{"Location", "/final"}}}});
    server_->Route("/final", {{"body", "the end"}});
    server_->Route("/to-missing", {{"status", 302}, {"headers", {{"Location", "/missing"}}}});
    EXPECT_EQ(Await(fetcher_.DataAsync(server_->Url("/start"), {})), "the end");
    EXPECT_EQ(FailureOf([&] { Await(fetcher_.DataAsync(server_->Url("/to-missing"), {})); }),
              ToolError(ToolError::Server{404, server_->Url("/to-missing").toString()}));
}

// The server holds each of these for a minute. Whether it stalls before the headers, after a
// redirect to the host "vm", or mid-body, the error must be a timeout naming localhost, the host
// first requested.
TEST_F(HttpFetcherTest, AStalledStepTimesOutNamingTheRequestedHost) {
    server_->Route("/stall", {{"delay_headers", 60}, {"body", "late"}});
    server_->Route("/elsewhere", {{"status", 302}, {"headers", {{"Location", "https://vm:{port}/stall"}}}});
    server_->Route("/stall-body", {{"body_size", 200000}, {"stall_after", 100000}, {"stall_for", 60}});
    // Offline is false here: the host answered, it just stopped.
    const ToolError timedOut = ToolError::Network{false, "localhost timed out"};
    const QString target = WriteFile(Target(), "old content");

    const struct {
        const char* name;
        std::function<void()> operation;
    } cases[] = {
        {"redirect probe", [&] { Await(quick_.RedirectTargetAsync(server_->Url("/stall"), {})); }},
        {"data", [&] { Await(quick_.DataAsync(server_->Url("/stall"), {})); }},
        {"download", [&] { Download(quick_, server_->Url("/stall"), target); }},
        {"data after a redirect to another host",
         [&] { Await(quick_.DataAsync(server_->Url("/elsewhere"), {})); }},
        {"download after a redirect to another host",
         [&] { Download(quick_, server_->Url("/elsewhere"), target); }},
        {"download stalling mid-body", [&] { Download(quick_, server_->Url("/stall-body"), target); }},
    };
    for (const auto& c : cases) {
        // A hang guard: only the watchdog ends these before the server's minute.
        QElapsedTimer clock;
        clock.start();
        // The download cases must also leave the old target intact and no partial file behind.
        EXPECT_EQ(FailureOf(c.operation), timedOut) << c.name;
        EXPECT_LT(clock.elapsed(), 30000) << c.name;
        EXPECT_EQ(ReadFile(target), "old content") << c.name;
        EXPECT_EQ(Leftovers(), QStringList{"file.bin"}) << c.name;
    }
}

// Reads that keep arriving reset the watchdog, so a download longer than the watchdog still
// succeeds.
TEST_F(HttpFetcherTest, ASlowBodyThatNeverStallsLongSucceeds) {
    // 31 pieces 150 ms apart: three times the watchdog in all, a tenth of it
    // between reads, so that a loaded machine never makes a gap look like a stall.
    constexpr auto watchdog = 1500ms;
    HttpFetcher watchful(watchdog, server_->Authorities());
    // 31 chunks leave 30 gaps of 150 ms, 4.5 s in all, which is three times the 1500 ms watchdog.
    server_->Route("/slow", {{"body_size", 160000}, {"chunks", 31}, {"gap", 0.15}});
    QList<double> progress;
    QElapsedTimer clock;
    clock.start();
    Download(watchful, server_->Url("/slow"), Target(), &progress);
    // The server's own pauses make it at least this long.
    EXPECT_GE(clock.elapsed(), 3 * watchdog.count());

    const QByteArray body = ReadFile(Target());
    ASSERT_EQ(body.size(), 160000);
    EXPECT_EQ(body.at(251), 0);
    EXPECT_EQ(Leftovers(), QStringList{"file.bin"});
    // Progress must rise, start above zero, and end at exactly 1.
    ASSERT_GE(progress.size(), 3);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.first(), 0);
    EXPECT_EQ(progress.last(), 1);
}

// With no Content-Length there is nothing to measure a fraction against, so the only report is the
// final 1.0; an empty body still replaces the target with an empty file.
TEST_F(HttpFetcherTest, DownloadReplacesTheTargetAndReportsProgressOnceWithoutALength) {
    server_->Route("/unsized", {{"body", "unsized body"}, {"length", false}});
    server_->Route("/empty", {{"body", ""}});
    const QString target = WriteFile(Target(), "old content");

    QList<double> progress;
    Download(server_->Url("/unsized"), target, &progress);
    EXPECT_EQ(ReadFile(target), "unsized body");
    EXPECT_EQ(progress, QList<double>{1.0});

    progress.clear();
    Download(server_->Url("/empty"), target, &progress);
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_EQ(progress, QList<double>{1.0});
    EXPECT_EQ(Leftovers(), QStringList{"file.bin"});
}

// /missing has no route, so the server answers 404.
TEST_F(HttpFetcherTest, AFailedStatusTouchesNothingOnDisk) {
    // Without a file at the target, and with one.
    const QUrl missing = server_->Url("/missing");
    EXPECT_EQ(FailureOf([&] { Download(missing, Target()); }),
              ToolError(ToolError::Server{404, missing.toString()}));
    EXPECT_TRUE(Leftovers().isEmpty());

    WriteFile(Target(), "old content");
    EXPECT_EQ(FailureOf([&] { Download(missing, Target()); }),
              ToolError(ToolError::Server{404, missing.toString()}));
    EXPECT_EQ(ReadFile(Target()), "old content");
    EXPECT_EQ(Leftovers(), QStringList{"file.bin"});
}

// Failures while writing or finishing the file, and a connection closed halfway through the body,
// are all reported as Disk errors.
TEST_F(HttpFetcherTest, DiskAndBrokenBodyFailuresAreDisk) {
    server_->Route("/file", {{"body", "content"}});
    // The server closes after 50000 of 100000 bytes, so the body arrives short.
    server_->Route("/broken", {{"body_size", 100000}, {"close_after", 50000}});

    const ToolError noFolder =
        FailureOf([&] { Download(server_->Url("/file"), dir_.filePath("none/file.bin")); });
    ASSERT_TRUE(noFolder.Is<ToolError::Disk>()) << noFolder.Message().toStdString();
    EXPECT_FALSE(noFolder.As<ToolError::Disk>()->Detail.isEmpty());

    WriteFile(Target(), "old content");
    const ToolError broken = FailureOf([&] { Download(server_->Url("/broken"), Target()); });
    EXPECT_TRUE(broken.Is<ToolError::Disk>()) << broken.Message().toStdString();
    EXPECT_EQ(ReadFile(Target()), "old content");
    EXPECT_EQ(Leftovers(), QStringList{"file.bin"});

    // A folder standing at the target: the final move fails.
    QDir(dir_.path()).mkdir("taken");
    // QDir::Files does not list the folder, so "file.bin" stays the only entry.
    const ToolError taken = FailureOf([&] { Download(server_->Url("/file"), dir_.filePath("taken")); });
    EXPECT_TRUE(taken.Is<ToolError::Disk>()) << taken.Message().toStdString();
    EXPECT_EQ(Leftovers(), QStringList{"file.bin"});
}

TEST_F(HttpFetcherTest, AnUnresolvableHostIsOffline) {
    // Three requests in a row to the same host: a failed lookup must not
    // leave a connection behind that keeps the next one waiting.
    HttpFetcher patient(Patient);
    // A reserved .invalid name never resolves, so each call must fail at lookup and be flagged
    // Offline with a detail message.
    const QUrl url("https://tarvio-test.invalid/file");
    const std::function<void()> operations[] = {
        [&] { Await(patient.RedirectTargetAsync(url, {})); },
        [&] { Await(patient.DataAsync(url, {})); },
        [&] { Await(patient.DownloadAsync(url, Target(), [](double) {}, {})); },
    };
    // The patient fetcher would wait 20 s on a leftover connection; repeating the host across all
    // three calls catches that.
    for (const auto& operation : operations) {
        const ToolError error = FailureOf(operation);
        ASSERT_TRUE(error.Is<ToolError::Network>()) << error.Message().toStdString();
        const auto& network = *error.As<ToolError::Network>();
        EXPECT_TRUE(network.Offline) << network.Detail.toStdString();
        EXPECT_FALSE(network.Detail.isEmpty());
    }
    EXPECT_TRUE(Leftovers().isEmpty());
}

// Stopping from inside the third progress report must raise OperationCanceled with no further
// reports, keep the old target, and remove the partial file.
TEST_F(HttpFetcherTest, CancellingMidDownloadIsCancellationAndLeavesNoTemporaryFile) {
    server_->Route("/slow", {{"body_size", 100000}, {"chunks", 20}, {"gap", 0.1}});
    const QString target = WriteFile(Target(), "old content");
    std::stop_source source;
    QList<double> progress;
    auto report = [&](double p) {
        progress.append(p);
        if (progress.size() == 3) source.request_stop();
    };
    EXPECT_THROW(Await(fetcher_.DownloadAsync(server_->Url("/slow"), target, report, source.get_token())),
                 OperationCanceled);
    EXPECT_EQ(progress.size(), 3);
    EXPECT_EQ(ReadFile(target), "old content");
    EXPECT_EQ(Leftovers(), QStringList{"file.bin"});

    // Cancelled from another turn of the loop, while waiting for the answer.
    server_->Route("/stall", {{"delay_headers", 60}});
    std::stop_source later;
    // The timer fires from the event loop while Await is waiting for headers, so cancellation must
    // also work when nothing is being received.
    QTimer::singleShot(100ms, [&] { later.request_stop(); });
    EXPECT_THROW(Await(fetcher_.DataAsync(server_->Url("/stall"), later.get_token())), OperationCanceled);
}

}  // namespace
