// The tray's plan picture rendered as a tray renders it (by size and device pixel ratio) and
// read back by pixels; the words of the tip line and of the notifications.
#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ui/PlanIcon.h"
#include "ui/PlanTexts.h"

namespace {

const QColor kBase(0x20, 0x40, 0xc0);

DataPlan Plan(std::uint64_t limit, int warn = 80) {
    DataPlan plan;
    plan.limitBytes = limit;
    plan.warnPercent = warn;
    return plan;
}

class PlanIconTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "plan_icon_test";
        static char* argv[] = {name, nullptr};
        static QGuiApplication app(argc, argv);
    }

    // A base picture of one colour, large, so that every size is scaled from it.
    static QIcon Base() {
        QPixmap pixmap(256, 256);
        pixmap.fill(kBase);
        return QIcon(pixmap);
    }
};

struct Render final {
    int size;  // logical pixels, as the tray asks
    int ratio; // device pixel ratio
};

struct LevelCase final {
    double used;
    int warn;
    PlanIcon::Level level;
    int percent;
};

std::ostream& operator<<(std::ostream& out, const LevelCase& c) {
    return out << c.used << " of 1000 bytes, warning at " << c.warn << " %";
}

TEST_F(PlanIconTest, StateFollowsBytesNotTheRoundedPercent) {
    const LevelCase cases[] = {
        {0, 80, PlanIcon::Level::Normal, 0},       {5, 80, PlanIcon::Level::Normal, 0},
        {500, 80, PlanIcon::Level::Normal, 50},    {799.9, 80, PlanIcon::Level::Normal, 79},
        {800, 80, PlanIcon::Level::Warning, 80},   {999.9, 80, PlanIcon::Level::Warning, 99},
        {999.9, 99, PlanIcon::Level::Warning, 99}, {1000, 80, PlanIcon::Level::Over, 100},
        {2.5e18, 80, PlanIcon::Level::Over, 100},  {950, 99, PlanIcon::Level::Normal, 95},
    };
    for (const LevelCase& c : cases) {
        const PlanIcon::State state = PlanIcon::StateOf(c.used, Plan(1000, c.warn));
        EXPECT_EQ(state.level, c.level) << c;
        EXPECT_EQ(state.percent, c.percent) << c;
    }
    // Changes within one percent draw nothing new.
    EXPECT_EQ(PlanIcon::StateOf(501, Plan(1000)), PlanIcon::StateOf(509, Plan(1000)));
    EXPECT_NE(PlanIcon::StateOf(509, Plan(1000)), PlanIcon::StateOf(510, Plan(1000)));
}

// The bar is drawn in whole device pixels at every size a tray asks for: the bottom strip holds
// the bar's colour for as far as the allowance is used and the track's after it, with sharp
// edges; everything above the strip is the application icon untouched.
TEST_F(PlanIconTest, BarLengthAndColourByPixels) {
    struct BarCase final {
        double used;
        QColor colour;
    };
    const BarCase bars[] = {
        {0, PlanIcon::TrackColour()},
        {500, PlanIcon::BarColour(PlanIcon::Level::Normal)},
        {850, PlanIcon::BarColour(PlanIcon::Level::Warning)},
        {1200, PlanIcon::BarColour(PlanIcon::Level::Over)},
    };
    EXPECT_NE(PlanIcon::BarColour(PlanIcon::Level::Normal),
              PlanIcon::BarColour(PlanIcon::Level::Warning));
    EXPECT_NE(PlanIcon::BarColour(PlanIcon::Level::Warning),
              PlanIcon::BarColour(PlanIcon::Level::Over));
    const Render renders[] = {{16, 1}, {16, 2}, {22, 1}, {24, 1}, {32, 1}, {32, 2}, {48, 2}};
    for (const BarCase& bar : bars) {
        const PlanIcon::State state = PlanIcon::StateOf(bar.used, Plan(1000));
        const QIcon icon = PlanIcon::Draw(Base(), state);
        for (const Render render : renders) {
            const QPixmap pixmap = icon.pixmap(QSize(render.size, render.size), render.ratio);
            const int device = render.size * render.ratio;
            SCOPED_TRACE(testing::Message()
                         << bar.used << " bytes at " << render.size << " px x" << render.ratio);
            ASSERT_EQ(pixmap.size(), QSize(device, device));
            EXPECT_EQ(pixmap.devicePixelRatio(), render.ratio);
            const QImage image = pixmap.toImage();
            const QRect track = PlanIcon::TrackRect(device);
            ASSERT_GE(track.height(), 2);
            const int expectedLength = state.level == PlanIcon::Level::Over ? device
                                       : state.level == PlanIcon::Level::Normal && bar.used == 0
                                           ? 0
                                           : (device * state.percent + 50) / 100;
            for (int y = track.top(); y <= track.bottom(); ++y) {
                int length = 0;
                while (length < device && QColor(image.pixel(length, y)) == bar.colour &&
                       bar.used > 0) {
                    ++length;
                }
                EXPECT_EQ(length, expectedLength) << "row " << y;
                for (int x = length; x < device; ++x) {
                    ASSERT_EQ(QColor(image.pixel(x, y)), PlanIcon::TrackColour())
                        << "x " << x << " row " << y;
                }
            }
            for (const int x : {0, device / 2, device - 1}) {
                EXPECT_EQ(QColor(image.pixel(x, track.top() - 1)), kBase) << "above the bar";
                EXPECT_EQ(QColor(image.pixel(x, 0)), kBase);
            }
        }
    }
}

// The two levels a tray must tell apart at a glance, as rendered at 16 px and at 32 px on a
// 200 % screen: the warning bar is amber and as long as the use, the exhausted one red and full.
TEST_F(PlanIconTest, WarningAndExhaustedAtSixteenAndDoubleThirtyTwo) {
    const QIcon warning = PlanIcon::Draw(Base(), PlanIcon::StateOf(850, Plan(1000)));
    const QIcon over = PlanIcon::Draw(Base(), PlanIcon::StateOf(1001, Plan(1000)));
    const QImage warning16 = warning.pixmap(QSize(16, 16), 1.0).toImage();
    const QImage over16 = over.pixmap(QSize(16, 16), 1.0).toImage();
    const QImage warning64 = warning.pixmap(QSize(32, 32), 2.0).toImage();
    const QImage over64 = over.pixmap(QSize(32, 32), 2.0).toImage();
    const QColor amber = PlanIcon::BarColour(PlanIcon::Level::Warning);
    const QColor red = PlanIcon::BarColour(PlanIcon::Level::Over);
    // 85 % of 16 px is 13.6: 14 px of bar, 2 px of track, in rows 14 and 15.
    EXPECT_EQ(QColor(warning16.pixel(13, 15)), amber);
    EXPECT_EQ(QColor(warning16.pixel(14, 15)), PlanIcon::TrackColour());
    EXPECT_EQ(QColor(warning16.pixel(0, 14)), amber);
    EXPECT_EQ(QColor(warning16.pixel(0, 13)), kBase);
    EXPECT_EQ(QColor(over16.pixel(15, 15)), red);
    // 85 % of 64 device px is 54.4: 54 px of bar in the bottom 8 rows.
    EXPECT_EQ(QColor(warning64.pixel(53, 63)), amber);
    EXPECT_EQ(QColor(warning64.pixel(54, 63)), PlanIcon::TrackColour());
    EXPECT_EQ(QColor(warning64.pixel(10, 56)), amber);
    EXPECT_EQ(QColor(warning64.pixel(10, 55)), kBase);
    EXPECT_EQ(QColor(over64.pixel(63, 56)), red);
}

TEST(PlanTexts, TipLineInTheAllowancesUnit) {
    struct TipCase final {
        const char* name;
        std::uint64_t limit;
        double used;
        int daysLeft;
        std::int64_t uncounted; // seconds of the period Ratewick did not run
        const char* expected;
        bool metered = false;
    };
    const TipCase cases[] = {
        {"Home", 50'000'000'000, 41.23e9, 9, 0, "Home: 41.2 of 50 GB, 9 days left"},
        {"Home", 50'000'000'000, 49.96e9, 1, 0, "Home: 50.0 of 50 GB, 1 day left"},
        {"Home", 50'000'000'000, 61e9, 3, 0, "Home: 61.0 of 50 GB, 3 days left"},
        {"Phone", 2'500'000'000, 0.0, 30, 0, "Phone: 0.0 of 2.5 GB, 30 days left"},
        {"Phone", 500'000'000, 12.34e6, 28, 0, "Phone: 12.3 of 500 MB, 28 days left"},
        {"Test", 200'000, 170'300, 12, 0, "Test: 170.3 of 200 kB, 12 days left"},
        {"Sat", 1'500'000'000'000'000, 2.1e15, 4, 0, "Sat: 2.1 of 1.5 PB, 4 days left"},
        {"A name far too long for a tray tip to carry whole", 50'000'000'000, 1e9, 2, 0,
         "A name far too long for a tray \u2026: 1.0 of 50 GB, 2 days left"},
        // Time not counted: said from an hour, in whole hours.
        {"Home", 50'000'000'000, 41.23e9, 9, 3599, "Home: 41.2 of 50 GB, 9 days left"},
        {"Home", 50'000'000'000, 41.23e9, 9, 3 * 3600 + 59 * 60,
         "Home: 41.2 of 50 GB, 9 days left (3 hours not counted)"},
        {"Home", 50'000'000'000, 41.23e9, 9, 2 * 86400 + 4 * 3600,
         "Home: 41.2 of 50 GB, 9 days left (2 days 4 hours not counted)"},
        // Counting on a metered network now.
        {"Phone", 2'500'000'000, 1.2e9, 5, 0,
         "Phone: 1.2 of 2.5 GB, 5 days left, on a metered connection", true},
        {"Phone", 2'500'000'000, 1.2e9, 5, 7200,
         "Phone: 1.2 of 2.5 GB, 5 days left, on a metered connection (2 hours not counted)", true},
    };
    for (const TipCase& c : cases) {
        PlanStatus status;
        status.usedBytes = c.used;
        status.daysLeft = c.daysLeft;
        EXPECT_EQ(
            PlanTexts::TipLine(c.name, Plan(c.limit), status, c.uncounted, c.metered).toStdString(),
            c.expected);
    }
}

TEST(PlanTexts, NotificationsNameTheProfileAndGiveTheFigures) {
    const DataPlan plan = Plan(50'000'000'000, 80);
    PlanStatus status;
    status.first = {2026, 12, 14};
    status.last = {2027, 1, 13};
    status.usedBytes = 41.2e9;
    status.leftBytes = 8.8e9;
    status.daysLeft = 28;
    status.runOutDay = CalendarDay{2026, 12, 26};
    const CalendarDay today{2026, 12, 16};
    using Kind = PlanNotices::Kind;
    EXPECT_EQ(PlanTexts::NoticeSummary(Kind::Warning, "Home", plan).toStdString(),
              "Home: 80 % of the data plan used");
    EXPECT_EQ(PlanTexts::NoticeBody(Kind::Warning, plan, status, today).toStdString(),
              "41.2 of 50 GB used; 8.8 GB left for 28 days (until 13 January 2027).");
    EXPECT_EQ(PlanTexts::NoticeSummary(Kind::Allowance, "Home", plan).toStdString(),
              "Home: the data plan's allowance is used up");
    EXPECT_EQ(PlanTexts::NoticeBody(Kind::Forecast, plan, status, today).toStdString(),
              "At this pace, 50 GB is used by 26 December; the period ends on 13 January 2027. "
              "41.2 GB used so far.");
    EXPECT_EQ(PlanTexts::NoticeSummary(Kind::Forecast, "Home", plan).toStdString(),
              "Home: the allowance may run out early");
    // Place markers in a name are its text.
    EXPECT_EQ(PlanTexts::NoticeSummary(Kind::Warning, "50%2 off %1", plan).toStdString(),
              "50%2 off %1: 80 % of the data plan used");
}

// The period's top applications end the body, at most two of them, as the plan counts them;
// with none the body is as before.
TEST(PlanTexts, NotificationsNameTheTopApplications) {
    DataPlan plan = Plan(50'000'000'000, 80);
    PlanStatus status;
    status.first = {2026, 12, 14};
    status.last = {2027, 1, 13};
    status.usedBytes = 41.2e9;
    status.leftBytes = 8.8e9;
    status.daysLeft = 28;
    const CalendarDay today{2026, 12, 16};
    using Kind = PlanNotices::Kind;
    const std::vector<AppTotal> top{{"firefox", "Firefox", 12'000'000'000, 100'000'000},
                                    {"steam", "Steam %1", 9'400'000'000, 0},
                                    {"cups.service", "cups.service", 1'000'000'000, 0}};
    EXPECT_EQ(PlanTexts::NoticeBody(Kind::Warning, plan, status, today, top).toStdString(),
              "41.2 of 50 GB used; 8.8 GB left for 28 days (until 13 January 2027). "
              "Most by Firefox 12.1 GB, Steam %1 9.4 GB.");
    EXPECT_EQ(PlanTexts::NoticeBody(Kind::Allowance, plan, status, today, top).toStdString(),
              "41.2 of 50 GB used; the period ends on 13 January 2027. "
              "Most by Firefox 12.1 GB, Steam %1 9.4 GB.");
    EXPECT_EQ(PlanTexts::NoticeBody(Kind::Forecast, plan, status, today, {}).toStdString(),
              "At this pace, 50 GB is used before 13 January 2027.");
    plan.counted = DataPlan::Counted::Down;
    EXPECT_EQ(PlanTexts::NoticeBody(Kind::Forecast, plan, status, today, std::span(top).first(1))
                  .toStdString(),
              "At this pace, 50 GB is used before 13 January 2027. Most by Firefox 12.0 GB.");
}

} // namespace
