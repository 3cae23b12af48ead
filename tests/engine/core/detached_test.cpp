/*
 * Checks that a coroutine handed to StartDetached runs on without being awaited, and that an
 * exception escaping it reaches the handler set with SetDetachedFailureHandler. With no handler
 * set, such an exception must end the process. The fixture installs a handler that appends each
 * exception's message to failures_ and removes it again in TearDown, so each test starts and ends
 * with no handler. Results are polled with Testing::WaitUntil, because the tests receive nothing
 * from StartDetached to wait on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>

#include <QList>
#include <QString>

#include "core/delay.h"
#include "core/detached.h"
#include "support/test_support.h"

using namespace Vantrel;
using namespace std::chrono_literals;

namespace {

QCoro::Task<> FailNow() {
    throw std::runtime_error("failed at once");
    // The co_return makes this a coroutine, so the throw happens inside the started task rather
    // than in the call c.start(), which would throw straight into the test.
    co_return;
}

QCoro::Task<> FailLater() {
    co_await Delay(10ms);
    throw std::runtime_error("failed after a wait");
}

QCoro::Task<> FinishLater(bool& finished) {
    co_await Delay(10ms);
    co_await Delay(10ms);
    finished = true;
}

// Rethrowing is the only way to reach the message; only failures derived from std::exception are
// caught here, and any other kind leaves the handler.
QString MessageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

class DetachedTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetDetachedFailureHandler(
            [this](std::exception_ptr failure) { failures_.append(MessageOf(failure)); });
    }
    void TearDown() override { SetDetachedFailureHandler({}); }

    QList<QString> failures_;
};

TEST_F(DetachedTest, FailureReachesTheHandler) {
    struct Case {
        const char* name;
        QCoro::Task<> (*start)();
        QString message;
    };
    const Case cases[] = {
        {"fails before its first wait", FailNow, "failed at once"},
        {"fails after a wait", FailLater, "failed after a wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        failures_.clear();
        StartDetached(c.start());
        // The list is cleared per case, so the first message to arrive must be this case's, and
        // the equality below also shows no second message came with it.
        ASSERT_TRUE(Testing::WaitUntil([&] { return !failures_.isEmpty(); }));
        EXPECT_EQ(failures_, QList<QString>{c.message});
    }
}

TEST_F(DetachedTest, RunsToItsEndAndSuccessCallsNothing) {
    bool finished = false;
    StartDetached(FinishLater(finished));
    // FinishLater suspends at its first Delay, so StartDetached returns before the body has
    // finished.
    EXPECT_FALSE(finished);
    ASSERT_TRUE(Testing::WaitUntil([&] { return finished; }));
    // Gives any late failure report 50 ms to arrive before checking that none did.
    Testing::Spin(50ms);
    EXPECT_TRUE(failures_.isEmpty());
}

TEST(DetachedDeathTest, WithoutHandlerAFailureEndsTheProcess) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary
    // instead of forking the current, possibly multithreaded, process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SetDetachedFailureHandler({});
            StartDetached(FailNow());
        },
        "failed at once");
}

}  // namespace
