#include "core/spawned_process.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStringDecoder>

#include "platform/process_group.h"

namespace Vantrel {

namespace {

// Big enough that a flood of output takes few reads, small enough to stay in
// the cache while its lines are split.
constexpr qsizetype ReadSize = 256 << 10;

// The errno text of a start failure, with a message that names what failed.
class StartError : public std::system_error {
public:
    StartError(int code, std::string message)
        : std::system_error(code, std::generic_category()), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Qt 6.4 leaves a pipe open after every failed start of its own, so the
// usual causes are found before starting: a missing folder, a missing or
// unrunnable file. Returns the path to run.
QString CheckStartable(const QString& fileName, const QString& folder) {
    const QByteArray folderPath = QFile::encodeName(folder);
    struct stat info {};
    int code = 0;
    if (::stat(folderPath.constData(), &info) != 0)
        code = errno;
    else if (!S_ISDIR(info.st_mode))
        code = ENOTDIR;
    if (code != 0)
        throw StartError(code, ("the working folder " + folder + ": " + qt_error_string(code)).toStdString());
    QString path = fileName;
    if (!fileName.contains(u'/')) path = QStandardPaths::findExecutable(fileName);
    const QByteArray encoded = QFile::encodeName(path);
    if (path.isEmpty())
        code = ENOENT;
    else if (::stat(encoded.constData(), &info) != 0)
        code = errno;
    else if (S_ISDIR(info.st_mode) || ::access(encoded.constData(), X_OK) != 0)
        code = EACCES;
    if (code != 0) throw StartError(code, (fileName + ": " + qt_error_string(code)).toStdString());
    return path;
}

// A list of texts as the NULL-ended array of C strings that exec takes,
// made before the fork: the child may not allocate.
class CStrings {
public:
    explicit CStrings(std::vector<QByteArray> texts) : texts_(std::move(texts)) {
        for (QByteArray& text : texts_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    explicit CStrings(const QStringList& texts) : CStrings(Encoded(texts)) {}
    CStrings(const CStrings&) = delete;
    CStrings& operator=(const CStrings&) = delete;
    char* const* Get() const { return pointers_.data(); }

private:
    static std::vector<QByteArray> Encoded(const QStringList& texts) {
        std::vector<QByteArray> encoded;
        encoded.reserve(texts.size());
        for (const QString& text : texts) encoded.push_back(QFile::encodeName(text));
        return encoded;
    }

    std::vector<QByteArray> texts_;
    std::vector<char*> pointers_;
};

std::mutex& OwnVariablesMutex() {
    static std::mutex mutex;
    return mutex;
}

// The variables this process changed for itself alone, each with the value it came with
// (none: it came unset).
QList<std::pair<QByteArray, std::optional<QByteArray>>>& OwnVariables() {
    static QList<std::pair<QByteArray, std::optional<QByteArray>>> variables;
    return variables;
}

void KeepToThisProcess(const char* name) {
    std::lock_guard lock(OwnVariablesMutex());
    for (const auto& [own, original] : OwnVariables())
        if (own == name) return;
    OwnVariables().append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
}

std::vector<QByteArray> EnvironmentAsItIs() {
    std::vector<QByteArray> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

// The child's environment as "NAME=value" entries: this process's, byte for byte (a QString
// would turn a value that isn't UTF-8 into another), with the variables it changed for itself
// as they came, and `changes` applied. None when the child can inherit this process's as it is.
std::optional<std::vector<QByteArray>> ChildEnvironment(const std::optional<EnvironmentMap>& changes) {
    QList<std::pair<QByteArray, std::optional<QByteArray>>> own;
    {
        std::lock_guard lock(OwnVariablesMutex());
        own = OwnVariables();
    }
    if (!changes && own.isEmpty()) return std::nullopt;
    std::vector<QByteArray> entries = EnvironmentAsItIs();
    const auto named = [](const QByteArray& name) {
        return [prefix = name + '='](const QByteArray& entry) { return entry.startsWith(prefix); };
    };
    for (const auto& [name, original] : own) {
        std::erase_if(entries, named(name));
        if (original) entries.push_back(name + '=' + *original);
    }
    if (changes) {
        for (const auto& [name, value] : *changes) {
            const QByteArray key = QFile::encodeName(name);
            if (!value) {
                std::erase_if(entries, named(key));
                continue;
            }
            const QByteArray entry = key + '=' + QFile::encodeName(*value);
            const auto found = std::find_if(entries.begin(), entries.end(), named(key));
            if (found != entries.end())
                *found = entry;
            else
                entries.push_back(entry);
        }
    }
    return entries;
}

// Resumes on the current thread's loop, after the signal that ended the child
// has returned, so that the waiter may destroy the process right away.
void ResumeLater(std::coroutine_handle<> handle) {
    QObject* context = QAbstractEventDispatcher::instance();
    if (context == nullptr) context = QCoreApplication::instance();
    QMetaObject::invokeMethod(
        context, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

}  // namespace

SpawnedProcess::JobHandle SpawnedProcess::JobHandle::Create() {
    return JobHandle();
}

void SpawnedProcess::JobHandle::Assign(qint64 leader) {
    std::lock_guard lock(mutex_);
    group_ = leader;
    Platform::TrackProcessGroup(static_cast<pid_t>(leader));
}

bool SpawnedProcess::JobHandle::Terminate() noexcept {
    std::lock_guard lock(mutex_);
    if (group_ <= 0) return false;
    if (Platform::KillProcessGroup(static_cast<pid_t>(group_))) return true;
    // A leader that moved to another group is still ours until it is reaped.
    Platform::KillProcess(static_cast<pid_t>(group_));
    return false;
}

void SpawnedProcess::JobHandle::Dispose() noexcept {
    std::lock_guard lock(mutex_);
    if (group_ <= 0) return;
    Platform::KillProcessGroup(static_cast<pid_t>(group_));
    Platform::UntrackProcessGroup(static_cast<pid_t>(group_));
    group_ = 0;
}

bool SpawnedProcess::EndAwaiter::await_ready() noexcept {
    if (!Owner->ended_) return false;
    Result = Owner->exitCode_;
    Error = Owner->callbackError_;
    return true;
}

void SpawnedProcess::EndAwaiter::await_suspend(std::coroutine_handle<> handle) {
    Handle = handle;
    Owner->waiters_.push_back(this);
}

int SpawnedProcess::EndAwaiter::await_resume() {
    if (Error) std::rethrow_exception(Error);
    return Result;
}

SpawnedProcess::SpawnedProcess(const QString& fileName, const QStringList& arguments,
                               const std::optional<EnvironmentMap>& environment, LineCallback onLine,
                               const std::optional<QString>& workingDirectory)
    : job_(JobHandle::Create()), onLine_(std::move(onLine)) {
    Start(fileName, arguments, environment, workingDirectory);
}

SpawnedProcess::SpawnedProcess(ByteLines, const QString& fileName, const QStringList& arguments,
                               const std::optional<EnvironmentMap>& environment, ByteLineCallback onLine,
                               const std::optional<QString>& workingDirectory)
    : job_(JobHandle::Create()), onBytes_(std::move(onLine)) {
    Start(fileName, arguments, environment, workingDirectory);
}

void SpawnedProcess::Start(const QString& fileName, const QStringList& arguments,
                           const std::optional<EnvironmentMap>& environment,
                           const std::optional<QString>& workingDirectory) {
    const QString folder = workingDirectory.value_or(QDir::tempPath());
    const QString program = CheckStartable(fileName, folder);
    // Running before the child does, so that the child can announce itself.
    Platform::StartGuardProcess();

    // The child enters the folder and runs the program itself, so that a
    // failure comes back with its own errno; everything it needs is made here.
    const QByteArray folderPath = QFile::encodeName(folder);
    const QByteArray programPath = QFile::encodeName(program);
    const CStrings argv(QStringList{program} + arguments);
    std::optional<CStrings> envp;
    if (std::optional<std::vector<QByteArray>> variables = ChildEnvironment(environment))
        envp.emplace(std::move(*variables));

    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    // The output streams go through pipes of our own, read straight into one
    // buffer; the child gets them in place of the program's own streams.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());

    // Standard output, standard error, and the child's report of a failed start.
    Platform::OutputPipe pipes[3];
    auto closePipes = [&pipes] {
        for (Platform::OutputPipe& pipe : pipes) {
            Platform::CloseEnd(pipe.Read);
            Platform::CloseEnd(pipe.Write);
        }
    };
    try {
        for (Platform::OutputPipe& pipe : pipes) pipe = Platform::OpenOutputPipe();
    } catch (...) {
        closePipes();
        throw;
    }
    const pid_t parent = ::getpid();
    const int output = pipes[0].Write;
    const int error = pipes[1].Write;
    const int report = pipes[2].Write;
    const char* const folderText = folderPath.constData();
    const char* const programText = programPath.constData();
    char* const* const argvArray = argv.Get();
    char* const* const envpArray = envp ? envp->Get() : nullptr;
    process->setChildProcessModifier([=] {
        Platform::PrepareChildProcess(parent, output, error);
        Platform::RunChildProgram(folderText, programText, argvArray, envpArray, report);
    });
    QObject::connect(process.get(), &QProcess::finished, process.get(),
                     [this](int code, QProcess::ExitStatus status) {
                         End(status == QProcess::CrashExit ? 128 + code : code);
                     });

    process->start();
    // Known from the fork on: the child announced this group to the guard.
    const qint64 child = process->processId();
    const bool started = process->waitForStarted(-1);
    Platform::CloseEnd(pipes[2].Write);
    const std::optional<Platform::ChildStartFailure> failure = Platform::ReadChildStartFailure(pipes[2].Read);
    if (!started || failure) {
        // The child, if there was one, is gone or exits at once.
        process->disconnect();
        if (started) process->waitForFinished(-1);
        closePipes();
        if (child > 0) Platform::UntrackProcessGroup(static_cast<pid_t>(child));
        if (!failure) throw StartError(EAGAIN, (fileName + ": " + process->errorString()).toStdString());
        const QString subject =
            failure->Step == Platform::ChildStartFailure::Folder ? "the working folder " + folder : fileName;
        throw StartError(failure->Error, (subject + ": " + qt_error_string(failure->Error)).toStdString());
    }
    Platform::CloseEnd(pipes[2].Read);
    // Only the child writes; end of file comes once it and its descendants
    // have closed their copies.
    Platform::CloseEnd(pipes[0].Write);
    Platform::CloseEnd(pipes[1].Write);
    processId_ = child;
    job_.Assign(processId_);
    process_ = process.release();

    readBuffer_ = std::make_unique<char[]>(ReadSize);
    for (int stream = 0; stream < 2; ++stream) {
        Channel& channel = channels_[stream];
        channel.Fd = pipes[stream].Read;
        channel.Notifier = std::make_unique<QSocketNotifier>(channel.Fd, QSocketNotifier::Read);
        QObject::connect(channel.Notifier.get(), &QSocketNotifier::activated, channel.Notifier.get(),
                         [this, stream] { Read(static_cast<Stream>(stream), ReadSize); });
    }
}

SpawnedProcess::~SpawnedProcess() {
    Dispose();
}

QCoro::Task<int> SpawnedProcess::WaitAsync() {
    // g++ 12 destroys the members of an aggregate awaiter awaited as a temporary
    // (co_await Awaiter{...}) twice, which would free the exception twice: aggregate awaiters
    // are named locals.
    EndAwaiter end{this, 0, {}, {}};
    co_return co_await end;
}

void SpawnedProcess::KillTree() noexcept {
    job_.Terminate();
}

void SpawnedProcess::Dispose() noexcept {
    if (process_ == nullptr) return;
    job_.Dispose();
    QProcess* process = process_;
    process_ = nullptr;
    Close(Stream::Stdout);
    Close(Stream::Stderr);
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
    } else {
        // Killed above; let it reap its child without blocking this thread.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    }
    // A waiter must not hang on a child nobody reads any more; its last
    // unfinished lines are dropped with it.
    if (!ended_) End(128 + SIGKILL);
}

// One read of at most `limit` bytes: how many came, 0 once nothing more
// will come for now.
qsizetype SpawnedProcess::Read(Stream stream, qsizetype limit) {
    Channel& channel = channels_[static_cast<int>(stream)];
    if (channel.Fd < 0) return 0;
    ssize_t got = 0;
    do {
        got = ::read(channel.Fd, readBuffer_.get(), static_cast<size_t>(std::min(limit, ReadSize)));
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        Feed(stream, readBuffer_.get(), got);
        return got;
    }
    if (got == 0 || errno != EAGAIN) Close(stream);
    return 0;
}

// What the pipe holds now, and no more, so that a descendant that keeps
// writing cannot hold the end up.
void SpawnedProcess::Drain(Stream stream) {
    int available = 0;
    const int fd = channels_[static_cast<int>(stream)].Fd;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &available) != 0) return;
    for (qsizetype left = available; left > 0;) {
        const qsizetype got = Read(stream, left);
        if (got == 0) break;
        left -= got;
    }
}

void SpawnedProcess::Close(Stream stream) noexcept {
    Channel& channel = channels_[static_cast<int>(stream)];
    if (channel.Notifier) {
        // Possibly called from the notifier's own signal.
        channel.Notifier->setEnabled(false);
        channel.Notifier.release()->deleteLater();
    }
    Platform::CloseEnd(channel.Fd);
}

void SpawnedProcess::Feed(Stream stream, const char* data, qsizetype size) {
    Channel& reader = channels_[static_cast<int>(stream)];
    const char* at = data;
    const char* const end = data + size;
    if (reader.SkipLineFeed && at < end) {
        if (*at == '\n') ++at;
        reader.SkipLineFeed = false;
    }
    // The next LF and the next CR are remembered, so that each byte of the
    // chunk is scanned once for each, however the lines end.
    const char* lineFeed = nullptr;
    const char* carriageReturn = nullptr;
    auto next = [end](const char*& found, const char* from, char wanted) {
        if (found != nullptr && found >= from) return;
        found = static_cast<const char*>(std::memchr(from, wanted, end - from));
        if (found == nullptr) found = end;
    };
    while (at < end) {
        next(lineFeed, at, '\n');
        next(carriageReturn, at, '\r');
        const char* stop = std::min(lineFeed, carriageReturn);
        if (stop == end) {
            reader.Pending.append(at, end - at);
            return;
        }
        if (reader.Pending.isEmpty()) {
            Deliver(stream, at, stop - at);
        } else {
            reader.Pending.append(at, stop - at);
            Deliver(stream, reader.Pending.constData(), reader.Pending.size());
            reader.Pending.resize(0);
        }
        at = stop + 1;
        if (*stop == '\r') {
            if (at == end)
                reader.SkipLineFeed = true;
            else if (*at == '\n')
                ++at;
        }
    }
}

void SpawnedProcess::Deliver(Stream stream, const char* data, qsizetype size) {
    // Nothing more after a failed callback, nor once the owner disposed of the
    // child, possibly from inside a callback.
    if (callbackError_ || process_ == nullptr) return;
    try {
        if (onBytes_) {
            onBytes_(stream, QByteArrayView(data, size));
            return;
        }
        // One buffer for every line: no allocation per line unless the
        // callback keeps a copy. Each line decodes on its own, so a broken
        // sequence at its end becomes U+FFFD instead of swallowing the next.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        line_.resize(size);
        QChar* const decodedEnd = decoder.appendToBuffer(line_.data(), QByteArrayView(data, size));
        line_.truncate(decodedEnd - line_.constData());
        onLine_(stream, line_);
    } catch (...) {
        callbackError_ = std::current_exception();
        KillTree();
    }
}

void SpawnedProcess::End(int exitCode) {
    if (process_ != nullptr) {
        // Whatever the child wrote before it ended is still in the pipes.
        Drain(Stream::Stdout);
        Drain(Stream::Stderr);
        for (int stream = 0; stream < 2; ++stream) {
            Channel& channel = channels_[stream];
            if (!channel.Pending.isEmpty())
                Deliver(static_cast<Stream>(stream), channel.Pending.constData(), channel.Pending.size());
        }
        // A callback disposed of the child meanwhile, and its waiters were
        // told the code of that; later ones must hear the same.
        if (ended_) return;
    }
    // Anything a descendant still writes is no longer read.
    Close(Stream::Stdout);
    Close(Stream::Stderr);
    for (Channel& channel : channels_) channel.Pending.clear();
    // The leader is reaped; end what it left behind before its id can be reused.
    job_.Dispose();
    ended_ = true;
    exitCode_ = exitCode;
    for (EndAwaiter* waiter : std::exchange(waiters_, {})) {
        waiter->Result = exitCode_;
        waiter->Error = callbackError_;
        ResumeLater(waiter->Handle);
    }
}

std::vector<QByteArray> EnvironmentAsItCame() {
    std::optional<std::vector<QByteArray>> entries = ChildEnvironment(std::nullopt);
    return entries ? std::move(*entries) : EnvironmentAsItIs();
}

void SetForThisProcessOnly(const char* name, const QByteArray& value) {
    KeepToThisProcess(name);
    qputenv(name, value);
}

void UnsetForThisProcessOnly(const char* name) {
    KeepToThisProcess(name);
    qunsetenv(name);
}

}  // namespace Vantrel
