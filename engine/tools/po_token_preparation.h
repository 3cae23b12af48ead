#pragma once

// The steps of the token provider's preparation at install time. PoTokenHelper::PrepareAsync
// runs them in this order, with PoTokenHelper::CheckLockfile between the package install and
// the self-test.

#include <stop_token>

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include "tools/tool_source.h"

namespace Vantrel::PoTokenPreparation {

// Keeps only the script, its manifest and its lockfile of the unpacked source
// (PoTokenHelper::KeepScriptOnly), trims the manifest (PoTokenHelper::LeaveOutUnused) and
// returns the shipped lockfile. Any failure is UnexpectedRelease "bgutil source: ...".
// Blocks: run it off the event loop's thread.
QByteArray TrimSource(const QString& directory, const QString& serverHome, const QString& lockPath);

// Lets deno install the script's packages in serverHome, with its download cache in the
// install's scratch folder. A non-zero exit is NotRunnable.
QCoro::Task<> InstallPackages(const ToolInstall& install, QString serverHome, std::stop_token token);

// Runs the script once; it must exit 0 and print the install's version last. NotRunnable otherwise.
QCoro::Task<> SelfTest(const ToolInstall& install, std::stop_token token);

}  // namespace Vantrel::PoTokenPreparation
