#pragma once

#include <QDialog>

class OptionsGeneral;
class OptionsProfile;
class ProfileStore;
class QPushButton;
class QShowEvent;
class QTabWidget;
struct DisplaySettings;

// The "Options" window (resource 133): a tab control with the "General" and "Profiles" pages
// and an OK button. OK writes the General page's choices to `settings`; the close box and
// Escape leave them alone. The Profiles page acts on the profile set at once either way.
//
// The pages are child widgets laid over the tab control's display area at a fixed offset, so
// they move with the window by themselves.
class OptionsDlg final : public QDialog {
    Q_OBJECT
  public:
    explicit OptionsDlg(QWidget* parent = nullptr);

    // Hands the Profiles page the shared profile set; not owned.
    void SetProfiles(ProfileStore* store);

    // Runs OnInitDialog each time the window is about to be shown (exec() and show() alike).
    void setVisible(bool visible) override;

    bool OnInitDialog();
    // Tab change (1014): shows the selected tab's page and hides the other.
    void OnSelChangeTab();
    // OK (1, also the Enter key): stores the unit and graph history, then ends the run.
    void OnOK();

    // Page placement in pixels of the window's client area: over the tab's display area.
    static constexpr QRect kPageRect{15, 32, 285, 210};

    // The main window's settings; not owned. Set before every opening; written only on OK.
    DisplaySettings* settings = nullptr;
    // Both pages are children of this window (Qt parent ownership), built with it.
    OptionsGeneral* generalPage = nullptr;
    OptionsProfile* profilesPage = nullptr;
    // "Plan..." and "Local networks": actions of the Profiles page that its resource has no
    // room for. They sit in the free column under OK, centred on it and a little wider for
    // "Local networks" (places in dialog units of the window), and show only with that page.
    // Children of this window.
    QPushButton* planButton = nullptr;
    QPushButton* localNetworksButton = nullptr;
    // "Rename network..." (on two lines, for the column's width): the same, shown only where the
    // page can rename networks (OptionsProfile::currentNetworks) and enabled while a fallback
    // network is selected.
    QPushButton* renameNetworkButton = nullptr;
    static constexpr QRect kPlanButtonDialogUnits{213, 37, 56, 14};
    static constexpr QRect kLocalNetworksDialogUnits{213, 55, 56, 14};
    static constexpr QRect kRenameNetworkDialogUnits{213, 73, 56, 22};

  protected:
    // Places the pages once the tab control has its final layout.
    void showEvent(QShowEvent* event) override;

  private:
    // Puts both pages at kPageRect, moved down or right only as far as needed to keep them off
    // the tab row and inside the tab control's display area, whose top depends on the style.
    void PlacePages();

    QTabWidget* tabControl = nullptr; // 1014
};
