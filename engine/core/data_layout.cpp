/*
 * Turns a data root into the fixed paths of its parts by joining a relative name onto it. Nothing
 * is created or checked on disk, and nested names such as tools/state.json build on the same join.
 */
#include "core/data_layout.h"

#include <QDir>

#include "core/engine.h"

namespace Vantrel::DataLayout {

namespace {

// QDir::filePath puts name under folder with one separator between them; when name is absolute it
// is returned unchanged.
QString Join(const QString& folder, const QString& name) {
    return QDir(folder).filePath(name);
}

}  // namespace

// A given root is returned unchanged; only when none is given does the default folder come in,
// computed once by Engine.
QString Root(const std::optional<QString>& root) {
    return root ? *root : Engine::DataFolder();
}

QString Tools(const QString& root) {
    return Join(root, QStringLiteral("tools"));
}

QString ToolState(const QString& root) {
    return Join(Tools(root), QStringLiteral("state.json"));
}

QString Cache(const QString& root) {
    return Join(root, QStringLiteral("cache"));
}

QString Lookups(const QString& root) {
    return Join(root, QStringLiteral("lookups"));
}

QString Jobs(const QString& root) {
    return Join(root, QStringLiteral("jobs"));
}

QString SignIn(const QString& root) {
    return Join(root, QStringLiteral("signin"));
}

QString History(const QString& root) {
    return Join(root, QStringLiteral("history.json"));
}

QString Settings(const QString& root) {
    return Join(root, QStringLiteral("settings.json"));
}

QString CrashLog(const QString& root) {
    return Join(root, QStringLiteral("crash.log"));
}

QString InstanceLock(const QString& root) {
    return Join(root, QStringLiteral("tarvio.lock"));
}

QString HelpPage(const QString& root) {
    return Join(root, QStringLiteral("help/index.html"));
}

}  // namespace Vantrel::DataLayout
