#include <QApplication>

#include <gtest/gtest.h>

// Window tests need one QApplication for the whole run. It lives in main so that it is gone
// before the exit handlers run, which destroy Qt's own statics (Qt Test's input devices).
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
