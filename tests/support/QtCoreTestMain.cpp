// SPDX-License-Identifier: MIT
// The main of the gtest cases that need a QCoreApplication alive for the whole run, for its event loop and
// its bus connections.

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
