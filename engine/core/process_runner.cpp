#include "core/process_runner.h"

#include <algorithm>
#include <new>

#include <QFuture>
#include <QStringDecoder>
#include <QtConcurrent>

#include "core/cancellation.h"
#include "core/spawned_process.h"
#include "platform/huge_pages.h"

namespace Vantrel {

namespace {

// Gathers a stream's lines, decoded straight into one buffer that grows ahead
// of them. Fresh memory costs more than reading: past a couple of megabytes
// the text moves into a block of 512 MB, hinted for huge pages, and stays
// there while it fills (growing it in place would remap it and split its
// huge pages), while the thread pool faults in the stretch ahead of the
// writing. Only the pages reached cost memory; the rest of the block is given
// back at the end.
class Gathered {
public:
    Gathered() = default;
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    ~Gathered() { faultingIn_.waitForFinished(); }

    void Append(QByteArrayView line) {
        // UTF-8 never decodes to more UTF-16 units than it has bytes.
        const qsizetype needed = used_ + line.size() + 1;
        if (needed > text_.size()) Grow(needed);
        QChar* end = decoder_.appendToBuffer(text_.data() + used_, line);
        *end++ = u'\n';
        used_ = end - text_.constData();
        if (faultedTo_ - used_ < Stretch && faultedTo_ < text_.size()) FaultInAhead();
    }

    QString Take() {
        faultingIn_.waitForFinished();
        text_.truncate(used_);
        if (text_.capacity() - used_ > 4096) text_.squeeze();
        used_ = 0;
        faultedTo_ = 0;
        return std::move(text_);
    }

private:
    static constexpr qsizetype Large = 1 << 20;
    // 512 MB of address space; past it, doubling is enough.
    static constexpr qsizetype Largest = 256 << 20;
    // 16 MB: a few milliseconds of writing.
    static constexpr qsizetype Stretch = 8 << 20;

    void Grow(qsizetype needed) {
        faultingIn_.waitForFinished();
        const qsizetype size = text_.size();
        const qsizetype doubled = std::max<qsizetype>(needed, size * 2);
        QString grown;
        if (needed >= Large && size < Largest) {
            try {
                grown = QString(std::max(needed, Largest), Qt::Uninitialized);
            } catch (const std::bad_alloc&) {
                // Address space is short here; grow as usual.
            }
        }
        if (grown.isNull()) grown = QString(doubled, Qt::Uninitialized);
        Platform::PreferHugePages(grown.constData(), grown.size() * sizeof(QChar));
        std::copy_n(text_.constData(), used_, grown.data());
        text_ = std::move(grown);
        // Small buffers fault in as they fill.
        faultedTo_ = text_.size() < Large ? text_.size() : used_;
    }

    // One stretch at a time; the writer faults in for itself if it catches up.
    void FaultInAhead() {
        if (!faultingIn_.isFinished()) return;
        const qsizetype from = std::max(faultedTo_, used_);
        const qsizetype count = std::min(text_.size() - from, Stretch);
        QChar* const start = text_.data() + from;
        faultingIn_ = QtConcurrent::run([start, count] {
            Platform::FaultInForWriting(start, static_cast<std::size_t>(count) * sizeof(QChar));
        });
        faultedTo_ = from + count;
    }

    // Every line decodes on its own, so a broken sequence at the end of one
    // becomes U+FFFD instead of swallowing the start of the next.
    QStringDecoder decoder_{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless};
    // Its size is the room the buffer has; the first used_ units are text.
    QString text_;
    qsizetype used_ = 0;
    qsizetype faultedTo_ = 0;
    // Done before the buffer moves or is given back.
    QFuture<void> faultingIn_;
};

}  // namespace

QCoro::Task<ProcessRunner::Output> ProcessRunner::RunAsync(QString fileName, QStringList arguments,
                                                           std::stop_token token,
                                                           std::optional<EnvironmentMap> environment,
                                                           std::optional<QString> workingDirectory) {
    // Callbacks run one at a time on this thread, so the buffers need no lock.
    Gathered out;
    Gathered err;
    auto onLine = [&out, &err](SpawnedProcess::Stream stream, QByteArrayView line) {
        (stream == SpawnedProcess::Stream::Stdout ? out : err).Append(line);
    };
    SpawnedProcess process(SpawnedProcess::ByteLines{}, fileName, arguments, environment, onLine,
                           workingDirectory);
    int status = 0;
    {
        // Runs at once for a token that is already stopped; its destructor
        // waits for a kill still running on another thread.
        std::stop_callback onStop(token, [&process] { process.KillTree(); });
        status = co_await process.WaitAsync();
    }
    ThrowIfCancelled(token);
    co_return Output{status, out.Take(), err.Take()};
}

}  // namespace Vantrel
