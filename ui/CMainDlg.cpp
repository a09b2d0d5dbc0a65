#include "ui/CMainDlg.h"

#include <utility>

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QVBoxLayout>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include "networkmanager/CurrentNetworks.h"
#include "res/DialogResource.h"
#include "res/ResourceIds.h"
#include "ui/AppIcon.h"
#include "ui/CMainDlgInternal.h"
#include "ui/CaptureControl.h"
#include "ui/ControlLook.h"
#include "ui/DialogBuilder.h"
#include "ui/ErrorBox.h"
#include "ui/OptionsProfile.h"
#include "ui/StorageMessages.h"
#include "ui/TrayShell.h"

using CMainDlgInternal::FromView;

namespace {

constexpr int kSaveIntervalMs = 5 * 60 * 1000;

// Value labels (download, upload) of kinds 0 to 3, and the unit labels in relabelling order.
constexpr int kValueLabelIds[4][2] = {{1001, 1002}, {1003, 1004}, {1005, 1006}, {1011, 1012}};
constexpr int kUnitLabelIds[8] = {1007, 1008, 1031, 1032, 1009, 1010, 1033, 1034};
constexpr int kProfileComboId = ControlId::ProfileSelector;
constexpr int kGraphFrameId = ControlId::GraphFrame;

} // namespace

QString CMainDlgInternal::FromView(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

CMainDlg::CMainDlg(std::unique_ptr<CaptureControl> captureControl,
                   std::unique_ptr<TrayShell> trayShell, std::string directory)
    : QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      graph(displaySettings.graphHistory.load()), capture(std::move(captureControl)),
      tray(std::move(trayShell)), profileDirectory(std::move(directory)), historyDlg(this),
      optionsDlg(this), aboutDlg(this), icon(LoadAppIcon()) {
    const DialogResource* resource = FindDialogResource(ResourceId::MainDialog);
    caption = resource != nullptr ? FromView(resource->caption) : QStringLiteral("Ratewick");
    setWindowTitle(caption);

    client = new QWidget(this);
    if (resource != nullptr) {
        DialogBuilder::Build(*client, *resource);
    }
    // The same group boxes and combo box as every other window.
    ControlLook::GroupBoxes(*client);
    // Beneath every other control: a value label, which paints its own background, then hides
    // the box under it, and its repaint every second never paints the box (drawn through a style
    // sheet, the costliest control here) again. Nothing overlaps a box's frame or title.
    for (QGroupBox* box : client->findChildren<QGroupBox*>()) {
        box->lower();
    }
    ControlLook::ComboBoxes(*client);
    BuildMenu();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(menuBar);
    layout->addWidget(client);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    for (int kind = 0; kind < 4; ++kind) {
        for (int i = 0; i < 2; ++i) {
            valueLabels[kind][i] = DialogBuilder::Control<QLabel>(*client, kValueLabelIds[kind][i]);
            if (valueLabels[kind][i] != nullptr) {
                valueLabels[kind][i]->setAutoFillBackground(true);
            }
        }
    }
    for (std::size_t i = 0; i < unitLabels.size(); ++i) {
        unitLabels[i] = DialogBuilder::Control<QLabel>(*client, kUnitLabelIds[i]);
    }
    for (std::size_t kind = 0; kind < valueLabels.size(); ++kind) {
        for (std::size_t i = 0; i < 2; ++i) {
            if (valueLabels[kind][i] != nullptr && unitLabels[kind * 2 + i] != nullptr) {
                designRects[kind * 2 + i] = {valueLabels[kind][i]->geometry(),
                                             unitLabels[kind * 2 + i]->geometry()};
            }
        }
    }
    LayOutRateLabels();
    profileCombo = DialogBuilder::Control<QComboBox>(*client, kProfileComboId);
    graphCtrl = DialogBuilder::Control<QFrame>(*client, kGraphFrameId);
    if (profileCombo != nullptr) {
        // A choice from the list; typing into the edit field selects nothing.
        connect(profileCombo, &QComboBox::activated, this, [this] {
            OnSelChangeProfile();
            KeepSettings(); // a crash must not forget it
        });
    }
    // The window opens with the keyboard focus on itself rather than in the selector's edit
    // field: it is mostly read, and a text cursor blinking there repaints the selector twice a
    // second for as long as the window is active. Tab or a click reaches the selector.
    setFocus(Qt::OtherFocusReason);

    if (tray) {
        tray->SetNotify(
            [this](int iconId, TrayShell::Action action) { OnTrayNotify(iconId, action); });
    }
    saveTimer.setInterval(kSaveIntervalMs);
    connect(&saveTimer, &QTimer::timeout, this, [this] {
        ShowSaveFailures(SaveAllProfiles());
        RecordCounting();
        CheckPlans();
    });
    planCheckTimer.setSingleShot(true);
    planCheckTimer.setInterval(kPlanCheckDelayMs);
    connect(&planCheckTimer, &QTimer::timeout, this, [this] { CheckPlans(); });
    trayPicture = icon;
#if QT_CONFIG(sessionmanager)
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { OnEndSession(); });
    }
#endif
    // Enter and Escape are filtered before any control of this window sees them, and the
    // graph frame is painted from here.
    QCoreApplication::instance()->installEventFilter(this);
}

CMainDlg::~CMainDlg() {
    QCoreApplication::instance()->removeEventFilter(this);
    // The same last save and stop as at the end of a session.
    OnQueryEndSession();
    if (inTray) {
        tray->Remove(kTrayIconId);
        inTray = false;
    }
}

void CMainDlg::ShowCaptureState(CaptureControl::State state) {
    captureState = state;
    const QString shown = CaptureStateText(state);
    setWindowTitle(shown.isEmpty() ? caption : caption + QStringLiteral(" - ") + shown);
    if (inTray) {
        UpdateTrayTip(shownCurrent[0], shownCurrent[1]);
    }
}

bool CMainDlg::OnInitDialog() {
    // The first start: no settings kept yet.
    const bool firstStart =
        !settingsFile.Path().isEmpty() && !QFileInfo::exists(settingsFile.Path());
    if (!settingsFile.Path().isEmpty()) {
        ApplyKeptSettings(settingsFile.Read());
    }
    setWindowIcon(icon);
    graph.CreateDrawingObjects();
    MarkGraphOpaque();

    const std::string addresses = capture->LocalAddresses();
    profiles.LoadProfiles(addresses, profileDirectory);
    const QString startProblems = StartProblems();
    if (!startProblems.isEmpty()) {
        // Once the window shows and counting runs; the user must know before the first save.
        QTimer::singleShot(0, this, [this, startProblems] { ErrorBox::Show(this, startProblems); });
    }
    FillProfileSelector();
    capture->SetStateHandler([this](CaptureControl::State state) { ShowCaptureState(state); });
    LoadPlanNotices();
    StartCountingRecord();
    CheckPlans();
    capture->StartRateMeter(profiles, [this](const RateSample& sample) { OnRatePass(sample); });
    std::vector<std::string> loaded;
    profiles.Read([&loaded](const std::vector<Profile>& list) {
        for (const Profile& profile : list) {
            loaded.push_back(profile.name);
        }
    });
    ShowLater(capture->OpenAppTotals(DataDirectory(), loaded));
    // Before the capture starts, so that a profile bound to a network counts from the start.
    if (CurrentNetworks* networks = capture->Networks()) {
        const auto follow = [this, networks] {
            SetNetworks(networks->Networks(), networks->KnownEntries());
        };
        connect(networks, &CurrentNetworks::Changed, this, follow);
        follow();
        optionsDlg.profilesPage->currentNetworks = networks;
    }
    WatchProfileListChanges();
    // The meter starts on the first profile; the selector may hold the one kept from the last
    // run.
    OnSelChangeProfile();
    saveTimer.start();

    if (!capture->StartListeners(addresses)) {
        ErrorBox::Show(this, QStringLiteral("Failed to start the packet listener"));
        PostQuit(0);
        return false;
    }
    if (firstStart) {
        // Once the window shows: a plan counts only the days Ratewick runs.
        QTimer::singleShot(0, this, [this] { OfferStartAtLogin(); });
    }
    return true;
}

int CMainDlg::exec() {
    OnInitDialog();
    if (sessionEnding) {
        // The session ended while the start-up's error box was open: no run to start.
        return 0;
    }
    if (startInTray) {
        // Straight to the tray, the window never shown. Its state is left alone: a window
        // created minimised is mapped iconic by the window manager even after the state is
        // cleared, which would send it back to the tray on the first restore. Without a tray
        // it is shown minimised.
        SetTrayMode(true);
        if (!inTray) {
            showMinimized();
        }
    } else {
        show();
    }
    QEventLoop loop;
    runLoop = &loop;
    const int exitCode = loop.exec(QEventLoop::DialogExec);
    runLoop = nullptr;
    return exitCode;
}

void CMainDlg::PostQuit(int exitCode) {
    QMetaObject::invokeMethod(
        this,
        [this, exitCode] {
            if (runLoop != nullptr) {
                runLoop->exit(exitCode);
            }
        },
        Qt::QueuedConnection);
}

void CMainDlg::done(int result) {
    QDialog::done(result);
    if (runLoop != nullptr) {
        runLoop->exit(result);
    }
}

int CMainDlg::RunModal(QDialog& dialog) {
    return modalRunner ? modalRunner(dialog) : dialog.exec();
}

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->window() != this) {
            break;
        }
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
            return true;
        }
        break;
    }
    case QEvent::Paint:
        if (watched == graphCtrl && graph.HasDrawingObjects()) {
            OnPaint();
            return true;
        }
        break;
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}
