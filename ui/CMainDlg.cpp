#include "CMainDlg.h"

#include <cstdio>

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFrame>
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
#include "DialogBuilder.h"
#include "DialogResource.h"
#include "ErrorBox.h"
#include "ResourceIds.h"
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

// The unit labels were laid out for the narrower Windows dialog font; with its Linux stand-in
// "KB/sec" needs 35 px where the resource gives 33. Each label may grow into the blank space of
// its group box, so the longest unit text is never clipped.
void WidenToText(QLabel* label) {
    const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 1;
    if (needed > label->width()) {
        label->resize(needed, label->height());
    }
}

} // namespace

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
        }
    }
    for (std::size_t i = 0; i < unitLabels.size(); ++i) {
        unitLabels[i] = DialogBuilder::Control<QLabel>(*client, kUnitLabelIds[i]);
        if (unitLabels[i] != nullptr) {
            WidenToText(unitLabels[i]);
        }
    }
    profileCombo = DialogBuilder::Control<QComboBox>(*client, kProfileComboId);
    graphCtrl = DialogBuilder::Control<QFrame>(*client, kGraphFrameId);
    if (profileCombo != nullptr) {
        // A choice from the list; typing into the edit field selects nothing.
        connect(profileCombo, &QComboBox::activated, this, [this] { OnSelChangeProfile(); });
    }

    if (tray) {
        tray->SetNotify(
            [this](int iconId, int mouseMessage) { OnTrayNotify(iconId, mouseMessage); });
    }
    saveTimer.setInterval(kSaveIntervalMs);
    connect(&saveTimer, &QTimer::timeout, this, [this] { SaveAllProfiles(); });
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
    SaveAllProfiles();
    StopCapture();
    graph.ReleaseDrawingObjects();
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

    const std::string addresses = capture->LocalAddresses();
    profiles.LoadProfiles(addresses, profileDirectory);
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
    show();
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
    SaveAllProfiles();
    StopCapture();
    graph.ReleaseDrawingObjects();
    return true;
}

void CMainDlg::OnEndSession() {
    if (OnQueryEndSession()) {
        PostQuit(0);
    }
}

void CMainDlg::SaveAllProfiles() {
    profiles.SaveProfiles(profileDirectory);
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
    // The labels, the repaint and the tip belong to the UI thread; this thread does not wait.
    QMetaObject::invokeMethod(
        dlg,
        [dlg, kind, first, second, graphChanged] {
            dlg->ShowRateSample(kind, first, second, graphChanged);
        },
        Qt::QueuedConnection);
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

void CMainDlg::OnManual() {
    // Whatever the desktop answers, a missing help file gives no message.
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QDir::current().absoluteFilePath(QStringLiteral("Ratewick.chm"))));
}

void CMainDlg::OnExit() {
    PostQuit(0);
}

void CMainDlg::InvalidateGraph() {
    client->update(graphRect);
    // The graph is always redrawn whole, so the frame's rows above graphRect are included.
    if (graphCtrl != nullptr) {
        graphCtrl->update();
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
