#pragma once

#include <QApplication>

// One QApplication per test executable, made on first use (window tests run offscreen).
inline QApplication& TestApplication() {
    static int argc = 1;
    static char name[] = "ratewick_ui_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}
