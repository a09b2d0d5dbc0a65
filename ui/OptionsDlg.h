#pragma once

#include <QDialog>

class ProfileStore;
struct DisplaySettings;

// The "Options" window (resource 133). Placeholder until the window is built.
class OptionsDlg final : public QDialog {
    Q_OBJECT
  public:
    explicit OptionsDlg(QWidget* parent = nullptr);

    // Hands the Profiles page the shared profile set; not owned.
    void SetProfiles(ProfileStore* store) { profiles = store; }

    // The main window's settings; not owned. Set before every opening; written only on OK.
    DisplaySettings* settings = nullptr;

  private:
    ProfileStore* profiles = nullptr;
};
