#include "single_instance.h"

#include <cstdlib>

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/data_layout.h"
#include "platform/file_moves.h"
#include "platform/known_folders.h"
#include "session_bus.h"

namespace Tarvio {

namespace {

const QString kPath = QStringLiteral("/com/zendrik/Tarvio");
const QString kInterface = QStringLiteral("com.zendrik.Tarvio.Window");
const QString kShow = QStringLiteral("Show");
// A second start ends at once: it waits this long at most for the running copy's answer.
constexpr int kTimeoutMs = 2000;

using Vantrel::Platform::FileLock;

// The instances of this process, whose locks an exec may keep.
QList<SingleInstance*>& Instances() {
    static QList<SingleInstance*> instances;
    return instances;
}

// The lock that an earlier program of this process held and left open through exec (a
// restart into an update): its descriptor of the same file, without close-on-exec. The
// process's own descriptors all close on exec, so they are never taken for it.
FileLock Inherited(const QString& path) {
    struct stat file {};
    if (::lstat(QFile::encodeName(path).constData(), &file) != 0) return {};
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors) return {};
    FileLock found;
    while (const dirent* entry = ::readdir(descriptors)) {
        bool number = false;
        const int fd = QByteArray(entry->d_name).toInt(&number);
        if (!number || fd == ::dirfd(descriptors)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        struct stat open {};
        if (flags < 0 || (flags & FD_CLOEXEC) || ::fstat(fd, &open) != 0) continue;
        if (open.st_dev != file.st_dev || open.st_ino != file.st_ino) continue;
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        found = FileLock::TryDescriptor(fd, FileLock::Kind::Exclusive);
        if (found.IsTaken()) break;
    }
    ::closedir(descriptors);
    return found;
}

FileLock TakeOrAdopt(const QString& path) {
    FileLock lock = FileLock::Try(path, FileLock::Kind::Exclusive, true);
    if (lock.Result() != FileLock::Outcome::Busy) return lock;
    FileLock inherited = Inherited(path);
    return inherited.IsTaken() ? std::move(inherited) : std::move(lock);
}

// What is wrong with a lock that is there but cannot serve.
QString Unusable(const QString& path, int error) {
    const QString shown = QDir::toNativeSeparators(path);
    QString problem;
    switch (error) {
    case ELOOP: problem = shown + QStringLiteral(" is a link"); break;
    case EISDIR: problem = shown + QStringLiteral(" is a folder"); break;
    case ENODEV: problem = shown + QStringLiteral(" isn't a regular file"); break;
    default:
        problem = shown + QStringLiteral(" can't be opened (") + Vantrel::Platform::ErrorText(error) +
                  QStringLiteral(")");
    }
    return QStringLiteral("Tarvio can't lock its data folder: ") + problem + u'.';
}

// A hash of the folder's real path: one folder reached through links is still one folder.
// The path is bytes: as text, folders whose names aren't UTF-8 would all be one.
QString FolderKey(const QString& dataRoot) {
    QByteArray path = QFile::encodeName(QFileInfo(dataRoot).absoluteFilePath());
    if (char* real = ::realpath(path.constData(), nullptr)) {
        path = real;
        std::free(real);
    }
    return QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(32));
}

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

SingleInstance::SingleInstance(QString dataRoot) : root_(std::move(dataRoot)) { Instances().append(this); }

SingleInstance::~SingleInstance() {
    Instances().removeOne(this);
    if (!listener_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(BusName(root_));
    bus.unregisterObject(kPath);
}

SingleInstance::Claim SingleInstance::Acquire() {
    QDir().mkpath(root_);
    const QString file = Vantrel::DataLayout::InstanceLock(root_);
    FileLock folder = TakeOrAdopt(file);
    switch (folder.Result()) {
    case FileLock::Outcome::Taken: break;
    case FileLock::Outcome::Busy: return Claim::HeldElsewhere;
    case FileLock::Outcome::Unusable: throw LockError(Unusable(file, folder.Error()).toStdString());
    case FileLock::Outcome::Missing:
    case FileLock::Outcome::Unsupported:
        // A folder that cannot be written, or one on a file system without locks.
        unlockedReason_ = QDir::toNativeSeparators(file) + QStringLiteral(": ") +
                          Vantrel::Platform::ErrorText(folder.Error());
        break;
    }
    // Also where every copy of this user finds it whatever the data folder allows, so that
    // a copy that could not lock the folder still keeps the next one out.
    const QString runtime = RuntimeLock(root_);
    FileLock beside = runtime.isEmpty() ? FileLock() : TakeOrAdopt(runtime);
    if (beside.Result() == FileLock::Outcome::Busy) return Claim::HeldElsewhere;
    if (beside.Result() == FileLock::Outcome::Unusable && !folder.IsTaken())
        throw LockError(Unusable(runtime, beside.Error()).toStdString());
    folderLock_ = std::move(folder);
    runtimeLock_ = std::move(beside);
    // The reason stays while the folder's own lock isn't held: a copy started without this
    // runtime folder can't see the lock in it, and may be running on the folder too.
    if (folderLock_.IsTaken()) unlockedReason_.clear();
    return folderLock_.IsTaken() || runtimeLock_.IsTaken() ? Claim::Owned : Claim::Unlocked;
}

void SingleInstance::KeepAcrossExec(bool keep) {
    for (const SingleInstance* instance : Instances()) {
        instance->folderLock_.KeepAcrossExec(keep);
        instance->runtimeLock_.KeepAcrossExec(keep);
    }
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
    // A bus name cannot hold a path.
    return QStringLiteral("com.zendrik.Tarvio.Folder_") + FolderKey(dataRoot);
}

QString SingleInstance::RuntimeLock(const QString& dataRoot) {
    // Its name is one that anyone can work out: in a folder that others may write in, another
    // user could make it and hold it.
    const QString runtime = Vantrel::Platform::RuntimeFolder();
    if (runtime.isEmpty()) return {};
    return runtime + QStringLiteral("/tarvio-") + FolderKey(dataRoot) + QStringLiteral(".lock");
}

}  // namespace Tarvio
