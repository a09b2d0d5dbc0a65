#pragma once

#include <optional>

#include <QDialog>

#include "ui/MonthChart.h"

class QPaintEvent;

// The History window's chart of the shown month, in a window of its own beside it; it follows
// the History window's selection while open. Resizable; the chart fills it.
class ChartWindow final : public QDialog {
    Q_OBJECT
  public:
    explicit ChartWindow(QWidget* parent = nullptr);

    void SetChart(MonthChart chart);
    const std::optional<MonthChart>& Chart() const { return chart; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::optional<MonthChart> chart;
};
