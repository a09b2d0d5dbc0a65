#pragma once

#include <QDialog>

class ProfileStore;

// The "Activity History" window (resource 138). Placeholder until the window is built.
class CHistoryDlg final : public QDialog {
    Q_OBJECT
  public:
    explicit CHistoryDlg(QWidget* parent = nullptr);

    // The shared profile set; not owned. Set by the main window before every opening.
    ProfileStore* profiles = nullptr;
};
