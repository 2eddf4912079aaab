// SPDX-License-Identifier: MIT
// One QApplication for every case: the window tests need it alive, and the quit tests run its loop
// once each.

#include <QApplication>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    // The listing run of gtest_discover_tests gets no test environment, and needs no display either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", OSKEL_UI_TEST_PLATFORM);
    // A scale factor for this run, which Qt reads only as it starts.
    const std::string scaleFlag = "--qt-scale-factor=";
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(scaleFlag))
            qputenv("QT_SCALE_FACTOR", argv[i] + scaleFlag.size());
    }
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
