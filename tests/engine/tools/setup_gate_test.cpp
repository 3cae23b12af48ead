#include "tools/setup_gate.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "core/cancellation.h"
#include "core/delay.h"
#include "support/test_support.h"

namespace Vantrel {
namespace {

// Holds the gate for ms milliseconds, or, given `open`, until it is set.
QCoro::Task<> Hold(SetUpGate& gate, QString name, QStringList& log, std::stop_token token, int ms,
                   const bool* open = nullptr) {
    co_await gate.AcquireAsync(token);
    log.append(name + " in");
    if (open) {
        while (!*open) co_await Delay(std::chrono::milliseconds(1));
    } else {
        co_await Delay(std::chrono::milliseconds(ms));
    }
    log.append(name + " out");
    gate.Release();
}

QCoro::Task<> Guarded(SetUpGate& gate, QString name, QStringList& log, std::stop_token token, int ms,
                      int& ended, const bool* open = nullptr) {
    try {
        co_await Hold(gate, name, log, token, ms, open);
    } catch (const OperationCanceled&) {
        log.append(name + " cancelled");
    }
    ++ended;
}

TEST(SetUpGateTest, HoldersTakeTurnsInOrderAndACancelledWaiterLeavesTheQueue) {
    SetUpGate gate;
    QStringList log;
    std::stop_source second;
    int ended = 0;
    bool aMayGo = false;  // a holds the gate until b has left the queue
    auto a = Guarded(gate, "a", log, {}, 0, ended, &aMayGo);
    auto b = Guarded(gate, "b", log, second.get_token(), 10, ended);
    auto c = Guarded(gate, "c", log, {}, 10, ended);
    Testing::Spin(std::chrono::milliseconds(10));
    second.request_stop();
    ASSERT_TRUE(Testing::WaitUntil([&] { return log.contains("b cancelled"); }));
    aMayGo = true;
    ASSERT_TRUE(Testing::WaitUntil([&] { return ended == 3; }));
    EXPECT_EQ(log, (QStringList{"a in", "b cancelled", "a out", "c in", "c out"}));

    // Open again: the next one goes straight in.
    Testing::Await(Hold(gate, "d", log, {}, 0));
    EXPECT_EQ(log.last(), "d out");
}

TEST(SetUpGateTest, AStoppedTokenNeverEnters) {
    SetUpGate gate;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(Testing::Await(gate.AcquireAsync(stop.get_token())), OperationCanceled);
    Testing::Await(gate.AcquireAsync({}));
    gate.Release();
}

}  // namespace
}  // namespace Vantrel
