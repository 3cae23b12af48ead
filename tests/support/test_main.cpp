#include <gtest/gtest.h>

#include <QCoreApplication>

// Every test program runs on a Qt event loop, as the engine does.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
