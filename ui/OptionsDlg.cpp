/*
 * Runs the Options window: it lays two pages over a tab control, fills them at each opening and
 * stores the General page's choices on OK. Showing the window goes through setVisible, which calls
 * OnInitDialog first; showEvent then places the pages against the finished layout. From there
 * OnSelChangeTab swaps pages together with the three buttons that belong to the Profiles page.
 * OnOK writes to the autostart entry and to `settings`, so the owner must set that pointer, and
 * call SetProfiles, before opening the window. A null `settings` leaves the unit unselected and
 * stores nothing there.
 */
#include "ui/OptionsDlg.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>

#include "res/ResourceIds.h"
#include "ui/AutoStart.h"
#include "ui/DialogBuilder.h"
#include "ui/DisplaySettings.h"
#include "ui/ErrorBox.h"
#include "ui/OptionsGeneral.h"
#include "ui/OptionsProfile.h"

namespace {
constexpr const auto& kRateDivisors = DisplaySettings::kRateDivisors;
constexpr std::uint32_t kGraphStep = DisplaySettings::kGraphStep;
constexpr std::uint32_t kGraphHistoryMax = DisplaySettings::kGraphHistoryMax;
} // namespace

OptionsDlg::OptionsDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Options"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    DialogBuilder::Build(*this, ResourceId::OptionsDialog);
    tabControl = DialogBuilder::Control<QTabWidget>(*this, ControlId::OptionsTabs);

    // The tab control only carries the tab items; its own pages stay empty and the real pages
    // lie on top of its display area.
    tabControl->addTab(new QWidget, QStringLiteral("General"));
    tabControl->addTab(new QWidget, QStringLiteral("Profiles"));

    generalPage = new OptionsGeneral(this);
    profilesPage = new OptionsProfile(this);
    for (QWidget* page :
         {static_cast<QWidget*>(generalPage), static_cast<QWidget*>(profilesPage)}) {
        // The size is fixed once here, so PlacePages has to deal with the position alone.
        page->setFixedSize(kPageRect.size());
        page->move(kPageRect.topLeft());
        page->hide();
        // Puts the page above the tab control in the stacking order; underneath it, the page would
        // be covered by the tab's empty widget.
        page->raise();
    }

    planButton = new QPushButton(QStringLiteral("Plan..."), this);
    planButton->setObjectName(QStringLiteral("planButton"));
    localNetworksButton = new QPushButton(QStringLiteral("Local networks"), this);
    localNetworksButton->setObjectName(QStringLiteral("localNetworksButton"));
    localNetworksButton->setToolTip(
        QStringLiteral("Leave the local networks out of the selected profile: puts \"!\" "
                       "entries for them in front of its IP filters"));
    renameNetworkButton = new QPushButton(QStringLiteral("Rename\nnetwork..."), this);
    renameNetworkButton->setObjectName(QStringLiteral("renameNetworkButton"));
    renameNetworkButton->setToolTip(
        QStringLiteral("Give the selected network, known by its gateway alone, a name of your "
                       "own"));
    for (const auto& [button, place] :
         {std::pair{planButton, kPlanButtonDialogUnits},
          std::pair{localNetworksButton, kLocalNetworksDialogUnits},
          std::pair{renameNetworkButton, kRenameNetworkDialogUnits}}) {
        button->setGeometry(
            DialogBuilder::ToPixelsX(place.x()), DialogBuilder::ToPixelsY(place.y()),
            DialogBuilder::ToPixelsX(place.width()), DialogBuilder::ToPixelsY(place.height()));
        // Qt makes push buttons in a dialog auto-default, so Enter could press one of these
        // instead of OK.
        button->setAutoDefault(false);
        button->hide();
    }
    connect(planButton, &QPushButton::clicked, profilesPage, &OptionsProfile::OnPlan);
    connect(localNetworksButton, &QPushButton::clicked, profilesPage,
            &OptionsProfile::OnAddLocalNetworks);
    connect(renameNetworkButton, &QPushButton::clicked, profilesPage,
            &OptionsProfile::OnRenameNetwork);
    // The page announces whether the selected network can be renamed, and the button follows while
    // the tab is open. Whether it is shown at all is decided in OnSelChangeTab.
    connect(profilesPage, &OptionsProfile::NetworkSelected, renameNetworkButton,
            &QPushButton::setEnabled);

    // Connected after both addTab calls and after the pages and buttons exist: adding the first
    // tab already changes the current index, and the handler uses all of them.
    connect(tabControl, &QTabWidget::currentChanged, this, [this] { OnSelChangeTab(); });
    if (auto* ok = DialogBuilder::Control<QPushButton>(*this, 1)) {
        connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    }
}

void OptionsDlg::SetProfiles(ProfileStore* store) {
    profilesPage->profiles = store;
}

// The isVisible test keeps a repeated show() from resetting a window that is already open. The
// base class is called last, so the controls are filled before anything appears, and accept() and
// reject() both come through here when they hide the window.
void OptionsDlg::setVisible(bool visible) {
    if (visible && !isVisible()) {
        OnInitDialog();
    }
    if (!visible) {
        // A host name still being looked up is given up: nothing is added to a closed window.
        profilesPage->CancelLookup();
    }
    QDialog::setVisible(visible);
}

bool OptionsDlg::OnInitDialog() {
    generalPage->hide();
    profilesPage->hide();
    planButton->hide();
    localNetworksButton->hide();
    renameNetworkButton->hide();
    {
        // Selecting tab 0 must not show a page before both are initialised.
        const QSignalBlocker block(tabControl);
        // The last run may have ended on the Profiles tab. With signals blocked OnSelChangeTab
        // does not run, which is why everything is hidden by hand above and the General page is
        // shown at the end.
        tabControl->setCurrentIndex(0);
    }
    // Must come before the values are set below: the General page refills its unit selector here,
    // which would drop a selection made earlier.
    generalPage->OnInitDialog();
    profilesPage->OnInitDialog();

    int unit = -1; // a divisor that is none of the four leaves no unit selected
    if (settings != nullptr) {
        const std::uint32_t divisor = settings->rateDivisor.load();
        for (std::size_t index = 0; index < kRateDivisors.size(); ++index) {
            if (kRateDivisors[index] == divisor) {
                unit = int(index);
            }
        }
    }
    generalPage->dataRateSelector->setCurrentIndex(unit);
    if (settings != nullptr) {
        // The slider clamps to its range, as the platform's trackbar does.
        const std::uint32_t position = settings->graphHistory.load() / kGraphStep;
        // Compared while still unsigned, so a huge stored value becomes 6 instead of a negative
        // int. The division rounds down: with a step of 10, a stored 37 shows as position 3, and
        // pressing OK writes back 30.
        generalPage->graphHistorySlider->setValue(position > 6u ? 6 : static_cast<int>(position));
        generalPage->graphHistorySlider->update();
    }

    // Whatever the autostart folder holds now, edited by hand or by another tool included.
    generalPage->startAtLogin->setChecked(AutoStart::IsEnabled());

    generalPage->show();
    return true;
}

void OptionsDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    PlacePages();
}

void OptionsDlg::PlacePages() {
    // Starts from the constant each time, so repeated openings do not add up their shifts. If the
    // display area begins at (12, 40), the top moves from 32 to 40 while the left stays at 15.
    QRect rect = kPageRect;
    if (const QWidget* area = tabControl->currentWidget()) {
        const QRect display(area->mapTo(this, QPoint(0, 0)), area->size());
        rect.moveTop(std::max(rect.top(), display.top()));
        rect.moveLeft(std::max(rect.left(), display.left()));
    }
    generalPage->move(rect.topLeft());
    profilesPage->move(rect.topLeft());
}

void OptionsDlg::OnSelChangeTab() {
    switch (tabControl->currentIndex()) {
    case 0:
        generalPage->show();
        profilesPage->hide();
        planButton->hide();
        localNetworksButton->hide();
        renameNetworkButton->hide();
        break;
    case 1:
        generalPage->hide();
        profilesPage->show();
        planButton->show();
        localNetworksButton->show();
        renameNetworkButton->setVisible(profilesPage->currentNetworks != nullptr);
        // Worked out again on each switch to this tab, because NetworkSelected is emitted only
        // when the selected index changes.
        renameNetworkButton->setEnabled(profilesPage->SelectedNetworkRenamable());
        break;
    default:
        break;
    }
}

void OptionsDlg::OnOK() {
    // Start at login is the autostart entry itself: written or removed only when the choice
    // changed. A failure is the user's to know; the other choices are stored all the same.
    const bool startAtLogin = generalPage->startAtLogin->isChecked();
    // Compared with the entry as it is now, not as it was at opening, so a change made elsewhere
    // in the meantime is taken into account.
    if (startAtLogin != AutoStart::IsEnabled()) {
        QString error;
        if (!AutoStart::SetEnabled(startAtLogin, &error)) {
            ErrorBox::Show(this, error);
        }
    }
    if (settings != nullptr) {
        const int unit = generalPage->dataRateSelector->currentIndex();
        // No selection (-1) leaves the stored divisor as it was, so one that matches no listed
        // unit survives OK.
        if (unit >= 0 && unit < int(kRateDivisors.size())) {
            settings->rateDivisor.store(kRateDivisors[std::size_t(unit)]);
        }
        const auto history =
            static_cast<std::uint32_t>(generalPage->graphHistorySlider->value()) * kGraphStep;
        if (history <= kGraphHistoryMax) {
            settings->graphHistory.store(history);
        }
    }
    // Reached after an autostart failure too, so the window closes in either case.
    accept();
}
