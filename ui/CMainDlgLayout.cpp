#include "ui/CMainDlg.h"

#include <algorithm>
#include <cstdio>

#include <QLabel>

namespace {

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
