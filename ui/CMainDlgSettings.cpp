#include "ui/CMainDlg.h"

#include <algorithm>

#include <QComboBox>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QScreen>
#include <QShowEvent>

namespace {

// Of the window's top edge, this much must lie on a screen for the window to be taken there:
// enough title bar to grab and drag (pixels).
constexpr int kReachableWidth = 64;
constexpr int kReachableHeight = 16;

} // namespace

bool CMainDlg::PlaceIsOnAScreen(QPoint place, QSize size, const QList<QRect>& screens) {
    const QRect titleStrip(place, QSize(std::max(size.width(), 1),
                                        std::min(std::max(size.height(), 1), kReachableHeight)));
    const int neededWidth = std::min(titleStrip.width(), kReachableWidth);
    return std::any_of(screens.begin(), screens.end(), [&](const QRect& screen) {
        const QRect onScreen = screen.intersected(titleStrip);
        return onScreen.width() >= neededWidth && onScreen.height() >= titleStrip.height();
    });
}

void CMainDlg::ApplyKeptSettings(const KeptSettings& kept) {
    keptSettings = kept;
    startAtLoginOffered = kept.startAtLoginOffered;
    const std::uint32_t oldDivisor = displaySettings.rateDivisor.exchange(kept.rateDivisor);
    const std::uint32_t oldHistory = displaySettings.graphHistory.exchange(kept.graphHistory);
    if (kept.graphHistory != oldHistory) {
        graph.ResizeGraph(kept.graphHistory);
    }
    if (kept.rateDivisor != oldDivisor) {
        // The design's start shows the resource's "KB/sec"; any other unit its own text.
        SetUnitLabels(UnitText(kept.rateDivisor));
    }
    if (kept.place) {
        QList<QRect> screens;
        for (const QScreen* screen : QGuiApplication::screens()) {
            screens.append(screen->geometry());
        }
        if (PlaceIsOnAScreen(*kept.place, sizeHint(), screens)) {
            // The client area's own place (not the frame's): window managers agree on where a
            // client goes when asked for its exact place, where a frame position lands the
            // client by the manager's own idea of the frame before the window is mapped.
            setGeometry(QRect(*kept.place, sizeHint()));
            shownPlace = kept.place;
        }
    }
    if (kept.inTray) {
        startInTray = true;
    }
}

void CMainDlg::KeepSettings() {
    KeptSettings now = keptSettings;
    now.rateDivisor = displaySettings.rateDivisor.load();
    now.graphHistory = displaySettings.graphHistory.load();
    now.inTray = inTray;
    now.startAtLoginOffered = startAtLoginOffered;
    if (profileCombo != nullptr && profileCombo->currentIndex() >= 0) {
        now.selectedProfile = profileCombo->currentData().toByteArray().toStdString();
    }
    if (shownPlace) {
        now.place = shownPlace;
    }
    if (now == keptSettings) {
        return;
    }
    // A failed write has been logged; the values stay in memory and the next change or the
    // end tries again.
    if (settingsFile.Write(now)) {
        keptSettings = now;
    }
}

void CMainDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!isMinimized()) {
        shownPlace = geometry().topLeft();
    }
}

void CMainDlg::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    if (isVisible() && !isMinimized()) {
        shownPlace = geometry().topLeft();
    }
}
