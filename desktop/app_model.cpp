/*
 * Builds the download engine from the parts it is given, or from defaults, and ties it to the
 * window. The constructor wraps the lookup, the job and the playlist lister in callbacks for the
 * download queue. LaunchAsync then removes leftovers (unless the folder lock failed) and either
 * runs the first set-up or a silent tool check. Links from the clipboard, a drop or TRV_ADD pass
 * through Take, which checks, normalises and length-limits them before the queue adds them;
 * rejections show as InputProblem. Requests to open files, folders and pages go to the desktop,
 * and a ShellFailure callback reports what no program took. Async work keeps its own shared copy
 * of the tool manager, checks a QPointer before touching the model, and is cancelled through stop_
 * when the model goes.
 */
#include "app_model.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QSaveFile>
#include <QSet>

#include "app_settings.h"
#include "dropped_links.h"
#include "core/data_layout.h"
#include "core/files.h"
#include "core/sign_in.h"
#include "download/download_history.h"
#include "download/download_job.h"
#include "download/download_queue.h"
#include "download/media_lookup.h"
#include "platform/known_folders.h"
#include "tools/tool_error.h"
#include "tools/tool_manager.h"

namespace Tarvio {

namespace {

// Texts for InputProblem: kNoLink is chosen only when the trimmed text is empty, and the drop
// wording only when the source is a drop.
const QString kNoLink = QStringLiteral("There's no link on the clipboard. Copy a page's address first.");
const QString kNotAWebLink = QStringLiteral("The clipboard doesn't hold a web link.");
const QString kDropNotAWebLink = QStringLiteral("The drop doesn't hold a web link.");
const QString kPlaylistListed = QStringLiteral("Everything in that playlist is in the list already.");
const QString kTooLong = QStringLiteral("That link is too long to look up.");
// yt-dlp gets the link as one argument, and one argument of a command line
// holds at most 128 KiB with its closing NUL.
constexpr qsizetype kLongestLink = 128 * 1024 - 1;
// Returned at once by UpdateEngineAsync while an update is already running, so a second request
// starts nothing.
const QString kChecking = QStringLiteral("Checking for updates…");
const QString kUpdated = QStringLiteral("Updated.");
const QString kUpToDate = QStringLiteral("Everything is up to date.");

// Shell-style name rules in ASCII only: a letter or underscore first, then letters, digits or
// underscores. A byte outside these ranges ends the name.
bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNamePart(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// "$NAME" and "${NAME}" replaced by the variable's value (nothing when it is
// unset); every other byte, a lone "$" included, stays as written. Bytes, as
// the file system takes a path: a name need not be text.
QByteArray ExpandReferences(const QByteArray& text) {
    QByteArray out;
    for (qsizetype i = 0; i < text.size();) {
        // A '$' that is the last byte has nothing after it to name, so it is copied as it stands.
        if (text[i] != '$' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        // start skips the '$' and, in the braced form, the '{'. A name must begin with
        // IsNameStart, so in "$1" end stays at start and the '$' is copied literally, then the
        // '1'.
        qsizetype start = i + 1;
        const bool braced = text[start] == '{';
        if (braced) ++start;
        qsizetype end = start;
        if (end < text.size() && IsNameStart(text[end]))
            while (end < text.size() && IsNamePart(text[end])) ++end;
        // An unbraced name needs no closer. A braced one must end in '}', so "${HOME" keeps every
        // byte: the '$' is copied and the scan goes on from the '{'.
        const bool closed = !braced || (end < text.size() && text[end] == '}');
        if (end == start || !closed) {
            out += text[i++];
            continue;
        }
        // With HOME=/h, "$HOME/x" reads the name over bytes 1 to 4 and gives "/h/x"; "${HOME}x"
        // skips the '}' and gives "/hx". "$HOMEx" looks up HOMEx, as the name runs on. An unset
        // variable adds nothing.
        out += qgetenv(text.mid(start, end - start).constData());
        i = braced ? end + 1 : end;
    }
    return out;
}

// A line break or control character inside a link's text is never part of the link: the
// tolerant parser would encode it (%0A) into an address that no site knows.
bool HasBreakOrControl(const QString& text) {
    // Checks each UTF-16 unit: control characters such as tab, newline and carriage return, and
    // the Unicode line and paragraph separators.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
}

// The address as the queue takes it: scheme and host in lower case, no
// default port, an empty path as "/", dot segments resolved, fully encoded.
QString Normalised(QUrl url) {
    if ((url.scheme() == u"http" && url.port() == 80) || (url.scheme() == u"https" && url.port() == 443))
        url.setPort(-1);
    if (url.path().isEmpty()) url.setPath(QStringLiteral("/"));
    return url.adjusted(QUrl::NormalizePathSegments).toString(QUrl::FullyEncoded);
}

QCoro::Task<QList<Vantrel::PlaylistEntry>> ListEntries(std::shared_ptr<Vantrel::MediaLookup> lookup,
                                                       QString url, std::stop_token token) {
    // Only the listing's entries reach the queue. The coroutine frame holds its own copy of the
    // lookup pointer, so the lookup lives as long as this work.
    const Vantrel::PlaylistListing listing = co_await lookup->ListPlaylistAsync(url, 1000, token);
    co_return listing.Entries;
}

// An empty ShellFailure means the caller wants no report, and the message is dropped.
void Tell(const AppModel::ShellFailure& failed, const QString& message) {
    if (failed) failed(message);
}

void OpenContainingFolder(const QString& file, const AppModel::ShellFailure& failed) {
    // Opens the folder itself, not the file. The message gives the folder in native separators, so
    // the user can find the file by hand.
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        Tell(failed,
             QStringLiteral("Couldn't show the folder: no file manager on this desktop opens it. The file "
                            "is in %1.")
                 .arg(QDir::toNativeSeparators(folder)));
}

// The help page from the resources, written where a browser can open it.
QUrl WriteHelpPage() {
    // Writes the page only when the copy on disk is missing or differs from the resource.
    // QSaveFile replaces it whole on commit. Any failure along the way is ignored, and the address
    // is returned either way.
    const QString page = Vantrel::DataLayout::HelpPage(Vantrel::DataLayout::Root(AppModel::Root()));
    QFile source(QStringLiteral(":/qt/qml/Tarvio/help/index.html"));
    if (source.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = source.readAll();
        QFile existing(page);
        if (!existing.open(QIODevice::ReadOnly) || existing.readAll() != bytes) {
            // The reading handle is closed before QSaveFile commits its new file over the same
            // path.
            existing.close();
            QDir().mkpath(QFileInfo(page).path());
            QSaveFile out(page);
            if (out.open(QIODevice::WriteOnly)) {
                out.write(bytes);
                out.commit();
            }
        }
    }
    return QUrl::fromLocalFile(page);
}

}  // namespace

// Default parts: every engine object is built by the delegated constructor.
AppModel::AppModel(QObject* parent) : AppModel(EngineParts{}, parent) {}

AppModel::AppModel(EngineParts parts, QObject* parent)
    : QObject(parent), root_(parts.Root), unlockedFolder_(std::move(parts.UnlockedFolder)) {
    // With no root given, the model uses Root(), the process-wide TRV_ROOT value, which may itself
    // be none.
    if (!parts.Root) root_ = Root();
    // Settings load first, as FolderFor and the mode given to new queue items read them.
    settings_ = std::make_unique<AppSettings>(AppSettings::Load(DataRoot()));

    // tools_ must be set before the job and the lookup, which are built from *tools_ by reference.
    tools_ = parts.Tools ? parts.Tools : std::make_shared<Vantrel::ToolManager>(root_, std::nullopt);
    std::shared_ptr<Vantrel::DownloadJob> job =
        parts.Job ? parts.Job : std::make_shared<Vantrel::DownloadJob>(*tools_, root_);
    std::shared_ptr<Vantrel::MediaLookup> lookup =
        parts.Lookup ? parts.Lookup : std::make_shared<Vantrel::MediaLookup>(*tools_, DataRoot());
    std::shared_ptr<Vantrel::DownloadHistory> history = parts.History;
    // A history built here gets a file only when a root is known.
    if (!history) {
        std::optional<QString> file;
        if (root_) file = Vantrel::DataLayout::History(*root_);
        history = std::make_shared<Vantrel::DownloadHistory>(file);
    }

    // The job and the lookup read the tool manager by reference, and the queue keeps a copy of
    // these callbacks for as long as their work runs, also past the model: each holds the
    // manager too.
    Vantrel::DownloadQueue::Lookup look = [lookup, tools = tools_](QString url, std::stop_token token) {
        return lookup->LookUpAsync(std::move(url), std::move(token));
    };
    // The queue's event callback is moved into the job's own callback type before the call.
    Vantrel::DownloadQueue::JobRunner run = [job, tools = tools_](Vantrel::JobRequest request,
                                                  Vantrel::DownloadQueue::EventCallback onEvent,
                                                  std::stop_token token) {
        Vantrel::DownloadJob::EventCallback forward = std::move(onEvent);
        return job->RunAsync(std::move(request), std::move(forward), std::move(token));
    };
    Vantrel::DownloadQueue::PlaylistLister list = [lookup, tools = tools_](QString url, std::stop_token token) {
        return ListEntries(lookup, std::move(url), std::move(token));
    };
    queue_ = std::make_unique<Vantrel::DownloadQueue>(std::move(look), std::move(run), std::move(list),
                                                      std::move(history), 2, 3, parts.RecheckInterval,
                                                      parts.PlaylistCoolDown, parts.SiteGap);
    // Told as a pasted link that is listed already is: its row is shown, here with words.
    connect(queue_.get(), &Vantrel::DownloadQueue::EntriesListedAlready, this, [this](const QList<QUuid>& ids) {
        // The words are set before the signal, so a handler of ListedAlready already sees them. An
        // empty id list still sets the words but names no row.
        SetInputProblem(kPlaylistListed);
        if (!ids.isEmpty()) Q_EMIT ListedAlready(ids.first());
    });
}

// Tool work that is still running ends soon after; until then it holds on to the tool manager
// itself and no longer touches the model.
AppModel::~AppModel() { stop_.request_stop(); }

QString AppModel::DataRoot() const { return Vantrel::DataLayout::Root(root_); }

void AppModel::RemoveLeftovers() {
    // Leftovers of the last run are only leftovers: a failure to remove them
    // must not keep the program from starting.
    try {
        // The destinations come from the current settings, with the default folder standing in for
        // any kind left unset.
        const QList<QString> destinations{FolderFor(Vantrel::Mode::Video), FolderFor(Vantrel::Mode::Audio)};
        Vantrel::DownloadJob::CleanUpAtLaunch(root_, destinations);
    } catch (const std::exception&) {
    }
    try {
        Vantrel::Files::TryDeleteDirectory(Vantrel::DataLayout::Lookups(DataRoot()));
    } catch (const std::exception&) {
    }
    try {
        Vantrel::SignIn::RemoveUnfinishedBrowserProfile(root_);
    } catch (const std::exception&) {
    }
    try {
        tools_->PruneOldVersions();
    } catch (const std::exception&) {
    }
}

QCoro::Task<> AppModel::LaunchAsync() {
    // With the folder unlocked, clean-up is skipped entirely, and the reason is shown as a shell
    // problem.
    if (unlockedFolder_) {
        SetShellProblem(QStringLiteral("Tarvio couldn't lock its data folder (") + *unlockedFolder_ +
                        QStringLiteral("). What earlier runs left there is kept, as another copy may be using it."));
    } else {
        RemoveLeftovers();
    }
    // When GetPaths yields nothing, the first-run set-up runs instead, and on success it adds the
    // environment's links itself.
    if (!tools_->GetPaths()) {
        co_await RunSetupAsync();
        co_return;
    }
    // Ready is announced before the background check starts, and the TRV_ADD links are added
    // before it too, so the user can work while it runs.
    SetSetup(EngineReady);
    AddLinksFromEnvironment();
    // The background check shows nothing, whatever happens.
    const std::shared_ptr<Vantrel::ToolManager> tools = tools_;
    const std::stop_token token = stop_.get_token();
    try {
        co_await tools->SetUpAsync(false, {}, token);
    } catch (const std::exception&) {
    }
}

QCoro::Task<> AppModel::RunSetupAsync() {
    // Reset before announcing SettingUp: SetSetup emits all three signals, so the panel shows no
    // old failure or progress.
    setupFailure_.reset();
    setupProgress_ = 0;
    SetSetup(SettingUp);
    // Reports may come from any thread, also after the model went; only the UI thread
    // touches the model, and only while it exists.
    const QPointer<AppModel> self(this);
    // Posts each report as a queued call on the application object, so NoteProgress runs on the UI
    // thread, whichever thread reports.
    const std::function<void(double)> progress = [self](double fraction) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, fraction] {
                if (self) self->NoteProgress(fraction);
            },
            Qt::QueuedConnection);
    };
    const std::shared_ptr<Vantrel::ToolManager> tools = tools_;
    const std::stop_token token = stop_.get_token();
    std::optional<QString> failure;
    try {
        co_await tools->SetUpAsync(false, progress, token);
    } catch (const Vantrel::ToolException& error) {
        failure = error.Error().Message();
    } catch (const std::exception& error) {
        // Anything else is shown the same way, so the panel offers a retry.
        failure = QString::fromUtf8(error.what());
    }
    // The model may be gone after the await; then nothing is set or signalled.
    if (!self) co_return;
    if (failure) {
        setupFailure_ = failure;
        SetSetup(SetupFailed);
        co_return;
    }
    SetSetup(EngineReady);
    AddLinksFromEnvironment();
}

QCoro::Task<QString> AppModel::UpdateEngineAsync() {
    // One forced update at a time: the flag is set before the first suspension, so a second call
    // sees it.
    if (updating_) co_return kChecking;
    updating_ = true;
    const QPointer<AppModel> self(this);
    const std::shared_ptr<Vantrel::ToolManager> tools = tools_;
    const std::stop_token token = stop_.get_token();
    QString result;
    try {
        const Vantrel::ToolManager::Report report = co_await tools->SetUpAsync(true, {}, token);
        bool changed = false;
        std::optional<QString> problem;
        // The first KeptCurrent or NotInstalled problem in the report's order wins. One Updated or
        // Installed outcome is enough for "Updated.", but any problem takes precedence over it.
        for (const auto& [id, outcome] : report.Outcomes) {
            using Outcome = Vantrel::ToolManager::Outcome;
            if (const auto* kept = outcome.As<Outcome::KeptCurrent>(); kept && !problem)
                problem = kept->Problem.Message();
            if (const auto* missing = outcome.As<Outcome::NotInstalled>(); missing && !problem)
                problem = missing->Problem.Message();
            if (outcome.Is<Outcome::Updated>() || outcome.Is<Outcome::Installed>()) changed = true;
        }
        result = problem ? *problem : changed ? kUpdated : kUpToDate;
    } catch (const Vantrel::ToolException& error) {
        result = error.Error().Message();
    } catch (const std::exception& error) {
        result = QString::fromUtf8(error.what());
    }
    // updating_ is a member, so it is written only while the model still exists.
    if (self) updating_ = false;
    co_return result;
}

std::optional<QUuid> AppModel::Add(const QString& text) {
    std::optional<QString> problem;
    // Add treats the text as pasted, so a rejection uses the clipboard wording. The outcome, none
    // included, replaces the shown problem.
    const std::optional<QUuid> id = Take(text, LinkSource::Clipboard, problem);
    SetInputProblem(std::move(problem));
    return id;
}

std::optional<QUuid> AppModel::Take(const QString& text, LinkSource source, std::optional<QString>& problem) {
    // Trimming first lets surrounding blanks and line breaks from a copy pass; only ones inside
    // the link fail HasBreakOrControl.
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    // Tolerant parsing accepts loose text, so these checks reject anything that is not absolute
    // http or https with a host. "example.com" is relative, "mailto:x" has the wrong scheme, and
    // "http:/path" has no host.
    if (trimmed.isEmpty() || HasBreakOrControl(trimmed) || !url.isValid() || url.isRelative() ||
        (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
        problem = trimmed.isEmpty() ? kNoLink : source == LinkSource::Drop ? kDropNotAWebLink : kNotAWebLink;
        return std::nullopt;
    }
    const QString link = Normalised(url);  // fully encoded: one byte per character
    // Fully encoded text is ASCII, so the QString length equals the byte count of the argument.
    if (link.size() > kLongestLink) {
        problem = kTooLong;
        return std::nullopt;
    }
    // Cleared before the queue is asked. AddLinks tells a new row from a known one by whether the
    // queue grew.
    problem.reset();
    return queue_->Add(link, settings_->Mode);
}

std::optional<QUuid> AppModel::AddLinks(const QStringList& texts, LinkSource source) {
    // An empty list changes neither the queue nor the shown problem.
    if (texts.isEmpty()) return std::nullopt;
    std::optional<QUuid> known;
    std::optional<QUuid> newest;
    QSet<QUuid> added;
    // A line that gave a row, or named one, answers the paste: the others' problems aren't told.
    bool taken = false;
    std::optional<QString> problem;
    queue_->Batch([&] {
        for (const QString& text : texts) {
            // The queue's size before and after tells a new row from a link listed already. For A
            // (new), A again, then B (listed), the second A is skipped because it is in added, so
            // known becomes B and B is returned.
            const qsizetype before = queue_->Items().size();
            std::optional<QString> rejected;
            const std::optional<QUuid> id = Take(text, source, rejected);
            if (!id) {
                // Each rejection overwrites the last, so the last rejected line's problem is the
                // one kept.
                problem = std::move(rejected);
                continue;
            }
            taken = true;
            if (queue_->Items().size() > before) {
                added.insert(*id);
                newest = id;
            } else if (!known && !added.contains(*id)) {
                known = id;
            }
        }
    });
    SetInputProblem(taken ? std::nullopt : problem);
    return known ? known : newest;
}

QCoro::Task<std::optional<QUuid>> AppModel::PasteLinkAsync() {
    const QString text = LinkText(QGuiApplication::clipboard()->mimeData());
    const QStringList links = WebLines(text);
    // An empty clipboard gets the no-link text; text without any web line gets the not-a-web-link
    // text.
    if (links.isEmpty()) {
        SetInputProblem(text.trimmed().isEmpty() ? kNoLink : kNotAWebLink);
        co_return std::nullopt;
    }
    co_return AddLinks(links);
}

// Each piece is told on its own: the last one decides what stays shown.
void AppModel::AddLinksFromEnvironment() {
    // Split on single spaces with empty pieces skipped: "a  b" gives two links. Other whitespace
    // stays inside a piece, and Take trims it or rejects it.
    const QStringList pieces = qEnvironmentVariable("TRV_ADD").split(u' ', Qt::SkipEmptyParts);
    queue_->Batch([&] {
        for (const QString& piece : pieces) Add(piece);
    });
}

void AppModel::Download(const Vantrel::QueueItem& item) {
    queue_->Download(item.Id, settings_->BestQuality, FolderFor(item.Mode));
}

void AppModel::DownloadAll() {
    // The ready items are copied before the batch, so downloads started inside it don't change the
    // list being walked.
    const QList<Vantrel::QueueItem> ready = queue_->ReadyItems();
    queue_->Batch([&] {
        for (const Vantrel::QueueItem& item : ready) Download(item);
    });
}

// The remembered kind goes first: the queue's Changed shows the window's toggles from it.
void AppModel::SetMode(Vantrel::Mode mode, const Vantrel::QueueItem& item) {
    settings_->Mode = mode;
    queue_->SetMode(mode, item.Id);
    SaveSettings();
}

void AppModel::SetModeForAll(Vantrel::Mode mode) {
    settings_->Mode = mode;
    queue_->SetModeForAllReady(mode);
    SaveSettings();
}

void AppModel::SetFolder(Vantrel::Mode mode, const QString& path) {
    (mode == Vantrel::Mode::Audio ? settings_->AudioFolder : settings_->VideoFolder) = path;
    SaveSettings();
}

// The same text for every failed save, so the bar already showing it stays as it is.
void AppModel::SaveSettings() {
    QString reason;
    // Save fills reason when it fails; on success nothing else happens.
    if (settings_->Save(&reason)) return;
    SetShellProblem(
        QStringLiteral("Your settings couldn't be saved (%1). They apply until Tarvio closes.").arg(reason));
}

void AppModel::Open(const Vantrel::QueueItem& item, ShellFailure failed) {
    const auto* done = item.State.As<Vantrel::ItemState::Done>();
    // Only a finished item whose file still exists is opened. Otherwise the request does nothing
    // and no failure is reported.
    if (!done || !QFileInfo(done->File).isFile()) return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(done->File)))
        Tell(failed,
             QStringLiteral("Couldn't open the file: no program on this desktop opens it. It's saved as %1.")
                 .arg(QDir::toNativeSeparators(done->File)));
}

void AppModel::ShowInFolder(const Vantrel::QueueItem& item, ShellFailure failed) {
    const auto* done = item.State.As<Vantrel::ItemState::Done>();
    if (!done) return;
    const QString file = done->File;
    // Without a session bus the folder is opened directly. With one, the FileManager1 ShowItems
    // call asks a file manager to select the file, and the reply arrives later.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        OpenContainingFolder(file, failed);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
    // The watcher is parented to the application, so it outlives this static call and deletes
    // itself after the reply. The lambda copies file and failed for the same reason.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, QCoreApplication::instance(),
                     [file, failed](QDBusPendingCallWatcher* finished) {
                         // No file manager answers on this desktop: show the folder at least.
                         if (finished->isError()) OpenContainingFolder(file, failed);
                         finished->deleteLater();
                     });
}

void AppModel::OpenWebPage(const QUrl& address, ShellFailure failed) {
    if (QDesktopServices::openUrl(address)) return;
    // A local file is named by its native path, anything else by its address.
    const QString where =
        address.isLocalFile() ? QDir::toNativeSeparators(address.toLocalFile()) : address.toString();
    Tell(failed,
         QStringLiteral("Couldn't open the page: no web browser on this desktop opens it. It's at %1.")
             .arg(where));
}

AppModel::ShellFailure AppModel::ShellRequest() {
    // Clearing first means an earlier failure doesn't stay shown for a request that succeeds. The
    // callback checks the QPointer, because a reply may arrive after the model is gone.
    SetShellProblem(QString());
    const QPointer<AppModel> self(this);
    return [self](const QString& message) {
        if (self) self->SetShellProblem(message);
    };
}

void AppModel::ClearShellProblem() { SetShellProblem(QString()); }

const std::optional<QString>& AppModel::Root() {
    // Read once per process, on the first call. Later changes to TRV_ROOT are seen only through
    // ReadRootSetting.
    static const std::optional<QString> root = ReadRoot();
    return root;
}

QByteArray AppModel::ReadRootSetting() { return ExpandReferences(qgetenv("TRV_ROOT")); }

std::optional<QString> AppModel::ReadRoot() {
    const QByteArray setting = ReadRootSetting();
    if (setting.isEmpty()) return std::nullopt;
    return Vantrel::Platform::DecodeFileName(setting);
}

QString AppModel::DefaultFolder() {
    // TRV_ROOT=/data gives /data/Downloads; unset, it gives Downloads in the home folder.
    return QDir(Root() ? *Root() : QDir::homePath()).filePath(QStringLiteral("Downloads"));
}

QString AppModel::Version() { return QStringLiteral(TARVIO_VERSION); }

const QUrl& AppModel::DocsUri() {
    // The page is written on first use only; later calls return the same address.
    static const QUrl uri = WriteHelpPage();
    return uri;
}

void AppModel::NoteProgress(double fraction) {
    // !(fraction > setupProgress_) also drops NaN and any report that doesn't move forward, so the
    // bar never runs back. Reports that arrive after set-up has ended are ignored.
    if (setup_ != SettingUp || !(fraction > setupProgress_)) return;
    setupProgress_ = fraction;
    Q_EMIT SetupProgressChanged();
}

void AppModel::SetSetup(SetupState state) {
    // All three signals fire, because a change of state can also clear the failure and the
    // progress shown with it.
    setup_ = state;
    Q_EMIT SetupChanged();
    Q_EMIT SetupFailureChanged();
    Q_EMIT SetupProgressChanged();
}

void AppModel::SetShellProblem(const QString& text) {
    // An equal text emits nothing, which leaves the bar as it is for a repeated save failure.
    if (text == shellProblem_) return;
    shellProblem_ = text;
    Q_EMIT ShellProblemChanged();
}

void AppModel::SetInputProblem(std::optional<QString> text) {
    // Emits even when the value is unchanged.
    inputProblem_ = std::move(text);
    Q_EMIT InputProblemChanged();
}

QString AppModel::FolderFor(Vantrel::Mode mode) const {
    const std::optional<QString>& folder =
        mode == Vantrel::Mode::Audio ? settings_->AudioFolder : settings_->VideoFolder;
    // An unset folder gives DefaultFolder on each call.
    return folder ? *folder : DefaultFolder();
}

}  // namespace Tarvio
