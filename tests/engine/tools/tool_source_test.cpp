/*
 * Tests of ToolCatalogue and ToolSource: reading the latest tag from the web host's latest-release
 * redirect, reading asset digests from the API host's release record, building each tool's
 * ToolRelease, refusing tags outside each tool's pattern and matching each tool's version output.
 * One shared HTTPS server answers as two hosts, "localhost" for the web side and "vm" for the API.
 * Each case sets a route, then calls the catalogue through Await and compares the result or the
 * thrown ToolError. Loops reuse one path, so each Route call is expected to replace the previous
 * answer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/local_https_server.h"
#include "support/test_support.h"
#include "support/tool_error_printer.h"
#include "tools/http_fetcher.h"
#include "tools/tool_source.h"

using namespace Vantrel;
using namespace Vantrel::Testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Two different 64-digit hex digests, so a lookup that picks the wrong asset or swaps two assets
// shows in the result.
const QString Digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const QString OtherDigest = QString(64, 'e');
const QString PoTokensRepository = "Brainicism/bgutil-ytdlp-pot-provider";
const QString Plugin = "bgutil-ytdlp-pot-provider.zip";

class ToolSourceTest : public SharedHttpsServerTest {
protected:
    // The web site on "localhost", the API on "vm": two hosts, one server.
    static ToolHosts Hosts() {
        // The last two fields name the ffmpeg and provider repositories that the catalogue builds
        // its requests from.
        return {server_->Authority("localhost"), server_->Authority("vm"),
                "shaka-project/static-ffmpeg-binaries", PoTokensRepository};
    }

    // The latest-release page of a repository redirects to `location`.
    static void LatestRedirectsTo(const QString& repository, const QString& location) {
        // Answers 302 with only a Location header, which is all the latest-tag lookup reads.
        server_->Route("/" + repository + "/releases/latest",
                       {{"status", 302}, {"headers", {{"Location", location.toStdString()}}}});
    }
    static QString WebPage(const QString& path) { return server_->Url(path).toString(); }

    // The release record of one tag.
    static void RecordIs(const QString& repository, const QString& escapedTag, const std::string& body) {
        // escapedTag is the path segment as the catalogue must request it, i.e. already
        // percent-encoded.
        server_->Route("/repos/" + repository + "/releases/tags/" + escapedTag, {{"body", body}});
    }
    static std::string RecordWith(const json& assets) {
        // tag_name is always "x", which shows the digest lookup goes by asset name alone and
        // ignores the record's tag.
        return json{{"tag_name", "x"}, {"assets", assets}}.dump();
    }

    static ToolError FailureOf(const std::function<void()>& operation) {
        return Testing::FailureOf<ToolException>(operation);
    }

    // Both helpers go through the fixture's catalogue with no stop token, so failures surface as
    // ToolException.
    QString LatestTag(const QString& repository) {
        return Await(catalogue_.GitHubLatestTag(repository, fetcher_, {}));
    }
    QString AssetDigest(const QString& tag, const QString& asset) {
        return Await(catalogue_.GitHubAssetDigest(PoTokensRepository, tag, asset, fetcher_, {}));
    }

    HttpFetcher fetcher_{20s, server_->Authorities()};
    ToolCatalogue catalogue_{Hosts(), false};
};

// Locations may be absolute or relative, and the host is matched regardless of case; escapes in
// the tag are decoded, e.g. "n8%2E1%2E2-1" gives "n8.1.2-1", an escaped slash stays inside the tag
// ("a%20b%2Fc" gives "a b/c"), and a trailing slash is kept.
TEST_F(ToolSourceTest, LatestTagIsTheLastSegmentOfTheReleaseTagPage) {
    const struct {
        const char* location;
        const char* tag;
    } cases[] = {
        {"https://localhost:{port}/yt-dlp/yt-dlp/releases/tag/2025.01.15", "2025.01.15"},
        {"/yt-dlp/yt-dlp/releases/tag/2025.02.01", "2025.02.01"},
        {"https://LOCALHOST:{port}/yt-dlp/yt-dlp/releases/tag/2025.03.01", "2025.03.01"},
        {"https://localhost:{port}/yt-dlp/yt-dlp/releases/tag/n8%2E1%2E2-1", "n8.1.2-1"},
        {"https://localhost:{port}/yt-dlp/yt-dlp/releases/tag/a%20b%2Fc", "a b/c"},
        {"https://localhost:{port}/yt-dlp/yt-dlp/releases/tag/2025.01.15/", "2025.01.15/"},
    };
    for (const auto& c : cases) {
        LatestRedirectsTo("yt-dlp/yt-dlp", c.location);
        EXPECT_EQ(LatestTag("yt-dlp/yt-dlp"), c.tag) << c.location;
    }
}

// Refused targets: another host, a path without a tag, a repository whose case differs (the path
// comparison, unlike the host one, is case-sensitive) and another owner; relative locations are
// reported resolved against the web host.
TEST_F(ToolSourceTest, LatestTagRefusesAnyOtherTarget) {
    const struct {
        QString location;
        QString resolved;
    } cases[] = {
        {"https://vm:{port}/login?return_to=x", server_->Url("/login?return_to=x", "vm").toString()},
        {"/yt-dlp/yt-dlp/releases", WebPage("/yt-dlp/yt-dlp/releases")},
        {"/YT-DLP/yt-dlp/releases/tag/2025.01.15", WebPage("/YT-DLP/yt-dlp/releases/tag/2025.01.15")},
        {"/other/yt-dlp/releases/tag/2025.01.15", WebPage("/other/yt-dlp/releases/tag/2025.01.15")},
    };
    for (const auto& c : cases) {
        LatestRedirectsTo("yt-dlp/yt-dlp", c.location);
        EXPECT_EQ(FailureOf([&] { LatestTag("yt-dlp/yt-dlp"); }),
                  ToolError(ToolError::UnexpectedRelease{"latest release of yt-dlp/yt-dlp resolved to " +
                                                         c.resolved}))
            << c.location.toStdString();
    }
    // A page that does not redirect at all.
    server_->Route("/yt-dlp/yt-dlp/releases/latest", {{"body", "<html>"}});
    EXPECT_EQ(FailureOf([&] { LatestTag("yt-dlp/yt-dlp"); }),
              ToolError(ToolError::UnexpectedRelease{WebPage("/yt-dlp/yt-dlp/releases/latest") +
                                                     " did not redirect to a release"}));
}

// Answers every latest-release request with one fixed target, so that a
// target on the standard port can be tried without a server there.
class FixedRedirect : public IFetcher {
public:
    // The redirect answer to give; DataAsync returns an empty body and DownloadAsync writes
    // nothing.
    QUrl Target;
    QCoro::Task<QUrl> RedirectTargetAsync(QUrl, std::stop_token) override { co_return Target; }
    QCoro::Task<QByteArray> DataAsync(QUrl, std::stop_token) override { co_return QByteArray(); }
    QCoro::Task<> DownloadAsync(QUrl, QString, std::function<void(double)>, std::stop_token) override {
        co_return;
    }
};

// An omitted port counts as 443 on both the configured host and the target, so they match when
// either side writes it out; 8443 on only one side is refused.
TEST(ToolSource, LatestTagComparesTheEffectivePort) {
    const struct {
        QString host;
        QString target;
        bool accepted;
    } cases[] = {
        {"github.com", "https://github.com:443/yt-dlp/yt-dlp/releases/tag/2025.01.15", true},
        {"github.com", "https://github.com/yt-dlp/yt-dlp/releases/tag/2025.01.15", true},
        {"github.com:443", "https://github.com/yt-dlp/yt-dlp/releases/tag/2025.01.15", true},
        {"github.com", "https://github.com:8443/yt-dlp/yt-dlp/releases/tag/2025.01.15", false},
        {"github.com:8443", "https://github.com/yt-dlp/yt-dlp/releases/tag/2025.01.15", false},
    };
    for (const auto& c : cases) {
        const ToolCatalogue catalogue({c.host, "api.github.com", "f/f", PoTokensRepository}, false);
        FixedRedirect fetcher;
        fetcher.Target = QUrl(c.target);
        // The catalogue takes the fetcher by reference here, so the local FixedRedirect serves
        // each case without any server.
        const auto latest = [&] { return Await(catalogue.GitHubLatestTag("yt-dlp/yt-dlp", fetcher, {})); };
        if (c.accepted)
            EXPECT_EQ(latest(), "2025.01.15") << c.host.toStdString() << " " << c.target.toStdString();
        else
            EXPECT_EQ(Testing::FailureOf<ToolException>(latest),
                      ToolError(ToolError::UnexpectedRelease{"latest release of yt-dlp/yt-dlp resolved to " +
                                                             c.target}))
                << c.host.toStdString() << " " << c.target.toStdString();
    }
}

// Upper-case hex comes back lower-case; other assets and entries with a null name are skipped; an
// entry whose digest is null is passed over for a later entry with the same name.
TEST_F(ToolSourceTest, AssetDigestReadsTheReleaseRecord) {
    const struct {
        const char* name;
        json assets;
    } cases[] = {
        {"upper case", json::array({{{"name", Plugin.toStdString()},
                                     {"digest", "sha256:" + Digest.toUpper().toStdString()}}})},
        {"another asset first",
         json::array(
             {{{"name", "other.zip"}, {"digest", "sha256:" + OtherDigest.toStdString()}},
              {{"name", nullptr}},
              {{"name", Plugin.toStdString()}, {"size", 5}, {"digest", "sha256:" + Digest.toStdString()}}})},
        {"a first match without a digest",
         json::array({{{"name", Plugin.toStdString()}, {"digest", nullptr}},
                      {{"name", Plugin.toStdString()}, {"digest", "sha256:" + Digest.toStdString()}}})},
    };
    for (const auto& c : cases) {
        RecordIs(PoTokensRepository, "1.2.3", RecordWith(c.assets));
        EXPECT_EQ(AssetDigest("1.2.3", Plugin), Digest) << c.name;
    }
    // The record is asked for with only the user agent, the tag escaped.
    server_->ClearRequests();
    RecordIs(PoTokensRepository, "v1%2F2%20%2B",
             RecordWith(json::array({{{"name", "a"}, {"digest", "sha256:" + Digest.toStdString()}}})));
    // The tag "v1/2 +" must reach the server as v1%2F2%20%2B, escaping the slash, the space and
    // the plus.
    EXPECT_EQ(AssetDigest("v1/2 +", "a"), Digest);
    const auto requests = server_->Requests();
    // Exactly one request: the record is fetched once, with no retry and no second lookup.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0]["path"], "/repos/Brainicism/bgutil-ytdlp-pot-provider/releases/tags/v1%2F2%20%2B");
    const json& headers = requests[0]["headers"];
    EXPECT_FALSE(headers.contains("Authorization"));
    EXPECT_FALSE(headers.contains("X-GitHub-Api-Version"));
    EXPECT_FALSE(headers.contains("Accept")) << headers.dump();
}

TEST_F(ToolSourceTest, AssetDigestFailsOnARecordWithoutAUsableDigest) {
    const std::string plugin = Plugin.toStdString();
    // Seventy nested arrays, used below to make the body refused as a whole even though its assets
    // key is valid.
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"no digest", RecordWith(json::array({{{"name", plugin}, {"size", 1}}}))},
        {"another algorithm",
         RecordWith(json::array({{{"name", plugin}, {"digest", "sha512:" + Digest.toStdString()}}}))},
        {"a short digest", RecordWith(json::array({{{"name", plugin}, {"digest", "sha256:abc"}}}))},
        {"no such asset",
         RecordWith(json::array({{{"name", "other.zip"}, {"digest", "sha256:" + Digest.toStdString()}}}))},
        {"not JSON", "<html>rate limited</html>"},
        {"trailing comma", R"({"assets": [],})"},
        {"root not an object", "[]"},
        {"assets missing", R"({"name": "x"})"},
        {"assets not an array", R"({"assets": {"name": "x"}})"},
        {"an element not an object",
         RecordWith(json::array({5, {{"name", plugin}, {"digest", "sha256:" + Digest.toStdString()}}}))},
        {"an element without a name",
         RecordWith(
             json::array({{{"id", 1}}, {{"name", plugin}, {"digest", "sha256:" + Digest.toStdString()}}}))},
        {"a name that is a number",
         RecordWith(
             json::array({{{"name", 7}}, {{"name", plugin}, {"digest", "sha256:" + Digest.toStdString()}}}))},
        {"a digest that is a number",
         RecordWith(json::array({{{"name", plugin}, {"digest", 7}},
                                 {{"name", plugin}, {"digest", "sha256:" + Digest.toStdString()}}}))},
        {"too deep", R"({"assets": [], "x": )" + deep + "}"},
    };
    // Every case, from a missing or non-sha256 digest to malformed or wrongly shaped JSON, ends in
    // this one error; unlike a null name or digest, a name or digest of the wrong type, or an
    // element that is not an object, fails the record even when a valid match follows.
    const ToolError noChecksum = ToolError::UnexpectedRelease{
        "no published checksum for bgutil-ytdlp-pot-provider.zip in Brainicism/bgutil-ytdlp-pot-provider "
        "1.2.3"};
    for (const auto& c : cases) {
        RecordIs(PoTokensRepository, "1.2.3", c.body);
        EXPECT_EQ(FailureOf([&] { AssetDigest("1.2.3", Plugin); }), noChecksum) << c.name;
    }
    // A record that cannot be fetched fails as the fetch did.
    EXPECT_EQ(
        FailureOf([&] { AssetDigest("9.9.9", Plugin); }),
        ToolError(ToolError::Server{
            404, server_->Url("/repos/" + PoTokensRepository + "/releases/tags/9.9.9", "vm").toString()}));
}

TEST_F(ToolSourceTest, LatestBuildsEachReleaseFromItsTag) {
    const QString web = "https://" + server_->Authority("localhost");
    const QString api = "https://" + server_->Authority("vm");
    // Each tool's tag is read from its own redirect; the ffmpeg and provider digests then come
    // from the records set up below.
    LatestRedirectsTo("yt-dlp/yt-dlp", "/yt-dlp/yt-dlp/releases/tag/2025.01.15.1");
    LatestRedirectsTo("denoland/deno", "/denoland/deno/releases/tag/v2.1.4");
    LatestRedirectsTo("shaka-project/static-ffmpeg-binaries",
                      "/shaka-project/static-ffmpeg-binaries/releases/tag/n8.1.2-1");
    LatestRedirectsTo(PoTokensRepository, "/" + PoTokensRepository + "/releases/tag/1.2.3");
    // The ffprobe digest is given in upper case and the arm64 entries are listed too, so x64 must
    // pick its own entries and normalise the case.
    RecordIs(
        "shaka-project/static-ffmpeg-binaries", "n8.1.2-1",
        RecordWith(json::array(
            {{{"name", "ffmpeg-linux-x64"}, {"digest", "sha256:" + Digest.toStdString()}},
             {{"name", "ffprobe-linux-x64"}, {"digest", "sha256:" + OtherDigest.toUpper().toStdString()}},
             {{"name", "ffmpeg-linux-arm64"}, {"digest", "sha256:" + OtherDigest.toStdString()}},
             {{"name", "ffprobe-linux-arm64"}, {"digest", "sha256:" + Digest.toStdString()}}})));
    RecordIs(PoTokensRepository, "1.2.3",
             RecordWith(json::array(
                 {{{"name", Plugin.toStdString()}, {"digest", "sha256:" + Digest.toStdString()}}})));

    const auto latest = [&](const ToolSource& source) { return Await(source.Latest(fetcher_, {})); };
    const QString ytdlp = web + "/yt-dlp/yt-dlp/releases/download/2025.01.15.1/";
    // yt-dlp is verified through the SHA2-256SUMS file, looked up by the asset's name, and has no
    // digest or install name of its own.
    EXPECT_EQ(latest(catalogue_.YtDlp), (ToolRelease{"2025.01.15.1",
                                                     {{QUrl(ytdlp + "yt-dlp_linux.zip"),
                                                       QUrl(ytdlp + "SHA2-256SUMS"),
                                                       "yt-dlp_linux.zip",
                                                       {},
                                                       {},
                                                       false,
                                                       {}}}}));
    const QString deno = web + "/denoland/deno/releases/download/v2.1.4/";
    const QString denoAsset = "deno-x86_64-unknown-linux-gnu.zip";
    // The version drops the tag's leading 'v', while URLs keep the tag "v2.1.4"; the checksum
    // comes from a ".sha256sum" file beside the asset.
    EXPECT_EQ(
        latest(catalogue_.Deno),
        (ToolRelease{
            "2.1.4",
            {{QUrl(deno + denoAsset), QUrl(deno + denoAsset + ".sha256sum"), denoAsset, {}, {}, false, {}}}}));
    const QString ffmpeg = web + "/shaka-project/static-ffmpeg-binaries/releases/download/n8.1.2-1/";
    // ffmpeg has no checksum file: each binary takes its digest from the release record and is
    // installed as "ffmpeg" or "ffprobe".
    EXPECT_EQ(
        latest(catalogue_.Ffmpeg),
        (ToolRelease{
            "n8.1.2-1",
            {{QUrl(ffmpeg + "ffmpeg-linux-x64"), {}, "ffmpeg-linux-x64", Digest, "ffmpeg", false, {}},
             {QUrl(ffmpeg + "ffprobe-linux-x64"), {}, "ffprobe-linux-x64", OtherDigest, "ffprobe", false, {}}}}));
    const QString tokens = web + "/" + PoTokensRepository;
    // The plugin installs under plugins/ with its recorded digest; the source archive has no
    // digest, sets the flag and is checked against the API's recursive tree of the same tag.
    EXPECT_EQ(
        latest(catalogue_.PoTokens),
        (ToolRelease{"1.2.3",
                     {{QUrl(tokens + "/releases/download/1.2.3/" + Plugin),
                       {},
                       Plugin,
                       Digest,
                       "plugins/" + Plugin,
                       false,
                       {}},
                      {QUrl(tokens + "/archive/refs/tags/1.2.3.zip"),
                       {},
                       "1.2.3.zip",
                       {},
                       {},
                       true,
                       QUrl(api + "/repos/" + PoTokensRepository + "/git/trees/1.2.3?recursive=1")}}}));

    // Arm64 machines get the Arm64 builds of all three.
    const ToolCatalogue arm(Hosts(), true);
    // The Arm64 catalogue changes asset names only; the tags and pages stay the same.
    EXPECT_EQ(arm.YtDlp.Executables, QStringList{"yt-dlp_linux_aarch64"});
    EXPECT_EQ(latest(arm.YtDlp).Artifacts.at(0).Url, QUrl(ytdlp + "yt-dlp_linux_aarch64.zip"));
    EXPECT_EQ(latest(arm.Deno).Artifacts.at(0).ChecksumEntry, "deno-aarch64-unknown-linux-gnu.zip");
    const ToolRelease armFfmpeg = latest(arm.Ffmpeg);
    EXPECT_EQ(armFfmpeg.Artifacts.at(0).Url, QUrl(ffmpeg + "ffmpeg-linux-arm64"));
    // The Arm64 digests come out swapped relative to x64, which shows they are read by the arm64
    // asset names.
    EXPECT_EQ(armFfmpeg.Artifacts.at(0).Sha256, OtherDigest);
    EXPECT_EQ(armFfmpeg.Artifacts.at(1).Sha256, Digest);
}

// Patterns shown: yt-dlp needs two-digit month and day with no 'v' and no slash; deno needs 'v'
// and three parts; ffmpeg needs 'n' and a build suffix; the provider needs exactly three parts
// with no 'v'.
TEST_F(ToolSourceTest, LatestRefusesATagOutsideTheToolsPattern) {
    const struct {
        const ToolSource& source;
        QString repository;
        QString tag;
    } cases[] = {
        {catalogue_.YtDlp, "yt-dlp/yt-dlp", "2025.1.15"},
        {catalogue_.YtDlp, "yt-dlp/yt-dlp", "2025.01.15/"},
        {catalogue_.YtDlp, "yt-dlp/yt-dlp", "v2025.01.15"},
        {catalogue_.Deno, "denoland/deno", "2.1.4"},
        {catalogue_.Deno, "denoland/deno", "v2.1"},
        {catalogue_.Ffmpeg, "shaka-project/static-ffmpeg-binaries", "n8.1.2"},
        {catalogue_.Ffmpeg, "shaka-project/static-ffmpeg-binaries", "8.1-1"},
        {catalogue_.PoTokens, PoTokensRepository, "1.2.3.4"},
        {catalogue_.PoTokens, PoTokensRepository, "v1.2.3"},
    };
    for (const auto& c : cases) {
        LatestRedirectsTo(c.repository, "/" + c.repository + "/releases/tag/" + c.tag);
        // "2025.01.15/" passes the latest-tag lookup above, so it is this pattern check that
        // refuses it.
        EXPECT_EQ(FailureOf([&] { Await(c.source.Latest(fetcher_, {})); }),
                  ToolError(ToolError::UnexpectedRelease{c.source.DisplayName + " tag \"" + c.tag + "\""}))
            << c.tag.toStdString();
    }
}

TEST(ToolSource, ReportsVersionReadsEachToolsOutput) {
    const ToolCatalogue catalogue;
    const struct {
        const ToolSource& source;
        QString version;
        QString output;
        bool reports;
    } cases[] = {
        {catalogue.YtDlp, "2025.01.15", "2025.01.15\n", true},
        {catalogue.YtDlp, "2025.01.15", "  2025.01.15 \r\n", true},
        {catalogue.YtDlp, "2025.01.15", "2025.01.15.1\n", false},
        {catalogue.Ffmpeg, "n8.1.2-1", "ffmpeg version n8.1.2 Copyright (c) 2000-2025\n", true},
        {catalogue.Ffmpeg, "n8.1.2-1", "ffmpeg version n8.1.2-static https://example.org\n", true},
        {catalogue.Ffmpeg, "n8.1.2-1", "ffmpeg version n8.1.20 Copyright\n", false},
        {catalogue.Ffmpeg, "n8.1.2-1", "ffmpeg version n8.1.2.1 Copyright\n", false},
        {catalogue.Ffmpeg, "n8.1.2-1", "ffmpeg version n8.1.2", false},
        {catalogue.Deno, "2.1.4", "deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)\nv8 13.0\n", true},
        {catalogue.Deno, "2.1.4", "deno 2.1.4\r\n", true},
        {catalogue.Deno, "2.1.4", "deno 2.1.40 (stable)\n", false},
        {catalogue.Deno, "2.1.4", "deno 2.1.4", false},
        {catalogue.Deno, "2.1.4", "Deno 2.1.4 (stable)\n", false},
        {catalogue.PoTokens, "1.2.3", "1.2.3\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.source.ReportsVersion(c.output, c.version), c.reports)
            << c.source.Id.toStdString() << ": " << c.output.toStdString();
}

TEST(ToolSource, TheCatalogueHoldsTheFourToolsInOrder) {
    const ToolCatalogue catalogue;
    // The order is fixed: setup reports and progress steps follow it, with the provider last after
    // the deno it is prepared with.
    const QList<ToolSource> sources = catalogue.Sources();
    ASSERT_EQ(sources.size(), 4);
    EXPECT_EQ(sources[0].Id, "yt-dlp");
    EXPECT_EQ(sources[1].Id, "ffmpeg");
    EXPECT_EQ(sources[2].Id, "deno");
    EXPECT_EQ(sources[3].Id, "bgutil");
    for (const ToolSource& source : sources) {
        EXPECT_EQ(source.DisplayName, source.Id);
        EXPECT_EQ(source.SignedBy, std::nullopt) << "Linux builds carry no publisher signature";
        EXPECT_FALSE(source.KeepOnlyExecutables);
        // Only the provider is optional, which is why its failure in tool_setup_test leaves the
        // other tools installed.
        EXPECT_EQ(source.Optional, source.Id == "bgutil");
    }
    EXPECT_EQ(catalogue.YtDlp.Executables, QStringList{"yt-dlp_linux"});
    EXPECT_EQ(catalogue.Ffmpeg.Executables, (QStringList{"ffmpeg", "ffprobe"}));
    // For the provider, the entries checked after install are a plugin archive, a source file and
    // a package file made by preparation, not programs.
    EXPECT_EQ(catalogue.PoTokens.Executables,
              (QStringList{"plugins/bgutil-ytdlp-pot-provider.zip", "server/src/generate_once.ts",
                           "server/node_modules/bgutils-js/package.json"}));
    EXPECT_TRUE(catalogue.PoTokens.VersionArguments.isEmpty());
    // Only the token provider has a preparation step instead of a trial run.
    for (const ToolSource& source : sources) EXPECT_EQ(bool(source.Prepare), source.Id == "bgutil");

    // Operations compare by identity: copies are equal, rebuilt entries are not.
    EXPECT_EQ(sources[0], catalogue.YtDlp);
    // The same entry from two separately built catalogues compares unequal, while two calls to
    // ToolSource::YtDlp() compare equal.
    EXPECT_NE(ToolCatalogue().YtDlp, catalogue.YtDlp);
    EXPECT_EQ(ToolSource::YtDlp(), ToolSource::YtDlp());
}

}  // namespace
