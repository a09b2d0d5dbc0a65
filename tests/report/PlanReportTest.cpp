#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "report/JsonReport.h"
#include "report/PrometheusReport.h"
#include "report/TextReport.h"
#include "tests/report/HandSetProfiles.h"

namespace {

// A month plan of 10 GB in progress on 2027-01-10: 100 MB on each of the nine days before,
// 50 MB so far today. Used 950 MB; the pace of the last 7 days is 100 MB a day, so the month
// ends near 3100 MB (today counted at the pace, as it is below it).
ProfileCopy PlanProfile() {
    ProfileCopy profile = NamedProfile("Mobile \"4G\"");
    profile.ip = "10.64.0.2";
    DataPlan plan;
    plan.period = DataPlan::Period::Month;
    plan.startDay = 1;
    plan.limitBytes = 10'000'000'000;
    profile.plan = plan;
    for (int day = 1; day <= 9; ++day) {
        SetDay(profile, {2027, 1, day}, 90e6, 10e6);
    }
    SetDay(profile, {2027, 1, 10}, 50e6, 0);
    SetDay(profile, {2026, 12, 31}, 7e6, 0); // the last period: not in this one
    return profile;
}

constexpr CalendarDay kToday{2027, 1, 10};

class PlanReport : public testing::Test {
  protected:
    // The period's end is a local midnight: fixed to UTC for the test.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            oldTz = tz;
            hadTz = true;
        }
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (hadTz) {
            ::setenv("TZ", oldTz.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::string oldTz;
    bool hadTz = false;
};

TEST_F(PlanReport, TextShowsThePeriodWithUsedLeftAndForecast) {
    EXPECT_EQ(
        TextReport({PlanProfile()}, kToday, std::nullopt, false),
        "Mobile \"4G\" (10.64.0.2)\n"
        "                    Download         Upload          Total\n"
        "Today               50.00 MB        0.00 MB       50.00 MB\n"
        "Yesterday           90.00 MB       10.00 MB      100.00 MB\n"
        "Last 7 days        590.00 MB       60.00 MB      650.00 MB\n"
        "This month         860.00 MB       90.00 MB      950.00 MB\n"
        "Last month           7.00 MB        0.00 MB        7.00 MB\n"
        "Plan 2027-01-01 to 2027-01-31 (22 days left), allowance 10.00 GB\n"
        "  used                                           950.00 MB  9.5 %\n"
        "  left                                             9.05 GB  411.36 MB a day to last\n"
        "  forecast                                         3.10 GB\n");
}

// Past the allowance the report says by how much, not "0.00 MB left".
TEST_F(PlanReport, TextSaysOverByPastTheAllowance) {
    ProfileCopy over = PlanProfile();
    over.plan->limitBytes = 700'000'000;
    const std::string text = TextReport({over}, kToday, std::nullopt, false);
    EXPECT_NE(text.find("  used                                           950.00 MB  135.7 %\n"
                        "  over by                                        250.00 MB\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("left\n"), std::string::npos) << text;
}

// The text figures: megabytes below a gigabyte, gigabytes from it, two decimals, thousands
// separated; whole bytes as they are.
TEST(ByteFigure, ScalesLikeTheHistoryWindow) {
    struct Case {
        double bytes;
        bool whole;
        const char* shown;
    };
    const Case cases[] = {
        {0, false, "0.00 MB"},
        {-5, false, "0.00 MB"},
        {4999, false, "0.00 MB"},
        {5000, false, "0.01 MB"},
        {123456789, false, "123.46 MB"},
        {999'994'999, false, "999.99 MB"},
        {999'995'000, false, "1.00 GB"}, // rounds up into the next unit
        {1'234'567'890, false, "1.23 GB"},
        {1'234'567'890'123, false, "1,234.57 GB"},
        {9'876'543'210'000'000, false, "9,876,543.21 GB"},
        {1'234'567'890, true, "1234567890"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ByteFigure(c.bytes, c.whole), c.shown) << c.bytes;
    }
}

TEST_F(PlanReport, JsonCarriesThePlanAndItsCurrentPeriod) {
    const std::string json = JsonReport({PlanProfile()}, kToday, {2027, 1, 9}, {2027, 1, 10});
    EXPECT_NE(json.find("\"plan\": {\"period\": \"month\", \"startDay\": 1, \"limitBytes\": "
                        "10000000000, \"counted\": \"both\", \"warnPercent\": 80, "
                        "\"usedBefore\": 0, \"usedPeriodStart\": null,\n"
                        "      \"current\": {\"first\": \"2027-01-01\", \"last\": "
                        "\"2027-01-31\", \"usedBytes\": 950000000, \"leftBytes\": 9050000000, "
                        "\"daysLeft\": 22, \"forecastBytes\": 3100000000, \"runOutDay\": null, "
                        "\"uncountedSeconds\": null}}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"days\": [\n"
                        "      {\"date\": \"2027-01-09\", \"download\": 90000000, \"upload\": "
                        "10000000},\n"
                        "      {\"date\": \"2027-01-10\", \"download\": 50000000, \"upload\": 0}\n"
                        "    ]}"),
              std::string::npos)
        << json;
}

TEST_F(PlanReport, PrometheusHasThePlanGaugesOnlyForProfilesWithAPlan) {
    ProfileCopy home = NamedProfile("Home");
    SetDay(home, kToday, 1, 2);
    const std::string metrics = PrometheusReport({PlanProfile(), home}, kToday);
    const char* expected[] = {
        "# TYPE ratewick_traffic_bytes_total counter\n",
        "ratewick_traffic_bytes_total{profile=\"Mobile \\\"4G\\\"\",direction=\"download\"} "
        "867000000\n",
        "ratewick_today_bytes{profile=\"Home\",direction=\"upload\"} 2\n",
        "# HELP ratewick_plan_allowance_bytes ",
        "# TYPE ratewick_plan_allowance_bytes gauge\n"
        "ratewick_plan_allowance_bytes{profile=\"Mobile \\\"4G\\\"\"} 10000000000\n"
        "# HELP ratewick_plan_used_bytes ",
        "ratewick_plan_used_bytes{profile=\"Mobile \\\"4G\\\"\"} 950000000\n",
        "ratewick_plan_warning_bytes{profile=\"Mobile \\\"4G\\\"\"} 8000000000\n",
        "ratewick_plan_forecast_bytes{profile=\"Mobile \\\"4G\\\"\"} 3100000000\n",
        // 2027-02-01T00:00:00Z
        "ratewick_plan_period_end_timestamp_seconds{profile=\"Mobile \\\"4G\\\"\"} 1801440000\n",
    };
    for (const char* part : expected) {
        EXPECT_NE(metrics.find(part), std::string::npos) << part << "\nin\n" << metrics;
    }
    EXPECT_EQ(metrics.find("ratewick_plan_used_bytes{profile=\"Home\"}"), std::string::npos);
    EXPECT_EQ(PrometheusReport({home}, kToday).find("plan"), std::string::npos);
    // The last save, when known, as one sample without labels.
    EXPECT_EQ(metrics.find("ratewick_last_save"), std::string::npos);
    EXPECT_NE(PrometheusReport({home}, kToday, 1800000000)
                  .find("# TYPE ratewick_last_save_timestamp_seconds gauge\n"
                        "ratewick_last_save_timestamp_seconds 1800000000\n"),
              std::string::npos);
}

// Ratewick ran up to 2027-01-03 00:00 and again from 2027-01-05 04:00 (UTC): every format that
// can carry it says the 2 days 4 hours it did not run, beside the plan's figures; without a
// record nothing is said, not a gap of zero.
TEST_F(PlanReport, TheTimeRatewickDidNotRunIsSaidBesideThePlan) {
    constexpr std::int64_t kPeriodStart = 1798761600; // 2027-01-01T00:00:00Z
    constexpr std::int64_t kNow = kPeriodStart + 9 * 86400 + 12 * 3600;
    CountingSpans spans;
    spans.Add(kPeriodStart - 86400, kPeriodStart + 2 * 86400);
    spans.Add(kPeriodStart + 4 * 86400 + 4 * 3600, kNow);
    const PlanGaps gaps{&spans, kNow};
    ProfileCopy home = NamedProfile("Home"); // no plan: no gap is said for it

    const std::string text =
        TextReport({PlanProfile(), home}, kToday, std::nullopt, false, {}, std::nullopt, gaps);
    EXPECT_NE(text.find("  forecast                                         3.10 GB\n"
                        "  Ratewick did not run for 2 days 4 hours this period\n"
                        "\nHome\n"),
              std::string::npos)
        << text;
    EXPECT_NE(JsonReport({PlanProfile()}, kToday, kToday, kToday, gaps)
                  .find("\"runOutDay\": null, \"uncountedSeconds\": 187200}"),
              std::string::npos);
    const std::string metrics = PrometheusReport({PlanProfile(), home}, kToday, std::nullopt, gaps);
    EXPECT_NE(
        metrics.find("# TYPE ratewick_plan_uncounted_seconds gauge\n"
                     "ratewick_plan_uncounted_seconds{profile=\"Mobile \\\"4G\\\"\"} 187200\n"),
        std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("uncounted_seconds{profile=\"Home\"}"), std::string::npos);

    // Less than an hour is not worth a line; the record's fields still carry it.
    const PlanGaps brief{&spans, kPeriodStart + 2 * 86400 + 1800};
    EXPECT_EQ(TextReport({PlanProfile()}, kToday, std::nullopt, false, {}, std::nullopt, brief)
                  .find("did not run"),
              std::string::npos);

    const CountingSpans none;
    for (const PlanGaps unknown : {PlanGaps{}, PlanGaps{&none, kNow}}) {
        EXPECT_EQ(
            TextReport({PlanProfile()}, kToday, std::nullopt, false, {}, std::nullopt, unknown)
                .find("did not run"),
            std::string::npos);
        EXPECT_EQ(
            PrometheusReport({PlanProfile()}, kToday, std::nullopt, unknown).find("uncounted"),
            std::string::npos);
    }
}

} // namespace
