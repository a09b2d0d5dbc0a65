#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

// A picture of one month of a profile's day totals: a pair of bars per day (download, upload)
// and, for a profile with a data plan, two daily amounts as lines across the month. Everything
// is laid out in device-independent pixels, so a painter on a device of pixel ratio 2 (a 200 %
// screen, an image of ratio 2) draws the same picture with twice the detail, and an SVG
// generator gets the same shapes: one <rect> per bar.
class MonthChart final {
  public:
    struct Data {
        QString title; // e.g. "Home - December 2026"
        // Bytes per day of the month, days 1..N at indexes 0..N-1 (both the same length).
        std::vector<double> down;
        std::vector<double> up;
        // Bytes per shown unit and the unit's short name, as the History window shows figures.
        double divisor = 1000000.0;
        QString unit = QStringLiteral("MB");
        // Bytes a day: the allowance spread evenly over its period, and what may be used on each
        // of the days left so that the allowance just lasts.
        std::optional<double> allowancePerDay;
        std::optional<double> dailyToLast;
    };

    static constexpr QSizeF kDefaultSize{720.0, 360.0};
    static const QColor kBackground;
    static const QColor kDownColour;
    static const QColor kUpColour;
    static const QColor kAllowanceColour;
    static const QColor kToLastColour;

    explicit MonthChart(Data data);

    const Data& Figures() const { return data; }
    // The top of the value axis, in units: a round figure at or above every bar and line.
    double AxisTop() const { return axisTop; }
    // Where the bars stand, for a chart of `size`.
    static QRectF PlotArea(QSizeF size);
    // The bar of `day` (1-based); empty when that day has nothing in that direction.
    QRectF BarRect(QSizeF size, int day, bool upload) const;
    // The height in the plot of `bytes`.
    double YOf(QSizeF size, double bytes) const;

    void Paint(QPainter& painter, QSizeF size) const;
    // An image of `size` device-independent pixels at `pixelRatio` device pixels to each.
    QImage Render(QSizeF size, double pixelRatio) const;

  private:
    Data data;
    double axisTop = 1.0; // units
    double axisStep = 0.25;
};
