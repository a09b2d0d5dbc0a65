#include "ui/ErrorBox.h"

#include <QMessageBox>

namespace {
ErrorBox::Observer& CurrentObserver() {
    static ErrorBox::Observer observer;
    return observer;
}
} // namespace

void ErrorBox::Show(QWidget* parent, const QString& text) {
    const QString caption = QStringLiteral("Error");
    if (CurrentObserver()) {
        CurrentObserver()(caption, text);
        return;
    }
    // The caption, the text and an OK button, nothing more. Centred over its window while that
    // is shown; a window not yet shown (the start-up's box) has no place to centre on, so the
    // box then belongs to no window and the toolkit centres it on the screen.
    QWidget* owner = parent != nullptr && parent->isVisible() ? parent : nullptr;
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

void ErrorBox::SetObserverForTesting(Observer observer) {
    CurrentObserver() = std::move(observer);
}
