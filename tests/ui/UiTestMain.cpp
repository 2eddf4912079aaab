// One QApplication for every case: the window tests need it alive, and the quit tests run its loop
// once each.

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The listing run of gtest_discover_tests gets no test environment, and needs no display either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", OSKEL_UI_TEST_PLATFORM);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
