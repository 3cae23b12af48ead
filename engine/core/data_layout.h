#pragma once

#include <optional>

#include <QString>

// Where everything lives inside the data folder. Every component takes its paths from here.
namespace Vantrel::DataLayout {

// The data root: the given one, or Engine::DataFolder() when none is given.
QString Root(const std::optional<QString>& root);

// The downloaded tools, one folder per tool.
QString Tools(const QString& root);
// Which tool versions are installed: "tools/state.json".
QString ToolState(const QString& root);
// yt-dlp's, deno's and the token provider's caches.
QString Cache(const QString& root);
// The saved descriptions of looked-up links.
QString Lookups(const QString& root);
// One scratch folder per running download.
QString Jobs(const QString& root);
// The sign-in cookies and browser profile.
QString SignIn(const QString& root);
// The saved links: "history.json".
QString History(const QString& root);
// The desktop's settings: "settings.json".
QString Settings(const QString& root);
// The desktop's record of a crash: "crash.log".
QString CrashLog(const QString& root);
// The lock of the one copy of the desktop that runs in the folder: "tarvio.lock".
QString InstanceLock(const QString& root);
// The desktop's help page, copied out so a browser can open it: "help/index.html".
QString HelpPage(const QString& root);

}  // namespace Vantrel::DataLayout
