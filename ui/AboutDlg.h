#pragma once

#include <QDialog>

// The About box (resource 131): texts only and an OK button; no handlers of its own.
class AboutDlg final : public QDialog {
    Q_OBJECT
  public:
    explicit AboutDlg(QWidget* parent = nullptr);
};
