// The History window beyond the design: the plan line, the chart of the shown month and the
// export. Run once at 100 % and once under QT_SCALE_FACTOR=2 (see CMakeLists.txt): the chart's
// pixels are sampled where its layout puts the bars, in the device pixels of either.
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/DayClock.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/storage/TestClock.h"
#include "tests/ui/ClippedTexts.h"
#include "ui/CHistoryDlg.h"
#include "ui/ChartWindow.h"
#include "ui/DialogBuilder.h"
#include "ui/ErrorBox.h"
#include "ui/MonthChart.h"

namespace {

// 2026-12-20, noon local time: the plan's period runs from 2026-12-14 to 2027-01-13.
std::time_t FixedNoon() {
    return TestClock::LocalNoon(2026, 12, 20);
}

// December 2026 of "Home": 2.5 GB (2 down, 0.5 up) on the 14th to the 19th, 1 GB down today
// (the 20th), 4 GB up only on the 3rd; "Work" the same days without a plan.
Profile MakeProfile(const std::string& name, bool withPlan) {
    Profile profile;
    profile.name = name;
    YearHistory year;
    year.year = 2026;
    for (int day = 14; day <= 19; ++day) {
        year.cells[11][std::size_t(day - 1)] = {2e9, 0.5e9};
    }
    year.cells[11][19].down = 1e9;
    year.cells[11][2].up = 4e9;
    year.cells[0][0].down = 7.0; // another month, for the CSV's whole history
    profile.years.push_back(year);
    if (withPlan) {
        DataPlan plan;
        plan.startDay = 14;
        plan.limitBytes = 50000000000ULL;
        profile.plan = plan;
    }
    return profile;
}

class HistoryAdditions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        DayClock::SetForTesting(&FixedNoon);
        ErrorBox::SetObserverForTesting(
            [this](const QString&, const QString& text) { errors.append(text); });
        store.profiles.push_back(MakeProfile("Home, \"main\"", true));
        store.profiles.push_back(MakeProfile("Work", false));
        dialog.profiles = &store;
        dialog.SetSaveFileAskerForTesting(
            [this](QWidget*, const QString& filters, QString* chosen) {
                offered = filters;
                *chosen = answerFilter;
                return answerPath;
            });
    }
    void TearDown() override {
        ErrorBox::SetObserverForTesting({});
        DayClock::SetForTesting(nullptr);
    }
    QComboBox& Combo(int id) { return *DialogBuilder::Control<QComboBox>(dialog, id); }
    void Choose(int id, int index) {
        Combo(id).setCurrentIndex(index);
        emit Combo(id).activated(index);
    }
    QPushButton* Button(const QString& text) {
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == text) {
                return button;
            }
        }
        return nullptr;
    }
    // Geometry of every design control (those with a resource number).
    std::map<QString, QRect> DesignGeometry() {
        std::map<QString, QRect> places;
        for (QWidget* widget : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            bool numbered = false;
            widget->objectName().toInt(&numbered);
            if (numbered) {
                places[widget->objectName()] = widget->geometry();
            }
        }
        return places;
    }

    QTemporaryDir directory;
    ProfileStore store;
    CHistoryDlg dialog;
    QStringList errors;
    QString offered;
    QString answerPath;
    QString answerFilter;
};

TEST_F(HistoryAdditions, PlanLineShowsBelowTheListWithoutMovingTheDesign) {
    // Opened on "Work" first: no plan, the design's window.
    std::swap(store.profiles[0], store.profiles[1]);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QSize designSize = dialog.size();
    const std::map<QString, QRect> design = DesignGeometry();
    EXPECT_FALSE(dialog.PlanLabel()->isVisible());

    Choose(1036, 1); // Home, with its plan
    Choose(1042, 3); // gigabytes
    ASSERT_TRUE(dialog.PlanLabel()->isVisible());
    EXPECT_EQ(dialog.PlanLabel()->text().toStdString(),
              "Plan period 2026-12-14 to 2027-01-13, 25 days left\n"
              "Used 16.00 GB of 50.00 GB, 34.00 GB left\n"
              "To last to the end: 1.36 GB a day\n"
              "Forecast at the end: 77.50 GB (used up on 2027-01-02)");
    EXPECT_EQ(DesignGeometry(), design);
    const QTableWidget& list = *DialogBuilder::Control<QTableWidget>(dialog, 1038);
    const QRect line = dialog.PlanLabel()->geometry();
    EXPECT_GT(line.top(), list.geometry().bottom());
    EXPECT_EQ(dialog.width(), designSize.width());
    EXPECT_GT(dialog.height(), designSize.height());
    EXPECT_LE(line.bottom(), dialog.height() - 1);
    EXPECT_GE(line.height(), 4 * dialog.PlanLabel()->fontMetrics().height());
    EXPECT_EQ(ClippedTexts(dialog), "");
    // The buttons lie in the design's free room and in the window.
    for (const char* text : {"Chart...", "Export..."}) {
        QPushButton* button = Button(QString::fromLatin1(text));
        ASSERT_NE(button, nullptr) << text;
        for (const auto& [id, place] : design) {
            EXPECT_FALSE(button->geometry().intersects(place)) << text << " " << id.toStdString();
        }
        EXPECT_TRUE(dialog.rect().contains(button->geometry())) << text;
        EXPECT_FALSE(button->autoDefault()) << text; // Enter still closes the window
    }

    // The unit follows the size selector; back to a profile without a plan, back to the design.
    Choose(1042, 2);
    EXPECT_TRUE(dialog.PlanLabel()->text().contains(
        QStringLiteral("\nUsed 16000.00 MB of 50000.00 MB, 34000.00 MB left\n")));
    Choose(1036, 0);
    EXPECT_FALSE(dialog.PlanLabel()->isVisible());
    EXPECT_EQ(dialog.size(), designSize);
}

// Where Ratewick did not run for an hour or more of the period, the plan line says so under
// its figures, and the window grows to show it whole; without a record nothing is said.
TEST_F(HistoryAdditions, PlanLineSaysHowLongRatewickDidNotRun) {
    CountingSpans spans;
    const std::int64_t periodStart = CountingSpans::LocalDayStart({2026, 12, 14});
    spans.Add(periodStart - 86400, periodStart + 2 * 86400);
    spans.Add(periodStart + 4 * 86400 + 4 * 3600, FixedNoon());
    dialog.planGaps = PlanGaps{&spans, FixedNoon()};
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    Choose(1036, 0);
    ASSERT_TRUE(dialog.PlanLabel()->isVisible());
    EXPECT_TRUE(dialog.PlanLabel()->text().endsWith(
        QStringLiteral(" (used up on 2027-01-02)\n"
                       "Ratewick did not run for 2 days 4 hours this period")))
        << dialog.PlanLabel()->text().toStdString();
    EXPECT_LE(dialog.PlanLabel()->geometry().bottom(), dialog.height() - 1);
    EXPECT_GE(dialog.PlanLabel()->height(), 5 * dialog.PlanLabel()->fontMetrics().height());
    EXPECT_EQ(ClippedTexts(dialog), "");

    const CountingSpans none;
    dialog.planGaps = PlanGaps{&none, FixedNoon()};
    Choose(1036, 0);
    EXPECT_FALSE(dialog.PlanLabel()->text().contains(QStringLiteral("did not run")));
}

// Samples the chart window as it shows on screen, where its layout says the bars and lines are.
void ExpectChartShowsItsFigures(ChartWindow& window, bool withPlan) {
    ASSERT_TRUE(window.Chart().has_value());
    const MonthChart& chart = *window.Chart();
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const double ratio = window.devicePixelRatioF();
    EXPECT_EQ(ratio, qEnvironmentVariableIntValue("QT_SCALE_FACTOR") == 2 ? 2.0 : 1.0);
    EXPECT_EQ(image.devicePixelRatio(), ratio);
    const QSizeF size = window.size();
    const auto colourAt = [&](QPointF logical) {
        return QColor(image.pixel(int(logical.x() * ratio), int(logical.y() * ratio)));
    };
    const auto& down = chart.Figures().down;
    ASSERT_EQ(down.size(), 31u);
    int bars = 0;
    for (int day = 1; day <= 31; ++day) {
        for (bool upload : {false, true}) {
            const double bytes = (upload ? chart.Figures().up : down)[std::size_t(day - 1)];
            const QRectF bar = chart.BarRect(size, day, upload);
            const QColor colour = upload ? MonthChart::kUpColour : MonthChart::kDownColour;
            if (bytes == 0.0) {
                EXPECT_TRUE(bar.isEmpty()) << day;
                continue;
            }
            ++bars;
            // Its height is its figure: the bottom quarter shows the colour, and nothing of it
            // shows a few pixels above its top.
            EXPECT_NEAR(MonthChart::PlotArea(size).bottom() - bar.top(),
                        bytes / 1e9 / chart.AxisTop() * MonthChart::PlotArea(size).height(), 1.0);
            EXPECT_EQ(colourAt(bar.center() + QPointF(0, bar.height() / 4)), colour)
                << day << (upload ? " up" : " down");
            EXPECT_NE(colourAt(QPointF(bar.center().x(), bar.top() - 4)), colour) << day;
        }
    }
    EXPECT_EQ(bars, 14); // 14th-19th both ways, the 20th down, the 3rd up
    // The plan's lines cross the plot left of the first bar.
    const QRectF plot = MonthChart::PlotArea(size);
    const double x = plot.left() + 2;
    const double allowance = 50e9 / 31; // the period from 14 December has 31 days
    const QColor atAllowance = colourAt(QPointF(x, chart.YOf(size, allowance)));
    const QColor atToLast = colourAt(QPointF(x, chart.YOf(size, 1.36e9)));
    EXPECT_EQ(atAllowance == MonthChart::kAllowanceColour, withPlan);
    EXPECT_EQ(atToLast == MonthChart::kToLastColour, withPlan);
}

TEST_F(HistoryAdditions, ChartOfTheShownMonthWithAndWithoutAPlan) {
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    Choose(1042, 3); // gigabytes
    Button(QStringLiteral("Chart..."))->click();
    ChartWindow* window = dialog.Chart();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_FALSE(window->frameGeometry().intersects(dialog.frameGeometry()));
    EXPECT_EQ(window->Chart()->Figures().title, QStringLiteral("Home, \"main\" - December 2026"));
    EXPECT_EQ(window->Chart()->Figures().unit, QStringLiteral("GB"));
    EXPECT_DOUBLE_EQ(window->Chart()->AxisTop(), 4.0);
    ExpectChartShowsItsFigures(*window, true);

    // It follows the selection while open.
    Choose(1036, 1);
    EXPECT_EQ(window->Chart()->Figures().title, QStringLiteral("Work - December 2026"));
    ExpectChartShowsItsFigures(*window, false);
    dialog.hide();
    EXPECT_FALSE(window->isVisible());
}

// Counts the <rect> elements of an SVG by the fill they are painted with.
std::map<QString, int> RectsByFill(const QByteArray& svg, bool* wellFormed) {
    std::map<QString, int> rects;
    std::vector<QString> fills{QString()};
    QXmlStreamReader reader(svg);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QString fill = reader.attributes().value(QStringLiteral("fill")).toString();
            fills.push_back(fill.isEmpty() ? fills.back() : fill);
            if (reader.name() == QLatin1String("rect")) {
                ++rects[fills.back().toLower()];
            }
        } else if (reader.isEndElement()) {
            fills.pop_back();
        }
    }
    *wellFormed = !reader.hasError();
    return rects;
}

TEST_F(HistoryAdditions, ExportWritesWhatTheFilterOrTheNameAsks) {
    dialog.show();
    Choose(1042, 3);
    QPushButton* exportButton = Button(QStringLiteral("Export..."));
    ASSERT_NE(exportButton, nullptr);
    const QString csvHeader = QStringLiteral("date,profile,download,upload\r\n");
    const QString homeRows =
        QStringLiteral("2026-01-01,\"Home, \"\"main\"\"\",7,0\r\n2026-12-03,\"Home, "
                       "\"\"main\"\"\",0,4000000000\r\n");

    struct Case {
        QString filter;
        QString typed;
        QString written;
    };
    const Case cases[] = {
        {CHistoryDlg::kCsvShownFilter, "shown", "shown.csv"},
        {CHistoryDlg::kCsvAllFilter, "all.csv", "all.csv"},
        {CHistoryDlg::kPngFilter, "chart", "chart.png"},
        {CHistoryDlg::kCsvShownFilter, "picture.SVG", "picture.SVG"}, // the name decides
    };
    for (const Case& c : cases) {
        answerFilter = c.filter;
        answerPath = directory.filePath(c.typed);
        exportButton->click();
        QFile file(directory.filePath(c.written));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.written.toStdString();
        const QByteArray bytes = file.readAll();
        if (c.written == "shown.csv") {
            EXPECT_TRUE(bytes.startsWith((csvHeader + homeRows).toUtf8())) << bytes.data();
            EXPECT_FALSE(bytes.contains("Work"));
            EXPECT_EQ(bytes.count("\r\n"), 1 + 2 + 7);
        } else if (c.written == "all.csv") {
            EXPECT_EQ(bytes.count("\r\n"), 1 + 2 * 9);
            EXPECT_TRUE(bytes.contains("2026-12-20,Work,1000000000,0\r\n"));
        } else if (c.written == "chart.png") {
            QImage image;
            ASSERT_TRUE(image.loadFromData(bytes, "PNG"));
            const double ratio = dialog.devicePixelRatioF();
            EXPECT_EQ(image.size(), (MonthChart::kDefaultSize * ratio).toSize());
        } else {
            bool wellFormed = false;
            const std::map<QString, int> rects = RectsByFill(bytes, &wellFormed);
            EXPECT_TRUE(wellFormed);
            EXPECT_EQ(rects.count(MonthChart::kDownColour.name())
                          ? rects.at(MonthChart::kDownColour.name())
                          : 0,
                      7)
                << bytes.left(3000).data();
            EXPECT_EQ(rects.count(MonthChart::kUpColour.name())
                          ? rects.at(MonthChart::kUpColour.name())
                          : 0,
                      7);
        }
    }
    EXPECT_TRUE(offered.contains(CHistoryDlg::kSvgFilter));
    EXPECT_EQ(errors, QStringList());

    // Cancelled: nothing written, nothing said.
    answerPath.clear();
    exportButton->click();
    EXPECT_EQ(errors, QStringList());

    // A folder that does not exist: the reason in the Error box, no file.
    const QString missing = directory.filePath(QStringLiteral("no-such-folder/out.csv"));
    answerPath = missing;
    answerFilter = CHistoryDlg::kCsvAllFilter;
    exportButton->click();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("Could not export to ") + missing + ": "))
        << errors[0].toStdString();
    EXPECT_GT(errors[0].size(), (QStringLiteral("Could not export to ") + missing + ": ").size());
    EXPECT_FALSE(QFile::exists(missing));
}

} // namespace
