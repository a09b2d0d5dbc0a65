/*
 * Checks the per-application part of the CSV, Prometheus and text reports against a real store on
 * disk. Each test saves hand-written day rows with Keep, then has Read open the same temporary
 * directory again, read-only, and gather the figures that one report kind asks for. The result
 * goes to the report function together with the same profile list, and the returned text is
 * compared whole, line by line or by section. Read finds only what an earlier Keep in the same
 * test wrote, since the directory belongs to the fixture.
 */
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apptotals/AppTotalsStore.h"
#include "report/CsvReport.h"
#include "report/PrometheusReport.h"
#include "report/ReportApps.h"
#include "report/TextReport.h"
#include "tests/report/HandSetProfiles.h"
#include "tests/storage/TempDirectory.h"

namespace {

// Two days into a year, so that the periods start on different dates: today on 2027-01-02, the
// month on 2027-01-01, and the plan period of the text test back in 2026.
constexpr CalendarDay kToday{2027, 1, 2};

AppDayRow Row(std::string profile, CalendarDay day, std::string app, std::string name,
              std::uint64_t down, std::uint64_t up) {
    return {std::move(profile), day, std::move(app), std::move(name), down, up};
}

// A store made through Save in a temporary data directory, then read as a report reads it.
class AppReport : public testing::Test {
  protected:
    // Returns void because ASSERT_TRUE needs that. The writer is gone when this returns, so Read
    // works from what reached the directory and not from a store still open.
    void Keep(const std::vector<AppDayRow>& rows) {
        AppTotalsStore writer;
        ASSERT_TRUE(writer.Open(dir.Path()).ok);
        const AppTotalsResult saved = writer.Save(rows);
        ASSERT_TRUE(saved.ok) << saved.message;
    }
    // Only the CSV test passes `listed` and `asked`. The other two keep the one-day default, yet
    // expect bytes from as far back as 2019, so that range must not limit their figures.
    std::vector<ProfileApps> Read(const std::vector<ProfileCopy>& profiles, AppFigures figures,
                                  ReportRange listed = {kToday, kToday}, bool asked = false) {
        AppTotalsStore reader;
        bool missing = false;
        AppTotalsResult read = reader.OpenReadOnly(dir.Path(), missing);
        std::vector<ProfileApps> apps;
        if (read.ok) {
            read = ReadProfileApps(reader, profiles, figures, kToday, listed, asked, apps);
        }
        EXPECT_TRUE(read.ok) << read.message;
        // One entry per profile, even for a profile without any rows; a failed read must leave the
        // list empty rather than partly filled.
        EXPECT_EQ(apps.size(), read.ok ? profiles.size() : 0u);
        return apps;
    }

    // GoogleTest builds a new fixture for every test, so rows saved by one test are never seen by
    // another.
    TempDirectory dir;
};

// The lines of `text` holding `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A line counts once however often it holds `part`, so the size of the result is a number
        // of lines, in the order of the text.
        if (line.find(part) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(AppReport, CsvRowsGoByDateThenProfileAsGivenThenApplicationWithinTheDays) {
    Keep({
        Row("A", {2026, 12, 30}, "early", "Early", 1, 1), // before --from
        Row("A", {2026, 12, 31}, "zed", "Zed", 10, 1),
        Row("A", {2026, 12, 31}, "alpha", "=cmd|' /C calc'!A0", 20, 2),
        Row("B", {2026, 12, 31}, "beta", "Beta, the \"second\"", 30, 3),
        Row("B", {2027, 1, 1}, "beta", "Beta", 40, 4),
        Row("A", {2027, 1, 2}, "zed", "Zed", 50, 5),       // after --to
        Row("C", {2026, 12, 31}, "gamma", "Gamma", 60, 6), // a profile not asked for
    });
    // B before A, the reverse of the alphabet, shows that the order given decides within a date.
    const std::vector<ProfileCopy> profiles = {NamedProfile("B"), NamedProfile("A")};
    const std::vector<ProfileApps> apps =
        Read(profiles, AppFigures::CsvDays, {{2026, 12, 31}, {2027, 1, 1}}, true);
    // The name holding a comma and quotes is quoted with its quotes doubled. The one starting with
    // "=" gets an apostrophe in front, so a spreadsheet takes it as text and not as a formula.
    // Each row keeps the name saved for its own day: beta has two.
    EXPECT_EQ(CsvAppReport(profiles, apps),
              "date,profile,app,name,download,upload\r\n"
              "2026-12-31,B,beta,\"Beta, the \"\"second\"\"\",30,3\r\n"
              "2026-12-31,A,alpha,'=cmd|' /C calc'!A0,20,2\r\n"
              "2026-12-31,A,zed,Zed,10,1\r\n"
              "2027-01-01,B,beta,Beta,40,4\r\n");
}

TEST_F(AppReport, PrometheusShowsTheTopTwentyOfEachProfileAndTheRestAsOther) {
    // 25 applications over two years, the largest "other" (an application of that id must not
    // become a second series of the same labels), then a00 > a01 > ... > a23.
    std::vector<AppDayRow> rows;
    std::uint64_t allDown = 0;
    std::uint64_t allUp = 0;
    // Adds to the totals before the row is moved into `rows`; they are what the series must sum to
    // later.
    const auto keep = [&](AppDayRow row) {
        allDown += row.download;
        allUp += row.upload;
        rows.push_back(std::move(row));
    };
    keep(Row("Home", {2019, 5, 1}, "other", "Other", 900000, 9));
    for (int i = 0; i < 24; ++i) {
        const std::string id = (i < 10 ? "a0" : "a") + std::to_string(i);
        // With the 100 of the second row, a00 has 30100 bytes down, a19 has 11100 and a20 has
        // 10100, so the cut after twenty falls between a19 and a20.
        keep(Row("Home", {2020, 1, 1}, id, id, 1000 * static_cast<std::uint64_t>(30 - i), 1));
        keep(Row("Home", {2027, 1, 2}, id, id, 100, 2));
    }
    keep(Row("Lab \"x\"\n\\", {2027, 1, 2}, "we\"ird\\", "Weird", 5, 6));
    Keep(rows);
    const std::vector<ProfileCopy> profiles = {NamedProfile("Home"), NamedProfile("Lab \"x\"\n\\"),
                                               NamedProfile("Quiet")};
    const std::vector<ProfileApps> apps = Read(profiles, AppFigures::PrometheusWhole);
    const std::string metrics = PrometheusReport(profiles, kToday, std::nullopt, {}, &apps);

    const std::vector<std::string> home =
        LinesWith(metrics, "ratewick_app_traffic_bytes_total{profile=\"Home\"");
    // A download and an upload line for each listed application, plus one such pair for the rest.
    ASSERT_EQ(home.size(), 2 * (kTopApplications + 1));
    EXPECT_EQ(LinesWith(metrics, "app=\"a19\",direction=\"download\"").size(), 1u);
    EXPECT_EQ(LinesWith(metrics, "app=\"a20\"").size(), 0u);
    // The rest: the "other" application's bytes and a20..a23's.
    EXPECT_EQ(
        LinesWith(metrics, "app=\"other\",direction=\"download\""),
        std::vector<std::string>{"ratewick_app_traffic_bytes_total{profile=\"Home\",app=\"other\","
                                 "direction=\"download\"} " +
                                 std::to_string(900000 + 1000 * (10 + 9 + 8 + 7) + 4 * 100)});
    // Every byte is in exactly one series.
    std::map<std::string, std::uint64_t> sums;
    for (const std::string& line : home) {
        const bool down = line.find("direction=\"download\"") != std::string::npos;
        sums[down ? "download" : "upload"] += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    // The totals also hold the one row of the Lab profile, 5 down and 6 up, which is not among the
    // Home lines.
    EXPECT_EQ(sums["download"], allDown - 5);
    EXPECT_EQ(sums["upload"], allUp - 6);

    // Quote, backslash and newline are escaped in label values, so a series stays on one line.
    // With a single application there is no "other" series either.
    EXPECT_EQ(LinesWith(metrics, "ratewick_app_traffic_bytes_total{profile=\"Lab"),
              (std::vector<std::string>{
                  "ratewick_app_traffic_bytes_total{profile=\"Lab \\\"x\\\"\\n\\\\\","
                  "app=\"we\\\"ird\\\\\",direction=\"download\"} 5",
                  "ratewick_app_traffic_bytes_total{profile=\"Lab \\\"x\\\"\\n\\\\\","
                  "app=\"we\\\"ird\\\\\",direction=\"upload\"} 6"}));
    EXPECT_TRUE(LinesWith(metrics, "profile=\"Quiet\",app").empty());
    // The type line appears once for the family, not once per profile.
    EXPECT_EQ(LinesWith(metrics, "# TYPE ratewick_app_traffic_bytes_total counter").size(), 1u);

    // Without applications the family is left out, and without --by app nothing changes.
    const std::vector<ProfileCopy> quiet = {NamedProfile("Quiet")};
    const std::vector<ProfileApps> none = Read(quiet, AppFigures::PrometheusWhole);
    EXPECT_EQ(PrometheusReport(quiet, kToday, std::nullopt, {}, &none),
              PrometheusReport(quiet, kToday));
}

TEST_F(AppReport, TextListsTheTopFiveOfEachPeriodAndTheRestAddsUp) {
    // A plan from the 20th: its period holding 2027-01-02 is 2026-12-20 to 2027-01-19.
    ProfileCopy mobile = NamedProfile("Mobile");
    DataPlan plan;
    plan.period = DataPlan::Period::Month;
    plan.startDay = 20;
    plan.limitBytes = 5'000'000'000;
    mobile.plan = plan;
    const std::string longName(45, 'n');
    std::vector<AppDayRow> rows = {
        Row("Mobile", {2026, 12, 19}, "before", "Before the period", 999, 0),
        Row("Mobile", {2026, 12, 20}, "steam", "Steam", 7000, 0),
        Row("Mobile", {2027, 1, 1}, "long", longName, 300, 0),
        Row("Mobile", {2027, 1, 2}, "ctl", "Bell\a", 1, 1),
    };
    // Downloads run from 600 for App 0 down to 100 for App 5, each with 10 up.
    for (int i = 0; i < 6; ++i) {
        rows.push_back(Row("Mobile", kToday, "t" + std::to_string(i), "App " + std::to_string(i),
                           static_cast<std::uint64_t>(600 - 100 * i), 10));
    }
    Keep(rows);
    const std::vector<ProfileCopy> profiles = {mobile, NamedProfile("Idle")};
    const std::vector<ProfileApps> apps = Read(profiles, AppFigures::Text);
    const std::string text =
        TextReport(profiles, kToday, std::nullopt, true, {}, std::nullopt, {}, &apps);

    // Today: App 0..App 4, then App 5 and Bell together.
    const std::string today = text.substr(text.find("Top applications today"));
    std::istringstream lines(today);
    std::vector<std::string> shown;
    std::string heading;
    std::getline(lines, heading);
    // Application rows are indented by two spaces; the first line that is not ends the section.
    for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
        shown.push_back(line);
    }
    ASSERT_EQ(shown.size(), 6u) << text;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(shown[i].starts_with("  App " + std::to_string(i) + " ")) << shown[i];
    }
    EXPECT_TRUE(shown[5].starts_with("  2 others ")) << shown[5];
    // App 5 and Bell add up to 100 + 1 down, 10 + 1 up and 112 in all. The last two numbers are
    // right-aligned in 15 characters: 13 spaces and "11", 12 spaces and "112".
    EXPECT_TRUE(
        shown[5].ends_with(" 101" + std::string(13, ' ') + "11" + std::string(12, ' ') + "112"))
        << shown[5];

    // This month adds the long name (cut to 40 characters); the plan period adds Steam but
    // not the day before it.
    EXPECT_EQ(LinesWith(text, "  " + std::string(37, 'n') + "... ").size(), 1u) << text;
    const std::string planned =
        text.substr(text.find("Top applications of the plan period 2026-12-20 to 2027-01-19"));
    EXPECT_TRUE(LinesWith(planned, "Before").empty()) << planned;
    EXPECT_EQ(LinesWith(planned, "  Steam ").size(), 1u) << planned;
    // Eight applications fall in the plan period. Steam and App 0 to App 3 are listed, which
    // leaves the long name, App 4, App 5 and Bell.
    EXPECT_EQ(LinesWith(planned, "  4 others ").size(), 1u) << planned;
    EXPECT_EQ(LinesWith(text, "Bell\\a").size(), 0u) << "the bell is only in the rest";

    // Every row is as wide as the table's header.
    const std::size_t width = LinesWith(text, "Download")[0].size();
    for (const std::string& line : LinesWith(text, "  App ")) {
        EXPECT_EQ(line.size(), width) << line;
    }
    // A profile without applications or plan says so, and has no plan section.
    const std::string idle = text.substr(text.find("\nIdle\n"));
    EXPECT_NE(idle.find("Top applications today: none\nTop applications this month: none\n"),
              std::string::npos)
        << idle;
    EXPECT_EQ(idle.find("plan period"), std::string::npos);
}

} // namespace
