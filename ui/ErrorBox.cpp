#include "ErrorBox.h"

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
    QMessageBox::critical(parent, caption, text, QMessageBox::Ok);
}

void ErrorBox::SetObserverForTesting(Observer observer) {
    CurrentObserver() = std::move(observer);
}
