/*
 * Turns bytes used into a bar on the tray icon in two steps. StateOf reduces the use to a percent
 * and a level, a small value that can be compared to see whether a redraw is due, and Draw paints
 * that state over the base icon for each size in kSizes at ratios 1 and 2.
 */
#include "ui/PlanIcon.h"

#include <algorithm>
#include <cmath>

#include <QImage>
#include <QPainter>
#include <QPixmap>

PlanIcon::State PlanIcon::StateOf(double usedBytes, const DataPlan& plan) {
    State state;
    const double limit = double(plan.limitBytes);
    // Written as negated comparisons so that a NaN also ends here, as 0 percent and Normal.
    if (!(limit > 0.0) || !(usedBytes > 0.0)) {
        return state;
    }
    // The levels compare bytes, not the rounded percent: 79.99 % is not yet the warning.
    if (usedBytes >= limit) {
        state.level = Level::Over;
    } else if (usedBytes * 100.0 >= limit * double(plan.warnPercent)) {
        state.level = Level::Warning;
    }
    // Rounded down and held at 99 below the allowance, so 100 appears only with Over: 49.9 of 50
    // GB is 99.8 % and gives 99.
    state.percent = state.level == Level::Over
                        ? 100
                        : std::clamp(int(std::floor(usedBytes * 100.0 / limit)), 0, 99);
    return state;
}

QRect PlanIcon::TrackRect(int devicePixels) {
    // An eighth of the icon, never under 2 device pixels: 2 px at 16 and 22, 4 px at 32.
    const int height = std::max(2, devicePixels / 8);
    return {0, devicePixels - height, devicePixels, height};
}

// An empty and a full bar are kept for 0 and 100. At 16 pixels, 1 % rounds to 0 but gives 1, and
// 99 % rounds to 16 but gives 15. The clamp needs at least 2 pixels.
int PlanIcon::FilledWidth(int devicePixels, int percent) {
    if (percent <= 0) {
        return 0;
    }
    if (percent >= 100) {
        return devicePixels;
    }
    const int width = int(std::lround(double(devicePixels) * percent / 100.0));
    return std::clamp(width, 1, devicePixels - 1);
}

QColor PlanIcon::BarColour(Level level) {
    switch (level) {
    case Level::Warning:
        return {0xf0, 0xa3, 0x0a};
    case Level::Over:
        return {0xe0, 0x24, 0x24};
    case Level::Normal:
        break;
    }
    return {0x2e, 0xa0, 0x43};
}

QColor PlanIcon::TrackColour() {
    // Dark and opaque: the bar reads on light and dark panels alike.
    return {0x30, 0x30, 0x30};
}

QIcon PlanIcon::Draw(const QIcon& base, State state) {
    QIcon icon;
    for (const int size : kSizes) {
        for (const int ratio : {1, 2}) {
            const int device = size * ratio;
            QImage image = base.pixmap(QSize(device, device), 1.0)
                               .toImage()
                               .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            if (image.size() != QSize(device, device)) {
                image =
                    image.scaled(device, device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            }
            // A null base icon yields a null image that scaling leaves null, so the bar gets a
            // transparent ground.
            if (image.isNull()) {
                image = QImage(device, device, QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
            }
            {
                // Whole device pixels, no antialiasing: the bar's edges stay sharp.
                QPainter painter(&image);
                const QRect track = TrackRect(device);
                painter.fillRect(track, TrackColour());
                const int filled = FilledWidth(device, state.percent);
                if (filled > 0) {
                    painter.fillRect(QRect(track.left(), track.top(), filled, track.height()),
                                     BarColour(state.level));
                }
            }
            QPixmap pixmap = QPixmap::fromImage(image);
            // Set after painting, which counts in device pixels: 32 of them at ratio 2 make a
            // 16-pixel icon.
            pixmap.setDevicePixelRatio(ratio);
            icon.addPixmap(pixmap);
        }
    }
    return icon;
}
