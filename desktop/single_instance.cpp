#include "single_instance.h"

#include <cstdlib>
#include <optional>

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include "core/data_layout.h"
#include "platform/file_moves.h"
#include "start_environment.h"

namespace Tarvio {

namespace {

const QString kPath = QStringLiteral("/com/zendrik/Tarvio");
const QString kInterface = QStringLiteral("com.zendrik.Tarvio.Window");
const QString kShow = QStringLiteral("Show");
// A second start ends at once: it waits this long at most for the running copy's answer.
constexpr int kTimeoutMs = 2000;
// An empty lock file this old was not being written: its owner died before it wrote.
constexpr qint64 kEmptyLockAgeMs = 10000;

}  // namespace

class SingleInstance::Listener : public QDBusVirtualObject {
public:
    explicit Listener(std::function<void()> show) : show_(std::move(show)) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kInterface || message.member() != kShow) return false;
        // The window is raised from the main thread's loop, whichever thread the bus calls on.
        QMetaObject::invokeMethod(this, show_, Qt::QueuedConnection);
        return connection.send(message.createReply());
    }
    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"%1\"><method name=\"%2\"/></interface>")
            .arg(kInterface, kShow);
    }

private:
    std::function<void()> show_;
};

SingleInstance::SingleInstance(QString dataRoot)
    : root_(std::move(dataRoot)), lock_(Vantrel::DataLayout::InstanceLock(root_)) {
    // Only a dead owner leaves a stale lock, however long a copy runs.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (!listener_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(BusName(root_));
    bus.unregisterObject(kPath);
}

bool SingleInstance::Acquire() {
    QDir().mkpath(root_);
    if (lock_.tryLock() || lock_.error() != QLockFile::LockFailedError) return true;
    return RemoveUnheldLock();
}

// QLockFile judges a lock by the process it names, and that can outlive the lock's owner: a
// restart into an update is this same process after exec, and a killed copy's number can pass
// to another process of the same name. The owner's flock, which ends with it, decides.
bool SingleInstance::RemoveUnheldLock() {
    // The name QLockFile removes stale locks under, so that two starts never remove a lock
    // that one of them has just made; held until this start holds its own.
    QLockFile removal(lock_.fileName() + QStringLiteral(".rmlock"));
    if (!removal.tryLock()) return false;
    const QString file = lock_.fileName();
    const std::optional<bool> held = Vantrel::Platform::IsFlockHeld(file);
    if (held == true) return false;
    if (held == false) {
        QString host;
        const bool written = lock_.getLockInfo(nullptr, &host, nullptr);
        // A folder shared with another machine may not share its flocks.
        if (written && host != QSysInfo::machineHostName()) return false;
        // A lock is empty for a moment after it is made and before its owner takes it.
        const qint64 age = QFileInfo(file).lastModified().msecsTo(QDateTime::currentDateTime());
        if (!written && qAbs(age) < kEmptyLockAgeMs) return false;
        if (!lock_.removeStaleLockFile()) return false;
    } else if (QFileInfo::exists(file)) {
        // A file system without flock: QLockFile's own judgement stands.
        return false;
    }
    return lock_.tryLock() || lock_.error() != QLockFile::LockFailedError;
}

void SingleInstance::Listen(std::function<void()> show) {
    if (!HasSessionBus()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    listener_ = std::make_unique<Listener>(std::move(show));
    if (!bus.registerVirtualObject(kPath, listener_.get()) || !bus.registerService(BusName(root_))) {
        bus.unregisterObject(kPath);
        listener_.reset();
    }
}

bool SingleInstance::AskToShow() const {
    if (!HasSessionBus()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(BusName(root_), kPath, kInterface, kShow);
    call.setAutoStartService(false);
    return bus.call(call, QDBus::Block, kTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

QString SingleInstance::BusName(const QString& dataRoot) {
    // A bus name cannot hold a path; one folder reached through links is still one folder. The
    // path the links lead to is bytes: as text, folders whose names aren't UTF-8 would all be
    // one.
    QByteArray path = QFile::encodeName(QFileInfo(dataRoot).absoluteFilePath());
    if (char* real = ::realpath(path.constData(), nullptr)) {
        path = real;
        std::free(real);
    }
    const QByteArray hash = QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(32);
    return QStringLiteral("com.zendrik.Tarvio.Folder_") + QString::fromLatin1(hash);
}

}  // namespace Tarvio
