#pragma once

#include <exception>

#include <QString>

// The crash log: one entry per failure that ends the process, written with
// what was set up at install time, since the heap may be what failed.
namespace Tarvio {

// From now on every exception that escapes to the top appends one entry to
// `file`: out of an event handler or slot, out of a coroutine nobody
// awaits, or std::terminate for any other reason. The process then ends
// as it would have without the log.
void InstallCrashLog(const QString& file);

// Appends one entry for the failure (none: the exception being handled,
// if any) to the installed file, making its folder when it is missing.
// Failures to write are ignored; it never throws.
void WriteCrashLog(std::exception_ptr failure = nullptr) noexcept;

}  // namespace Tarvio
