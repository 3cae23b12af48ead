#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <ostream>

#include <gtest/gtest.h>

#include "support/await.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QTemporaryDir>

// Readable QString values in gtest's failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace Vantrel::Testing {


// Runs the action and returns the error record carried by the exception it
// threw; a test failure, and the family's default, when it threw none.
template <typename Exception>
auto FailureOf(const std::function<void()>& action) {
    using Error = std::remove_cvref_t<decltype(std::declval<const Exception&>().Error())>;
    try {
        action();
    } catch (const Exception& e) {
        return Error(e.Error());
    }
    ADD_FAILURE() << "the action threw no " << typeid(Exception).name();
    return Error{};
}

// Spins the event loop until the condition holds or the time is up. The
// time-out only guards against a hang: the default is generous, for loaded machines.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Spins the event loop for at least the given time, and at least once.
void Spin(std::chrono::milliseconds duration);

// The folder of test doubles and data, and the build folder.
QString FixturesDir();
QString BuildDir();

// Sets an environment variable, or with none removes it, for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<QByteArray>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    QByteArray old_;
    bool had_;
};

// Writes a file (creating its folders) and returns its path.
QString WriteFile(const QString& path, const QByteArray& content);
QByteArray ReadFile(const QString& path);

// Runs body in a forked child that has dropped to the user "nobody" when the
// test runs as root (root ignores permission bits), and returns its exit
// code (-1 when the child could not run). The child must not touch the event
// loop; gtest assertions inside it are not seen, so encode results in the code.
// When the child cannot reach the folder mustReach (a temporary folder under
// a private home), it returns kUnreachable without running body.
constexpr int kUnreachable = 77;
int RunUnprivileged(const std::function<int()>& body, const QString& mustReach = {});

}  // namespace Vantrel::Testing
