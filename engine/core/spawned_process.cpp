#include "core/spawned_process.h"

#include <csignal>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringDecoder>

#include "platform/process_group.h"

namespace Vantrel {

namespace {

// The errno text of a start failure, with a message that names what failed.
class StartError : public std::system_error {
public:
    StartError(int code, std::string message)
        : std::system_error(code, std::generic_category()), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// QProcess reports "call: error text"; recover the errno from the text.
int ErrnoOf(const QString& text) {
    char buffer[256];
    for (int code = 1; code < 134; ++code) {
        const char* known = strerror_r(code, buffer, sizeof buffer);
        if (text == QString::fromLocal8Bit(known)) return code;
    }
    return ENOEXEC;
}

StartError StartFailure(const QString& fileName, const QString& folder, const QString& reason) {
    const qsizetype colon = reason.indexOf(QLatin1String(": "));
    const QString call = colon < 0 ? QString() : reason.left(colon);
    const QString text = colon < 0 ? reason : reason.mid(colon + 2);
    const QString subject = call == QLatin1String("chdir") ? "the working folder " + folder : fileName;
    return StartError(ErrnoOf(text), (subject + ": " + text).toStdString());
}

// Qt 6.4 leaves a pipe open after every failed start, so the usual causes
// are found before starting: a missing folder, a missing or unrunnable file.
void CheckStartable(const QString& fileName, const QString& folder) {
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
    auto process = std::make_unique<QProcess>();
    process->setProgram(fileName);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    const QString folder = workingDirectory.value_or(QDir::tempPath());
    process->setWorkingDirectory(folder);
    if (environment) {
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : *environment) {
            if (value)
                variables.insert(name, *value);
            else
                variables.remove(name);
        }
        process->setProcessEnvironment(variables);
    }
    const pid_t parent = ::getpid();
    process->setChildProcessModifier([parent] { Platform::PrepareChildProcess(parent); });

    QProcess* raw = process.get();
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [this] { Read(Stream::Stdout); });
    QObject::connect(raw, &QProcess::readyReadStandardError, raw, [this] { Read(Stream::Stderr); });
    QObject::connect(raw, &QProcess::finished, raw, [this](int code, QProcess::ExitStatus status) {
        End(status == QProcess::CrashExit ? 128 + code : code);
    });

    CheckStartable(fileName, folder);
    process->start();
    if (!process->waitForStarted(-1)) throw StartFailure(fileName, folder, process->errorString());
    processId_ = process->processId();
    job_.Assign(processId_);
    process_ = process.release();
}

SpawnedProcess::~SpawnedProcess() {
    Dispose();
}

QCoro::Task<int> SpawnedProcess::WaitAsync() {
    co_return co_await EndAwaiter{this, 0, {}, {}};
}

void SpawnedProcess::KillTree() noexcept {
    job_.Terminate();
}

void SpawnedProcess::Dispose() noexcept {
    if (process_ == nullptr) return;
    job_.Dispose();
    QProcess* process = process_;
    process_ = nullptr;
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

void SpawnedProcess::Read(Stream stream) {
    if (process_ == nullptr) return;
    const QByteArray chunk =
        stream == Stream::Stdout ? process_->readAllStandardOutput() : process_->readAllStandardError();
    Feed(stream, chunk.constData(), chunk.size());
}

void SpawnedProcess::Feed(Stream stream, const char* data, qsizetype size) {
    LineReader& reader = readers_[static_cast<int>(stream)];
    const char* at = data;
    const char* const end = data + size;
    if (reader.SkipLineFeed && at < end) {
        if (*at == '\n') ++at;
        reader.SkipLineFeed = false;
    }
    // The next LF is remembered, so that a run of CR-ended progress lines does
    // not rescan the rest of the chunk for every line.
    const char* lineFeed = nullptr;
    while (at < end) {
        if (lineFeed == nullptr || lineFeed < at) {
            lineFeed = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (lineFeed == nullptr) lineFeed = end;
        }
        const char* cr = static_cast<const char*>(std::memchr(at, '\r', lineFeed - at));
        const char* stop = cr != nullptr ? cr : lineFeed;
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
    // One buffer for every line: no allocation per line unless the callback
    // keeps a copy. Each line decodes on its own, so a broken sequence at its
    // end becomes U+FFFD instead of swallowing the next line.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    line_.resize(size);
    QChar* const decodedEnd = decoder.appendToBuffer(line_.data(), QByteArrayView(data, size));
    line_.truncate(decodedEnd - line_.constData());
    try {
        onLine_(stream, line_);
    } catch (...) {
        callbackError_ = std::current_exception();
        KillTree();
    }
}

void SpawnedProcess::End(int exitCode) {
    if (process_ != nullptr) {
        // Whatever the child wrote before it ended is still in the pipes.
        Read(Stream::Stdout);
        Read(Stream::Stderr);
        for (int stream = 0; stream < 2; ++stream) {
            LineReader& reader = readers_[stream];
            if (!reader.Pending.isEmpty())
                Deliver(static_cast<Stream>(stream), reader.Pending.constData(), reader.Pending.size());
        }
    }
    for (LineReader& reader : readers_) reader.Pending.clear();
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

}  // namespace Vantrel
