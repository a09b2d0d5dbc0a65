#pragma once

#include <functional>

#include <QString>

class QWidget;

// Every message the user must see goes through here: a modal box with the caption "Error",
// the text and an OK button. Tests install an observer, which then receives the caption and
// text instead of a blocking box being shown.
class ErrorBox final {
  public:
    using Observer = std::function<void(const QString& caption, const QString& text)>;

    static void Show(QWidget* parent, const QString& text);
    // An empty observer restores the real box.
    static void SetObserverForTesting(Observer observer);
};
