#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "core/environment_map.h"

class QProcess;
class QSocketNotifier;

namespace Vantrel {

// One running child: no shell, standard input at its end from the start, both
// output streams read line by line as UTF-8, and tied to its own process group
// so that it and everything it starts can be ended together, also when the
// program dies.
//
// Create it on a thread with a running event loop that outlives the child
// (the main thread): lines are read and callbacks run there, and the child is
// killed when the thread that started it ends.
class SpawnedProcess {
public:
    enum class Stream { Stdout = 0, Stderr = 1 };

    // Receives every line of both streams, without its terminator (CR, LF or
    // CRLF); invalid UTF-8 reads as U+FFFD. Runs on the owner's thread, one
    // call at a time, and delays reading while it runs: keep it short. The
    // line is valid only during the call. If it throws, the child tree is
    // ended, no further line is delivered and WaitAsync rethrows.
    using LineCallback = std::function<void(Stream, const QString&)>;

    // The same lines before decoding, for a caller that decodes them into
    // storage of its own; valid only during the call.
    using ByteLineCallback = std::function<void(Stream, QByteArrayView)>;
    struct ByteLines {};

    // The group of one child; ends everything in it at once.
    class JobHandle {
    public:
        static JobHandle Create();
        JobHandle(const JobHandle&) = delete;
        JobHandle& operator=(const JobHandle&) = delete;
        ~JobHandle() { Dispose(); }

        // Takes over the group the child leads.
        void Assign(qint64 leader);
        // Kills the group; false when it reached nothing.
        bool Terminate() noexcept;
        // Kills what still runs in the group, then forgets it. Idempotent.
        void Dispose() noexcept;

    private:
        JobHandle() = default;
        std::mutex mutex_;
        qint64 group_ = 0;
    };

    // Starts the child before it returns. environment: changes to the
    // program's own environment, or none to inherit it unchanged (but for
    // the variables of SetForThisProcessOnly, which every child gets as
    // they came).
    // workingDirectory: none means the temporary folder. Throws
    // std::system_error when the child cannot be started, with the errno of
    // the step that failed (entering the folder, running the program) and
    // nothing left running or open.
    SpawnedProcess(const QString& fileName, const QStringList& arguments,
                   const std::optional<EnvironmentMap>& environment, LineCallback onLine,
                   const std::optional<QString>& workingDirectory = std::nullopt);
    SpawnedProcess(ByteLines, const QString& fileName, const QStringList& arguments,
                   const std::optional<EnvironmentMap>& environment, ByteLineCallback onLine,
                   const std::optional<QString>& workingDirectory = std::nullopt);
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;
    ~SpawnedProcess();

    // The child's exit code (128 + signal number when a signal ended it),
    // once it has exited and every line callback has returned.
    QCoro::Task<int> WaitAsync();

    // Ends the child and its descendants. Any thread, any time; never throws.
    void KillTree() noexcept;

    // Ends whatever still runs and releases the child. Idempotent.
    void Dispose() noexcept;

    // The child's process id, which is also its group id.
    qint64 ProcessId() const { return processId_; }

private:
    // One output stream: the pipe's read end and the line it is in.
    struct Channel {
        int Fd = -1;
        std::unique_ptr<QSocketNotifier> Notifier;
        QByteArray Pending;
        bool SkipLineFeed = false;
    };
    struct EndAwaiter {
        SpawnedProcess* Owner;
        int Result = 0;
        std::exception_ptr Error;
        std::coroutine_handle<> Handle;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        int await_resume();
    };

    void Start(const QString& fileName, const QStringList& arguments,
               const std::optional<EnvironmentMap>& environment,
               const std::optional<QString>& workingDirectory);
    qsizetype Read(Stream stream, qsizetype limit);
    void Drain(Stream stream);
    void Close(Stream stream) noexcept;
    void Feed(Stream stream, const char* data, qsizetype size);
    void Deliver(Stream stream, const char* data, qsizetype size);
    void End(int exitCode);

    JobHandle job_;
    QProcess* process_ = nullptr;
    LineCallback onLine_;
    ByteLineCallback onBytes_;
    Channel channels_[2];
    std::unique_ptr<char[]> readBuffer_;
    QString line_;
    std::exception_ptr callbackError_;
    qint64 processId_ = 0;
    bool ended_ = false;
    int exitCode_ = 0;
    std::vector<EndAwaiter*> waiters_;
};

// Sets a variable that only this process is to see, a setting for the libraries it runs:
// every child that a SpawnedProcess starts gets the variable as the process came with it, or
// goes without it when it came without.
void SetForThisProcessOnly(const char* name, const QByteArray& value);
// The same for a variable that this process is to go without.
void UnsetForThisProcessOnly(const char* name);
// This process's environment as "NAME=value" entries, with the variables above as they came:
// what every child gets, and what a program that this process becomes through exec is to get.
std::vector<QByteArray> EnvironmentAsItCame();

}  // namespace Vantrel
