/*
 * Checks Family, through Shape, which can hold either of the kinds Circle and Label. Is and As ask
 * which kind a value holds, and equality compares the kind first and then the members. Also checks
 * that Delay waits about as long as asked and throws OperationCanceled once its stop token is
 * stopped, whether that happens during the wait or before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include "core/cancellation.h"
#include "core/delay.h"
#include "core/family.h"
#include "support/test_support.h"

using namespace Vantrel;
using namespace std::chrono_literals;

namespace {

struct ShapeKinds {
    struct Circle {
        double Radius = 0;
        // Each kind defaults operator== so that equal members make equal kinds.
        bool operator==(const Circle&) const = default;
    };
    struct Label {
        QString Text;
        bool operator==(const Label&) const = default;
    };
};

// Inheriting Family's constructors lets a Circle or Label convert straight into a Shape, as the
// tests below do.
struct Shape : Family<ShapeKinds, ShapeKinds::Circle, ShapeKinds::Label> {
    using Family::Family;
};

}  // namespace

TEST(Family, KindsCompareByKindAndMembers) {
    const Shape circle = Shape::Circle{2};
    EXPECT_TRUE(circle.Is<Shape::Circle>());
    EXPECT_FALSE(circle.Is<Shape::Label>());
    ASSERT_NE(circle.As<Shape::Circle>(), nullptr);
    EXPECT_EQ(circle.As<Shape::Circle>()->Radius, 2);
    // For a kind the value does not hold, As gives null rather than throwing.
    EXPECT_EQ(circle.As<Shape::Label>(), nullptr);
    EXPECT_EQ(circle, Shape(Shape::Circle{2}));
    EXPECT_NE(circle, Shape(Shape::Circle{3}));
    EXPECT_NE(Shape(Shape::Label{"a"}), Shape(Shape::Circle{0}));
}

TEST(Delay, WaitsAndHonoursCancellation) {
    QElapsedTimer clock;
    clock.start();
    Testing::Await(Delay(50ms));
    // The bound sits 5 ms under the requested 50 ms to allow for timer imprecision.
    EXPECT_GE(clock.elapsed(), 45);

    // Stopped during a wait longer than the hang guard.
    std::stop_source source;
    QTimer::singleShot(20ms, [&] { source.request_stop(); });
    clock.restart();
    // The stop comes 20 ms into a 60 s wait, so the delay must end early with OperationCanceled,
    // and the 30 s bound shows it did not run its full length.
    EXPECT_THROW(Testing::Await(Delay(60s, source.get_token())), OperationCanceled);
    EXPECT_LT(clock.elapsed(), 30000);

    // Already stopped: fails at once.
    EXPECT_THROW(Testing::Await(Delay(10s, source.get_token())), OperationCanceled);
}
