#include "CMainDlg.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include "AppIcon.h"
#include "CaptureControl.h"
#include "ControlLook.h"
#include "DialogBuilder.h"
#include "DialogResource.h"
#include "ErrorBox.h"
#include "ResourceIds.h"
#include "StorageMessages.h"
#include "TrayShell.h"

std::atomic<CMainDlg*> theMainDlg{nullptr};

namespace {

constexpr int kSaveIntervalMs = 5 * 60 * 1000;

// Value labels (download, upload) of kinds 0 to 3, and the unit labels in relabelling order.
constexpr int kValueLabelIds[4][2] = {{1001, 1002}, {1003, 1004}, {1005, 1006}, {1011, 1012}};
constexpr int kUnitLabelIds[8] = {1007, 1008, 1031, 1032, 1009, 1010, 1033, 1034};
constexpr int kProfileComboId = 1013;
constexpr int kGraphFrameId = 1037;

QString FromView(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The widest figure a value label shows at `rateDivisor`: a rate of 10 Gbit/s (1,250,000,000
// B/s) as "%4.2f" writes it, every digit as "0" (the digits of the dialog font are equally
// wide).
QString WidestFigure(std::uint32_t rateDivisor) {
    constexpr double kTenGigabitsInBytes = 1250000000.0;
    char text[64];
    std::snprintf(text, sizeof text, "%4.2f",
                  double(float(kTenGigabitsInBytes) / float(rateDivisor == 0 ? 1 : rateDivisor)));
    QString figure = QString::fromLatin1(text);
    for (QChar& c : figure) {
        if (c.isDigit()) {
            c = QLatin1Char('0');
        }
    }
    return figure;
}

// Pixels a label needs to show `text` whole: the text and the label's frame.
int NeededWidth(const QLabel& label, const QString& text) {
    return label.fontMetrics().horizontalAdvance(text) + label.width() -
           label.contentsRect().width() + 1;
}

} // namespace

void CMainDlg::LayOutRateLabels() {
    // The labels were laid out for the narrower Windows dialog font and for rates of a few
    // MB/s. Each value label keeps its place and grows to the right as far as the widest
    // figure of the current unit needs; its unit label keeps its place unless the value label
    // now reaches it, and then follows at the design's distance; each unit label grows to its
    // longest text ("KB/sec" needs 35 px where the resource gives 33). Only B/s needs the
    // extra room, where the unit text is short, so everything stays inside its group box.
    const QString figure =
        WidestFigure(displaySettings.rateDivisor.load(std::memory_order_relaxed));
    for (std::size_t kind = 0; kind < valueLabels.size(); ++kind) {
        for (std::size_t i = 0; i < 2; ++i) {
            QLabel* value = valueLabels[kind][i];
            QLabel* unit = unitLabels[kind * 2 + i];
            const QRect valueDesign = designRects[kind * 2 + i][0];
            const QRect unitDesign = designRects[kind * 2 + i][1];
            if (value == nullptr || unit == nullptr) {
                continue;
            }
            const int valueWidth = std::max(valueDesign.width(), NeededWidth(*value, figure));
            value->setGeometry(valueDesign.x(), valueDesign.y(), valueWidth, valueDesign.height());
            const int gap = unitDesign.x() - (valueDesign.x() + valueDesign.width());
            const int unitX = std::max(unitDesign.x(), valueDesign.x() + valueWidth + gap);
            const int unitWidth = std::max({unitDesign.width(), NeededWidth(*unit, unit->text()),
                                            NeededWidth(*unit, QStringLiteral("KB/sec"))});
            unit->setGeometry(unitX, unitDesign.y(), unitWidth, unitDesign.height());
        }
    }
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
    setWindowTitle(resource != nullptr ? FromView(resource->caption) : QStringLiteral("Ratewick"));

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
        connect(profileCombo, &QComboBox::activated, this, [this] { OnSelChangeProfile(); });
    }
    // The window opens with the keyboard focus on itself rather than in the selector's edit
    // field: it is mostly read, and a text cursor blinking there repaints the selector twice a
    // second for as long as the window is active. Tab or a click reaches the selector.
    setFocus(Qt::OtherFocusReason);

    if (tray) {
        tray->SetNotify(
            [this](int iconId, int mouseMessage) { OnTrayNotify(iconId, mouseMessage); });
    }
    saveTimer.setInterval(kSaveIntervalMs);
    connect(&saveTimer, &QTimer::timeout, this, [this] { ShowSaveFailures(SaveAllProfiles()); });
#if QT_CONFIG(sessionmanager)
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { OnEndSession(); });
    }
#endif
    // Enter and Escape are filtered before any control of this window sees them, and the
    // graph frame is painted from here.
    QCoreApplication::instance()->installEventFilter(this);

    theMainDlg.store(this, std::memory_order_release);
}

CMainDlg::~CMainDlg() {
    QCoreApplication::instance()->removeEventFilter(this);
    saveTimer.stop();
    FinishCapture();
    const std::vector<ProfileSaveFailure> failures = SaveAllProfiles();
    StopCapture();
    graph.ReleaseDrawingObjects();
    MarkGraphOpaque();
    // Shown once nothing runs any more that could reach this window while the box is open.
    ShowSaveFailures(failures);
    if (inTray) {
        tray->Remove(kTrayIconId);
        inTray = false;
    }
    theMainDlg.store(nullptr, std::memory_order_release);
}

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
        action->setObjectName(QString::number(item.command));
        switch (item.command) {
        case ResourceId::CommandExit:
            connect(action, &QAction::triggered, this, &CMainDlg::OnExit);
            break;
        case ResourceId::CommandOptions:
            connect(action, &QAction::triggered, this, &CMainDlg::OnOptions);
            break;
        case ResourceId::CommandAbout:
            connect(action, &QAction::triggered, this, &CMainDlg::OnAbout);
            break;
        case ResourceId::CommandManual:
            connect(action, &QAction::triggered, this, &CMainDlg::OnManual);
            break;
        case ResourceId::CommandHistory:
            connect(action, &QAction::triggered, this, &CMainDlg::OnHistory);
            break;
        default:
            break;
        }
    }
}

bool CMainDlg::OnInitDialog() {
    setWindowIcon(icon);
    graph.CreateDrawingObjects();
    MarkGraphOpaque();

    const std::string addresses = capture->LocalAddresses();
    profiles.LoadProfiles(addresses, profileDirectory);
    const QString loadProblems = StorageMessages::LoadProblems(profiles.LoadProblems());
    if (!loadProblems.isEmpty()) {
        // Once the window shows and counting runs; the user must know before the first save.
        QTimer::singleShot(0, this, [this, loadProblems] { ErrorBox::Show(this, loadProblems); });
    }
    FillProfileSelector();
    capture->StartRateMeter(profiles);
    saveTimer.start();

    if (!capture->StartListeners(addresses)) {
        ErrorBox::Show(this, QStringLiteral("Failed to start the packet listener"));
        PostQuit(0);
        return false;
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

bool CMainDlg::OnQueryEndSession() {
    saveTimer.stop();
    FinishCapture();
    const std::vector<ProfileSaveFailure> failures = SaveAllProfiles();
    StopCapture();
    graph.ReleaseDrawingObjects();
    MarkGraphOpaque();
    ShowSaveFailures(failures);
    return true;
}

void CMainDlg::OnEndSession() {
    if (sessionEnding) {
        return;
    }
    if (!OnQueryEndSession()) {
        return;
    }
    sessionEnding = true;
    CloseSecondaryWindows();
    PostQuit(0);
}

void CMainDlg::OnProcessExit() {
    if (sessionEnding) {
        return;
    }
    sessionEnding = true;
    OnQueryEndSession();
}

void CMainDlg::CloseSecondaryWindows() {
    // Each closed dialog's own modal run returns once control is back in it; the innermost
    // returns first, so the stack of runs unwinds down to the main window's.
    // Popups close from the innermost out; bounded in case one refuses to close.
    for (int i = 0; i < 16; ++i) {
        QWidget* popup = QApplication::activePopupWidget();
        if (popup == nullptr) {
            break;
        }
        popup->close();
    }
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (window == this || !window->isVisible()) {
            continue;
        }
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            dialog->reject();
        } else {
            window->close();
        }
    }
}

std::vector<ProfileSaveFailure> CMainDlg::SaveAllProfiles() {
    return profiles.SaveProfiles(profileDirectory);
}

void CMainDlg::ShowSaveFailures(const std::vector<ProfileSaveFailure>& failures) {
    if (failures.empty() || saveFailureShown) {
        return;
    }
    saveFailureShown = true;
    ErrorBox::Show(isVisible() ? this : nullptr, StorageMessages::SaveFailures(failures));
}

void CMainDlg::FinishCapture() {
    if (!captureStopped) {
        capture->FinishCapture();
    }
}

void CMainDlg::StopCapture() {
    if (captureStopped) {
        return;
    }
    captureStopped = true;
    capture->StopListeners();
    capture->JoinRateMeter();
    capture->ReleaseSocketLibrary();
}

void CMainDlg::OnPacket(const std::uint8_t* packet, std::int32_t length) {
    if (CMainDlg* dlg = theMainDlg.load(std::memory_order_acquire)) {
        dlg->capture->Account(packet, length);
    }
}

void CMainDlg::OnRateSample(std::int8_t kind, float first, float second) {
    CMainDlg* dlg = theMainDlg.load(std::memory_order_acquire);
    if (dlg == nullptr || kind < 0 || kind > 3) {
        return;
    }
    const float divisor = float(dlg->displaySettings.rateDivisor.load(std::memory_order_relaxed));
    first /= divisor;
    second /= divisor;
    const bool graphChanged = kind == 0 && dlg->graph.AddGraphSample(first, second);
    const auto bit = std::uint8_t(1u << kind);
    bool firstOfPass = false;
    {
        std::lock_guard guard(dlg->pendingLock);
        PendingRates& posted = dlg->postedRates;
        const std::array<float, 2> sample{first, second};
        if (!graphChanged && (posted.kinds & bit) != 0 &&
            posted.values[std::size_t(kind)] == sample) {
            return;
        }
        posted.values[std::size_t(kind)] = sample;
        posted.kinds = std::uint8_t(posted.kinds | bit);
        PendingRates& pending = dlg->pendingRates;
        firstOfPass = pending.kinds == 0;
        pending.values[std::size_t(kind)] = {first, second};
        pending.kinds = std::uint8_t(pending.kinds | bit);
        pending.graphChanged = pending.graphChanged || graphChanged;
    }
    // The labels, the repaint and the tip belong to the UI thread; this thread does not wait.
    // One call carries every kind that arrives before it runs.
    if (firstOfPass) {
        QMetaObject::invokeMethod(
            dlg, [dlg] { dlg->ShowPendingRates(); }, Qt::QueuedConnection);
    }
}

void CMainDlg::ShowPendingRates() {
    PendingRates pending;
    {
        std::lock_guard guard(pendingLock);
        pending = std::exchange(pendingRates, PendingRates{});
    }
    // The meter's order of delivery.
    for (const std::int8_t kind : {0, 2, 1, 3}) {
        if ((pending.kinds & 1u << kind) != 0) {
            const auto& values = pending.values[std::size_t(kind)];
            ShowRateSample(kind, values[0], values[1], kind == 0 && pending.graphChanged);
        }
    }
}

void CMainDlg::ShowRateSample(std::int8_t kind, float first, float second, bool graphChanged) {
    // "%4.2f" of the largest float is 42 characters.
    char text[64];
    const float values[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        std::snprintf(text, sizeof text, "%4.2f", double(values[i]));
        if (QLabel* label = valueLabels[std::size_t(kind)][std::size_t(i)]) {
            label->setText(QString::fromLatin1(text));
        }
    }
    if (kind == 0) {
        shownCurrent = {first, second};
        currentShown = true;
        if (graphChanged) {
            InvalidateGraph();
        }
        if (inTray) {
            UpdateTrayTip(first, second);
        }
    }
}

void CMainDlg::SetUnitLabels(const QString& text) {
    for (QLabel* label : unitLabels) {
        if (label != nullptr) {
            label->setText(text);
        }
    }
    LayOutRateLabels();
}

QString CMainDlg::UnitText(std::uint32_t rateDivisor) {
    switch (rateDivisor) {
    case 1:
        return QStringLiteral("B/s");
    case 1000:
        return QStringLiteral("KB/s");
    case 1000000:
        return QStringLiteral("MB/s");
    case 1000000000:
        return QStringLiteral("GB/s");
    default:
        return {};
    }
}

int CMainDlg::RunModal(QDialog& dialog) {
    return modalRunner ? modalRunner(dialog) : dialog.exec();
}

void CMainDlg::OnOptions() {
    const std::uint32_t oldDivisor = displaySettings.rateDivisor.load();
    const std::uint32_t oldGraphHistory = displaySettings.graphHistory.load();
    optionsDlg.settings = &displaySettings;
    optionsDlg.SetProfiles(&profiles);
    RunModal(optionsDlg);
    OnOptionsClosed(oldDivisor, oldGraphHistory);
}

void CMainDlg::OnOptionsClosed(std::uint32_t oldDivisor, std::uint32_t oldGraphHistory) {
    const std::uint32_t divisor = displaySettings.rateDivisor.load();
    const std::uint32_t history = displaySettings.graphHistory.load();
    const QString unit = UnitText(divisor);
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
    capture->SetSelectedProfile(0);
}

void CMainDlg::FillProfileSelector() {
    if (profileCombo == nullptr) {
        return;
    }
    profileCombo->clear();
    {
        std::lock_guard guard(profiles.lock);
        for (const Profile& profile : profiles.profiles) {
            // The name's own bytes ride along, so that selection compares bytes, not a
            // re-encoded display text.
            profileCombo->addItem(QString::fromStdString(profile.name),
                                  QByteArray::fromStdString(profile.name));
        }
    }
    profileCombo->setCurrentIndex(0);
}

void CMainDlg::OnSelChangeProfile() {
    if (profileCombo == nullptr) {
        return;
    }
    const int index = profileCombo->currentIndex();
    if (index < 0) {
        return;
    }
    const QByteArray name = profileCombo->itemData(index).toByteArray();
    std::int32_t found = -1;
    {
        std::lock_guard guard(profiles.lock);
        for (std::size_t i = 0; i < profiles.profiles.size(); ++i) {
            const std::string& candidate = profiles.profiles[i].name;
            if (candidate.size() == std::size_t(name.size()) &&
                candidate.compare(0, candidate.size(), name.constData(), candidate.size()) == 0) {
                found = std::int32_t(i);
                break;
            }
        }
    }
    if (found >= 0) {
        capture->SetSelectedProfile(found);
    }
}

void CMainDlg::OnAbout() {
    RunModal(aboutDlg);
}

void CMainDlg::OnHistory() {
    historyDlg.profiles = &profiles;
    RunModal(historyDlg);
}

QString CMainDlg::ManualPath() {
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath())
                               .absoluteFilePath(QStringLiteral(RATEWICK_MANUAL_FROM_BINARY)));
}

void CMainDlg::OnManual() {
    // The desktop's browser opens it; whatever the desktop answers, a missing manual gives no
    // message.
    QDesktopServices::openUrl(QUrl::fromLocalFile(ManualPath()));
}

void CMainDlg::OnExit() {
    PostQuit(0);
}

void CMainDlg::InvalidateGraph() {
    // Only the graph's own pixels change: the client area beneath it (graphRect) is not
    // repainted, and the graph is redrawn whole, the frame's rows above graphRect included.
    if (graphCtrl != nullptr) {
        graphCtrl->update();
    }
}

void CMainDlg::MarkGraphOpaque() {
    // While the graph is drawn it covers its whole control, so nothing beneath the control
    // is painted first (OnPaint); otherwise the frame paints itself as usual.
    if (graphCtrl != nullptr) {
        const bool covered = graph.HasDrawingObjects() &&
                             graphCtrl->width() <= RateGraph::kImageWidth &&
                             graphCtrl->height() <= RateGraph::kShownHeight;
        graphCtrl->setAttribute(Qt::WA_OpaquePaintEvent, covered);
    }
}

void CMainDlg::OnPaint() {
    if (graphCtrl == nullptr || !graph.Draw()) {
        return;
    }
    QPainter painter(graphCtrl);
    graph.CopyTo(painter);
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

void CMainDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        OnSize(isMinimized() ? kSizeMinimized : kSizeRestored);
    }
}

void CMainDlg::OnSize(int sizeType) {
    if (sizeType == kSizeMinimized && !inTray) {
        SetTrayMode(true);
    }
}

void CMainDlg::SetTrayMode(bool toTray) {
    if (!tray) {
        return;
    }
    if (toTray) {
        if (!tray->Add(kTrayIconId, icon, QStringLiteral("Ratewick"))) {
            return;
        }
        inTray = true;
        // Unchanged rates are not delivered again, so the tip starts from the last ones shown.
        if (currentShown) {
            UpdateTrayTip(shownCurrent[0], shownCurrent[1]);
        }
        hide();
        return;
    }
    if (!tray->Remove(kTrayIconId)) {
        return;
    }
    inTray = false;
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    setFocus();
}

int CMainDlg::OnTrayNotify(int /*iconId*/, int mouseMessage) {
    if (mouseMessage == TrayShell::kLeftButtonDoubleClick) {
        SetTrayMode(false);
    }
    return 0;
}

void CMainDlg::UpdateTrayTip(float down, float up) {
    if (!inTray) {
        return;
    }
    // 64 bytes: the tip is cut to 63 characters.
    char tip[64];
    std::snprintf(tip, sizeof tip, "Ratewick\nDown: %.2f - Up: %.2f", double(down), double(up));
    tray->Modify(kTrayIconId, QString::fromLatin1(tip));
}
