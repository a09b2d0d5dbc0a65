/*
 * Builds the menu bar from the resource table and carries out the commands chosen in it. BuildMenu
 * ties the commands it knows to their handlers. The options handler is the involved one: it notes
 * the settings and plans before the dialog runs, then brings labels, graph, profile list and plan
 * checks into line with what changed. History and the applications window get their data from the
 * profile store and the capture, and the manual is looked up on disk at each request.
 */
#include "ui/CMainDlg.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>

#include "res/DialogResource.h"
#include "res/ResourceIds.h"
#include "ui/AppsWindow.h"
#include "ui/CMainDlgInternal.h"
#include "ui/CaptureControl.h"
#include "ui/ErrorBox.h"

using CMainDlgInternal::FromView;

// Items are taken in table order, and a new menu starts whenever the title differs from the
// previous item's. Titles A, A, B give two menus, but A, B, A would give three, so the items of
// one menu must stand together.
void CMainDlg::BuildMenu() {
    menuBar = new QMenuBar(this);
    QMenu* menu = nullptr;
    QString menuTitle;
    for (const MenuItemResource& item : MainMenuResource()) {
        const QString title = FromView(item.menu);
        if (menu == nullptr || title != menuTitle) {
            menu = menuBar->addMenu(title);
            menuTitle = title;
        }
        if (item.command == 0) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(FromView(item.item));
        // The command number in decimal serves as the object name, so an action can be found
        // without relying on its visible text.
        action->setObjectName(QString::number(item.command));
        // Ctrl+Q and F1 are every Linux desktop's keys for these; spelled out, since a platform
        // theme with the Windows key scheme (the generic and offscreen ones) binds no Quit key.
        switch (item.command) {
        case ResourceId::CommandExit:
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
            connect(action, &QAction::triggered, this, &CMainDlg::OnExit);
            break;
        case ResourceId::CommandOptions:
            connect(action, &QAction::triggered, this, &CMainDlg::OnOptions);
            break;
        case ResourceId::CommandAbout:
            connect(action, &QAction::triggered, this, &CMainDlg::OnAbout);
            break;
        case ResourceId::CommandManual:
            action->setShortcut(QKeySequence(Qt::Key_F1));
            connect(action, &QAction::triggered, this, &CMainDlg::OnManual);
            break;
        case ResourceId::CommandHistory: {
            connect(action, &QAction::triggered, this, &CMainDlg::OnHistory);
            // Beyond the design's menu: the traffic by application, beside the history.
            QAction* applications = menu->addAction(QStringLiteral("&Applications"));
            applications->setObjectName(QStringLiteral("applications"));
            connect(applications, &QAction::triggered, this, &CMainDlg::OnApplications);
            break;
        }
        // A command without a case still appears in the menu, but choosing it does nothing.
        default:
            break;
        }
    }
}

void CMainDlg::OnOptions() {
    // Read before the dialog runs, because it is handed the live settings and the old values could
    // not be recovered afterwards.
    const std::uint32_t oldDivisor = displaySettings.rateDivisor.load();
    const std::uint32_t oldGraphHistory = displaySettings.graphHistory.load();
    // Copies names and valid plans out of the store, so the comparison after the dialog does not
    // depend on a list that was edited meanwhile.
    const auto plans = [this] {
        std::vector<std::pair<std::string, DataPlan>> set;
        profiles.Read([&set](const std::vector<Profile>& list) {
            for (const Profile& profile : list) {
                if (profile.plan && profile.plan->IsValid()) {
                    set.emplace_back(profile.name, *profile.plan);
                }
            }
        });
        return set;
    };
    const auto plansBefore = plans();
    optionsDlg.settings = &displaySettings;
    optionsDlg.SetProfiles(&profiles);
    RunModal(optionsDlg);
    OnOptionsClosed(oldDivisor, oldGraphHistory);
    // A plan set or changed (the Plan window's OK): after Options, whose own "Start at login"
    // box would otherwise undo a yes.
    for (const auto& plan : plans()) {
        // Name and plan are compared together, so a renamed profile with a plan also counts as
        // new, while a removed plan does not. One offer covers however many plans changed.
        if (std::find(plansBefore.begin(), plansBefore.end(), plan) == plansBefore.end()) {
            OfferStartAtLogin();
            break;
        }
    }
}

void CMainDlg::OnOptionsClosed(std::uint32_t oldDivisor, std::uint32_t oldGraphHistory) {
    const std::uint32_t divisor = displaySettings.rateDivisor.load();
    const std::uint32_t history = displaySettings.graphHistory.load();
    const QString unit = UnitText(divisor);
    // UnitText knows only the divisors 1, 1000, 1000000 and 1000000000; for another one the labels
    // keep their text and layout.
    if (!unit.isEmpty()) {
        SetUnitLabels(unit);
    }
    if (history != oldGraphHistory) {
        graph.ResizeGraph(history);
    }
    if (divisor != oldDivisor) {
        graph.RescaleGraph(oldDivisor, divisor);
    }
    if (history != oldGraphHistory || divisor != oldDivisor) {
        InvalidateGraph();
    }
    FillProfileSelector();
    KeepSettings();
    // Plans may have been set, changed or taken away, profiles renamed or removed.
    CheckPlans();
}

void CMainDlg::OnAbout() {
    RunModal(aboutDlg);
}

void CMainDlg::OnHistory() {
    historyDlg.profiles = &profiles;
    historyDlg.dataDirectory = DataDirectory();
    // Taken afresh at each opening, since CurrentGaps first extends the counted span up to now.
    historyDlg.planGaps = CurrentGaps();
    historyDlg.appTotals = capture ? capture->AppTotals() : nullptr;
    RunModal(historyDlg);
}

void CMainDlg::OnApplications() {
    // Made on first use and kept, so later calls only switch the profile and bring the window
    // forward. It is not modal.
    if (appsWindow == nullptr) {
        appsWindow = new AppsWindow(profiles, capture ? capture->AppTotals() : nullptr, this);
        // Without this flag a widget with a parent would be embedded in the main window instead of
        // standing on its own.
        appsWindow->setWindowFlag(Qt::Window);
    }
    appsWindow->ShowProfile(profileCombo != nullptr ? profileCombo->currentText().toStdString()
                                                    : std::string());
    appsWindow->show();
    appsWindow->raise();
    appsWindow->activateWindow();
}

QString CMainDlg::ManualPath() {
    // Resolved from the executable's folder, not the working directory: from /usr/bin,
    // "../share/x" would become /usr/share/x.
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath())
                               .absoluteFilePath(QStringLiteral(RATEWICK_MANUAL_FROM_BINARY)));
}

// Prefers the installed copy to the one in the source tree; an empty result means neither exists,
// which OnManual reports.
QString CMainDlg::ManualToOpen() {
    const QString installed = ManualPath();
    if (QFileInfo::exists(installed)) {
        return installed;
    }
    const QString source = QStringLiteral(RATEWICK_MANUAL_IN_SOURCE);
    return QFileInfo::exists(source) ? source : QString();
}

void CMainDlg::OnManual() {
    const QString manual = ManualToOpen();
    if (manual.isEmpty()) {
        ErrorBox::Show(this, QStringLiteral("The manual is not installed. It belongs at %1; in "
                                            "Ratewick's source it is docs/manual.html.")
                                 .arg(ManualPath()));
        return;
    }
    // The desktop's browser opens it.
    QDesktopServices::openUrl(QUrl::fromLocalFile(manual));
}

void CMainDlg::OnExit() {
    PostQuit(0);
}
