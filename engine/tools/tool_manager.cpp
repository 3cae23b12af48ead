/*
 * Locates each tool's usable copy, builds the paths a yt-dlp run needs, and reads, writes and
 * prunes what the state file records. Every status question loads the state file again. For each
 * source it checks the recorded version folder first and then, for ffmpeg only, the system
 * folders. GetPaths and PruneOldVersions build on those reads; Save writes the whole file, and
 * RecordCheck holds stateLock_ around its load, change and save.
 */
#include "tools/tool_manager.h"

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include "core/data_layout.h"
#include "core/engine_json.h"
#include "core/files.h"
#include "core/sign_in.h"
#include "tools/http_fetcher.h"

namespace Vantrel {

namespace {

QString Join(const QString& folder, const QString& name) {
    return QDir(folder).filePath(name);
}

// A recorded version names one folder under the tool's own; anything that
// would lead elsewhere is not a version this program wrote.
bool IsFolderName(const QString& name) {
    // Rejects names such as "", "..", "a/b" or one holding a NUL, so an entry in the state file
    // cannot make Join reach outside the tool's folder.
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains(QChar(0));
}

// Throws std::filesystem::filesystem_error, which derives from std::system_error, so callers that
// catch std::system_error, as RecordCheck does, catch it too.
[[noreturn]] void Fail(const char* what, const QString& path, int code) {
    throw std::filesystem::filesystem_error(what,
                                            std::filesystem::path(QFile::encodeName(path).toStdString()),
                                            std::error_code(code, std::generic_category()));
}

}  // namespace

std::optional<QString> ToolManager::State::VersionOf(const QString& id) const {
    for (const auto& [tool, version] : Versions)
        if (tool == id) return version;
    return std::nullopt;
}

// Setting the same id twice, say "deno" to "1.0" and then "1.1", leaves one entry holding "1.1" at
// its first position.
void ToolManager::State::SetVersion(const QString& id, const QString& version) {
    for (auto& entry : Versions)
        if (entry.first == id) {
            entry.second = version;
            return;
        }
    Versions.append({id, version});
}

const QStringList& ToolManager::DefaultSystemDirectories() {
    static const QStringList folders{"/usr/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin"};
    return folders;
}

// An empty systemDirectories list is kept as given, so no system folder is searched; only an
// absent one falls back to the defaults.
ToolManager::ToolManager(std::optional<QString> root, std::optional<QStringList> systemDirectories)
    : ToolManager(DataLayout::Root(root), std::make_shared<HttpFetcher>(),
                  ToolCatalogue::Fixed().Sources(), systemDirectories.value_or(DefaultSystemDirectories()),
                  [] { return QDateTime::currentDateTime(); }) {}

ToolManager::ToolManager(QString root, std::shared_ptr<IFetcher> fetcher, QList<ToolSource> sources,
                         QStringList systemDirectories, Clock clock)
    : root_(std::move(root)),
      fetcher_(std::move(fetcher)),
      sources_(std::move(sources)),
      systemDirectories_(std::move(systemDirectories)),
      clock_(std::move(clock)) {}

QString ToolManager::StateFile() const {
    return DataLayout::ToolState(root_);
}

QString ToolManager::ToolDir(const ToolSource& source) const {
    return Join(DataLayout::Tools(root_), source.Id);
}

// Every listed executable, which may be a relative path, must be a regular file in the folder; a
// source that lists no executables passes.
bool ToolManager::HasExecutables(const ToolSource& source, const QString& folder) {
    for (const QString& executable : source.Executables)
        if (!QFileInfo(Join(folder, executable)).isFile()) return false;
    return true;
}

// A fetched copy wins over a system one. A recorded version that is not a plain folder name, or
// whose folder lacks an executable, counts as not recorded: version "1.2" is used only when the
// tool's "1.2" subfolder holds all of its executables.
ToolManager::ToolStatus ToolManager::StatusOf(const ToolSource& source, const State& state) const {
    if (const auto version = state.VersionOf(source.Id); version && IsFolderName(*version)) {
        const QString folder = Join(ToolDir(source), *version);
        if (HasExecutables(source, folder)) return {source.Id, Origin::Fetched{*version}, folder};
    }
    // Only ffmpeg is ever taken from the system, and only as a second choice.
    if (source.Id == ToolSource::Ffmpeg().Id)
        for (const QString& folder : systemDirectories_)
            if (HasExecutables(source, folder)) return {source.Id, Origin::System{}, folder};
    return {source.Id, Origin::Missing{}, std::nullopt};
}

QList<ToolManager::ToolStatus> ToolManager::Status() const {
    const State state = LoadState();
    QList<ToolStatus> statuses;
    for (const ToolSource& source : sources_) statuses.append(StatusOf(source, state));
    return statuses;
}

// The first listed executable is the one run; an unknown id or an empty list gives an empty
// string.
QString ToolManager::Executable(const QString& id) const {
    for (const ToolSource& source : sources_)
        if (source.Id == id) return source.Executables.value(0);
    return {};
}

// Reads the state once, through Status. PoTokens stays unset without a po-token folder, and
// SignInCookies is set only while the cookie file exists and the disabled marker does not.
std::optional<ToolManager::Paths> ToolManager::GetPaths() const {
    QHash<QString, QString> folders;
    for (const ToolStatus& status : Status())
        if (status.Directory) folders.insert(status.Id, *status.Directory);
    const QString ytDlp = ToolSource::YtDlp().Id;
    const QString ffmpeg = ToolSource::Ffmpeg().Id;
    const QString deno = ToolSource::Deno().Id;
    if (!folders.contains(ytDlp) || !folders.contains(ffmpeg) || !folders.contains(deno)) return std::nullopt;

    Paths paths;
    paths.YtDlp = Join(folders.value(ytDlp), Executable(ytDlp));
    paths.FfmpegDirectory = folders.value(ffmpeg);
    paths.Deno = Join(folders.value(deno), Executable(deno));
    if (const auto tokens = folders.constFind(ToolSource::PoTokens().Id); tokens != folders.cend())
        paths.PoTokens = PoTokenHelper::In(*tokens, root_);
    const QString cookies = SignIn::CookiesFile(root_);
    if (QFileInfo::exists(cookies) && !QFileInfo::exists(SignIn::DisabledMarker(root_)))
        paths.SignInCookies = cookies;
    return paths;
}

ToolManager::State ToolManager::LoadState() const {
    QFile file(StateFile());
    // Each failure returns an empty State: no recorded versions and no last check, so the next
    // set-up is not throttled and checks every tool.
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return {};
    try {
        const EngineJson::Json document = EngineJson::Parse(bytes);
        State state;
        if (document.is_null()) return state;
        const EngineJson::ObjectReader reader(document);
        if (const EngineJson::Json* versions = reader.Find("versions"); versions && !versions->is_null()) {
            // A versions value that is not an object discards the whole file, lastUpdateCheck
            // included; any JsonError while parsing or reading does the same.
            if (!versions->is_object()) return {};
            for (const auto& [id, version] : versions->items()) {
                // A version that is null was never recorded.
                if (version.is_null()) continue;
                state.SetVersion(QString::fromStdString(id), EngineJson::Read<QString>(version));
            }
        }
        reader.Read("lastUpdateCheck", state.LastUpdateCheck);
        return state;
    } catch (const EngineJson::JsonError&) {
        return {};
    }
}

void ToolManager::Save(const State& state) const {
    const QString path = StateFile();
    EngineJson::Json versions = EngineJson::Json::object();
    for (const auto& [id, version] : state.Versions) versions[id.toStdString()] = EngineJson::ToJson(version);
    EngineJson::Json document = EngineJson::Json::object();
    document["versions"] = versions;
    document["lastUpdateCheck"] = EngineJson::ToJson(state.LastUpdateCheck);

    if (const int code = Files::ReplaceFile(path, EngineJson::Serialize(document)); code != 0)
        Fail("cannot write the tool state", path, code);
}

void ToolManager::RecordCheck() {
    // The lock keeps a concurrent RecordVersion from saving between this load and this save, which
    // would lose one of the two changes.
    const std::lock_guard<std::mutex> guard(stateLock_);
    State state = LoadState();
    state.LastUpdateCheck = clock_();
    try {
        Save(state);
    } catch (const std::system_error&) {
        // Unrecorded, the next launch simply checks again.
    }
}

// A tool without a recorded version, or without a folder, is skipped, so an empty or unreadable
// state file deletes nothing. Hidden folders count as versions too.
void ToolManager::PruneOldVersions() const {
    const State state = LoadState();
    for (const ToolSource& source : sources_) {
        const auto version = state.VersionOf(source.Id);
        const QString folder = ToolDir(source);
        if (!version || !QFileInfo(folder).isDir()) continue;
        const QStringList entries = QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : entries)
            if (name != *version) Files::TryDeleteDirectory(Join(folder, name));
    }
}

}  // namespace Vantrel
