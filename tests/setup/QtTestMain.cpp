// GoogleTest main for the dialog's tests: one QApplication, offscreen unless told otherwise.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("StockLinkSetup"));
    return RUN_ALL_TESTS();
}
