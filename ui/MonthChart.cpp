/*
 * Lays out and paints a bar chart of daily amounts, with optional plan lines, on a given painter
 * or into an image. The constructor evens out the figures and fixes the value axis once; the
 * drawing methods then read that state without changing it. PlotArea and YOf hold the geometry
 * that BarRect and Paint share, so bars, gridlines and plan lines agree at whatever size is
 * passed. Amounts stay in bytes up to YOf, which divides by the unit's divisor, while axisStep and
 * axisTop are already in that unit.
 */
#include "ui/MonthChart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace {

// Margins around the plot, device-independent pixels: the value labels to the left, the
// title and legend above, the day numbers below.
constexpr double kLeft = 72.0;
constexpr double kRight = 14.0;
constexpr double kTop = 50.0;
constexpr double kBottom = 26.0;
// Of each day's slot, this share on either side stays empty between neighbouring pairs.
constexpr double kSlotGap = 0.12;
// RoundStep, the constructor and Paint share this count, which is what puts the top gridline
// exactly on axisTop. Four steps give five gridlines, the zero line included.
constexpr int kAxisSteps = 4;

QString Figure(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return QString::fromLatin1(text);
}

// The smallest step of 1, 2 or 5 times a power of ten with which kAxisSteps steps reach `top`.
double RoundStep(double top) {
    // For a top of 130, raw is 32.5 and power is 10; 10 and 20 are too small, so the step is 50
    // and the axis ends at 200. `top` must be finite and above zero for the logarithm, which the
    // constructor checks before calling.
    const double raw = top / kAxisSteps;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        // The tiny tolerance keeps a raw step that rounding left a hair above a round value from
        // jumping to the next one.
        if (factor * power >= raw * (1.0 - 1e-12)) {
            return factor * power;
        }
    }
    return 10.0 * power;
}

} // namespace

const QColor MonthChart::kBackground{255, 255, 255};
const QColor MonthChart::kDownColour{31, 119, 180};
const QColor MonthChart::kUpColour{255, 127, 14};
const QColor MonthChart::kAllowanceColour{44, 160, 44};
const QColor MonthChart::kToLastColour{214, 39, 40};

MonthChart::MonthChart(Data figures) : data(std::move(figures)) {
    // BarRect checks a day against `down` alone and then indexes either vector, so `up` must have
    // the same length. Missing days become zero and surplus ones are dropped.
    data.up.resize(data.down.size(), 0.0);
    // Written as a negation so that NaN is replaced too, along with zero and negative divisors;
    // YOf divides by this value.
    if (!(data.divisor > 0.0)) {
        data.divisor = 1.0;
    }
    double highest = 0.0;
    for (std::size_t day = 0; day < data.down.size(); ++day) {
        highest = std::max({highest, data.down[day], data.up[day]});
    }
    // The plan lines count towards the maximum as well, otherwise YOf would clamp a line above the
    // tallest bar to the top edge.
    for (const std::optional<double>& line : {data.allowancePerDay, data.dailyToLast}) {
        if (line) {
            highest = std::max(highest, *line);
        }
    }
    highest /= data.divisor;
    // A month without traffic or plan amounts gets an axis from 0 to 1 in steps of 0.25, which
    // spares RoundStep the logarithm of zero.
    if (!(highest > 0.0) || !std::isfinite(highest)) {
        axisStep = 0.25;
    } else {
        axisStep = RoundStep(highest);
    }
    axisTop = axisStep * kAxisSteps;
}

// The lower bound of 1 keeps the plot's width and height positive when `size` is smaller than the
// margins. At 720 x 360 the plot is 634 wide and 284 high.
QRectF MonthChart::PlotArea(QSizeF size) {
    return QRectF(kLeft, kTop, std::max(1.0, size.width() - kLeft - kRight),
                  std::max(1.0, size.height() - kTop - kBottom));
}

double MonthChart::YOf(QSizeF size, double bytes) const {
    const QRectF plot = PlotArea(size);
    // With an axis top of 200 units, 100 units give a share of 0.5, which is y = 334 - 142 = 192
    // in a chart 360 high. Clamping keeps out-of-range amounts on the plot's edges.
    const double share = std::clamp(bytes / data.divisor / axisTop, 0.0, 1.0);
    return plot.bottom() - share * plot.height();
}

QRectF MonthChart::BarRect(QSizeF size, int day, bool upload) const {
    if (day < 1 || std::size_t(day) > data.down.size()) {
        return {};
    }
    const double bytes = (upload ? data.up : data.down)[std::size_t(day - 1)];
    if (!(bytes > 0.0)) {
        return {};
    }
    const QRectF plot = PlotArea(size);
    const double slot = plot.width() / double(data.down.size());
    // Two bars and two gaps fill the slot. With 31 days on a plot 634 wide, a slot is about 20.45,
    // each gap 2.45 and each bar 7.77; the upload bar starts where the download bar ends.
    const double barWidth = slot * (1.0 - 2.0 * kSlotGap) / 2.0;
    const double x = plot.left() + slot * (day - 1) + slot * kSlotGap + (upload ? barWidth : 0.0);
    const double top = YOf(size, bytes);
    // A day with traffic always shows, however small against the largest.
    return QRectF(x, std::min(top, plot.bottom() - 1.0), barWidth,
                  std::max(plot.bottom() - top, 1.0));
}

void MonthChart::Paint(QPainter& painter, QSizeF size) const {
    painter.save();
    // Bars and gridlines are drawn without smoothing, so their edges stay sharp; it is switched on
    // further down for the plan lines and the rounded swatches. The closing restore() gives the
    // caller its own hints, font and pen back.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.fillRect(QRectF(QPointF(0, 0), size), kBackground);
    const QRectF plot = PlotArea(size);
    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const QColor ink(40, 40, 40);
    const QColor grid(220, 220, 220);

    // Value axis: gridlines and labels in the shown unit, its name at the top.
    for (int step = 0; step <= kAxisSteps; ++step) {
        const double y = plot.bottom() - plot.height() * step / kAxisSteps;
        painter.setPen(QPen(step == 0 ? ink : grid, 1.0));
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(ink);
        const QString label = Figure(axisStep * step);
        painter.drawText(QRectF(0, y - metrics.height() / 2, plot.left() - 6, metrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter, label);
    }
    painter.drawText(
        QRectF(0, plot.top() - metrics.height() - 6, plot.left() - 6, metrics.height()),
        Qt::AlignRight | Qt::AlignVCenter, data.unit);

    // Day axis: every day a tick, the first and every fifth a number.
    const int days = int(data.down.size());
    // The same slot width as in BarRect, with a guard against dividing by zero for an empty month.
    // A tick at day - 0.5 slots falls where the pair's two bars meet, since 0.12 + 0.38 = 0.5.
    const double slot = days > 0 ? plot.width() / days : plot.width();
    for (int day = 1; day <= days; ++day) {
        const double centre = plot.left() + slot * (day - 0.5);
        painter.setPen(QPen(ink, 1.0));
        painter.drawLine(QPointF(centre, plot.bottom()), QPointF(centre, plot.bottom() + 3));
        if (day == 1 || day % 5 == 0) {
            painter.drawText(QRectF(centre - 15, plot.bottom() + 4, 30, metrics.height()),
                             Qt::AlignHCenter | Qt::AlignTop, QString::number(day));
        }
    }

    // Bars: all downloads, then all uploads, each a plain rectangle.
    painter.setPen(Qt::NoPen);
    for (bool upload : {false, true}) {
        painter.setBrush(upload ? kUpColour : kDownColour);
        for (int day = 1; day <= days; ++day) {
            const QRectF bar = BarRect(size, day, upload);
            if (!bar.isEmpty()) {
                painter.drawRect(bar);
            }
        }
    }

    // Plan lines over the bars.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    const std::pair<const std::optional<double>*, QColor> lines[] = {
        {&data.allowancePerDay, kAllowanceColour}, {&data.dailyToLast, kToLastColour}};
    for (const auto& [line, colour] : lines) {
        // This tests whether an amount is present, not whether it is above zero: an amount of 0 is
        // still drawn, on the zero line.
        if (*line) {
            const double y = YOf(size, **line);
            painter.setPen(
                QPen(colour, 2.0, line == &data.allowancePerDay ? Qt::DashLine : Qt::SolidLine));
            painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        }
    }

    // Title and legend above the plot; swatches are rounded so that the only rectangles of
    // the bars' colours are bars.
    painter.setPen(ink);
    QFont titleFont = font;
    titleFont.setBold(true);
    painter.setFont(titleFont);
    painter.drawText(QRectF(plot.left(), 4, plot.width(), metrics.height() + 2),
                     Qt::AlignLeft | Qt::AlignVCenter, data.title);
    painter.setFont(font);
    struct Entry {
        QString text;
        QColor colour;
        bool line;
    };
    std::vector<Entry> legend = {{QStringLiteral("Download"), kDownColour, false},
                                 {QStringLiteral("Upload"), kUpColour, false}};
    if (data.allowancePerDay) {
        legend.push_back({QStringLiteral("Allowance per day"), kAllowanceColour, true});
    }
    if (data.dailyToLast) {
        legend.push_back({QStringLiteral("Per day to last"), kToLastColour, true});
    }
    double x = plot.left();
    // One line height below the title's start, plus spacing. The title is measured with the
    // regular font's metrics, so both rows depend on the same height.
    const double y = 8 + metrics.height() + 4;
    for (const Entry& entry : legend) {
        if (entry.line) {
            painter.setPen(QPen(entry.colour, 2.0));
            painter.drawLine(QPointF(x, y + 6), QPointF(x + 12, y + 6));
        } else {
            QPainterPath swatch;
            swatch.addRoundedRect(QRectF(x, y + 1, 12, 10), 2, 2);
            painter.fillPath(swatch, entry.colour);
        }
        painter.setPen(ink);
        const double width = metrics.horizontalAdvance(entry.text);
        painter.drawText(QRectF(x + 16, y, width + 2, 12), Qt::AlignLeft | Qt::AlignVCenter,
                         entry.text);
        // Moves past the 12 pixel swatch with its gap of 4, the text, and 14 pixels of space
        // before the next entry.
        x += 16 + width + 14;
    }
    painter.restore();
}

QImage MonthChart::Render(QSizeF size, double pixelRatio) const {
    // Rounded up so that a fractional size loses no edge: 301 at a ratio of 1.5 is 451.5 and
    // becomes 452 pixels.
    const QSize pixels(int(std::ceil(size.width() * pixelRatio)),
                       int(std::ceil(size.height() * pixelRatio)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // Has to be set before the painter is opened on the image, so that Paint can go on working in
    // device-independent pixels.
    image.setDevicePixelRatio(pixelRatio);
    // A new QImage holds uninitialised pixels, and Paint fills `size` alone, which can end short
    // of the rounded-up last row or column.
    image.fill(kBackground);
    QPainter painter(&image);
    Paint(painter, size);
    return image;
}
