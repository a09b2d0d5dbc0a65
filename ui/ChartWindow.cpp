/*
 * Shows a month chart scaled to the window's current size: SetChart replaces the chart and
 * schedules a repaint, and paintEvent draws it.
 */
#include "ui/ChartWindow.h"

#include <utility>

#include <QPaintEvent>
#include <QPainter>

ChartWindow::ChartWindow(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Activity Chart"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setMinimumSize(480, 240);
    resize(MonthChart::kDefaultSize.toSize());
    // The chart paints every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ChartWindow::SetChart(MonthChart newChart) {
    chart = std::move(newChart);
    update();
}

void ChartWindow::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    if (chart) {
        chart->Paint(painter, QSizeF(size()));
    } else {
        // Qt does not erase an opaque widget first, so the empty window must fill itself.
        painter.fillRect(rect(), MonthChart::kBackground);
    }
}
