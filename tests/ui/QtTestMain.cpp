// Test main for the window tests: the QApplication lives for the whole run and is gone before
// static destructors run (Qt's input devices must not outlive it).
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    // Offscreen unless a display platform is asked for (e.g. xcb under Xvfb); test discovery
    // runs the binary without the tests' environment.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // What the program keeps between runs goes to a state directory of the test run's own,
    // never the user's.
    const QTemporaryDir state;
    qputenv("XDG_STATE_HOME", state.path().toUtf8());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
