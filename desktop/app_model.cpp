#include "app_model.h"

#if __has_include("app_settings.h")
#include "app_settings.h"
#else
namespace Tarvio {
class AppSettings {};
}  // namespace Tarvio
#endif

#include "download/download_queue.h"
#include "tools/tool_manager.h"

namespace Tarvio {

AppModel::AppModel(QObject* parent) : AppModel(EngineParts{}, parent) {}

AppModel::AppModel(EngineParts parts, QObject* parent)
    : QObject(parent), root_(parts.Root), settings_(std::make_unique<AppSettings>()), tools_(parts.Tools) {}

AppModel::~AppModel() = default;

QString AppModel::DataRoot() const { return root_.value_or(QString()); }

QCoro::Task<> AppModel::LaunchAsync() { co_return; }
QCoro::Task<> AppModel::RunSetupAsync() { co_return; }
QCoro::Task<QString> AppModel::UpdateEngineAsync() { co_return QString(); }

std::optional<QUuid> AppModel::Add(const QString&) { return std::nullopt; }
QCoro::Task<> AppModel::PasteLinkAsync() { co_return; }
void AppModel::AddLinksFromEnvironment() {}

void AppModel::Download(const Vantrel::QueueItem&) {}
void AppModel::DownloadAll() {}
void AppModel::SetMode(Vantrel::Mode, const Vantrel::QueueItem&) {}
void AppModel::SetModeForAll(Vantrel::Mode) {}
void AppModel::SetFolder(Vantrel::Mode, const QString&) {}

void AppModel::Open(const Vantrel::QueueItem&) {}
void AppModel::ShowInFolder(const Vantrel::QueueItem&) {}
void AppModel::OpenWebPage(const QUrl&) {}

const std::optional<QString>& AppModel::Root() {
    static const std::optional<QString> root = ReadRoot();
    return root;
}
std::optional<QString> AppModel::ReadRoot() { return std::nullopt; }
QString AppModel::DefaultFolder() { return QString(); }
QString AppModel::Version() { return QStringLiteral(TARVIO_VERSION); }
const QUrl& AppModel::DocsUri() {
    static const QUrl uri;
    return uri;
}

void AppModel::NoteProgress(double) {}
void AppModel::SetSetup(SetupState) {}
void AppModel::SetInputProblem(std::optional<QString>) {}
QString AppModel::FolderFor(Vantrel::Mode) const { return QString(); }

}  // namespace Tarvio
