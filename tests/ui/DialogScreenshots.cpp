// Opens the Activity History window, the Options window (both pages) and the Plan window of the
// Profiles page with sample data and
// saves pictures of them for layout checks: each window rendered by itself, and, on a real X
// server such as Xvfb, the whole screen as the server shows it.
//
//   dialog_screenshots <output directory>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>

#include "capture/NetSocket.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "ui/CHistoryDlg.h"
#include "ui/ChartWindow.h"
#include "ui/DialogBuilder.h"
#include "ui/DisplaySettings.h"
#include "ui/OptionsDlg.h"
#include "ui/OptionsProfile.h"
#include "ui/PlanDlg.h"

namespace {

class SampleNameService final : public NetSocket {
  public:
    std::string LocalAddresses() override { return "192.168.1.10 10.0.0.5 "; }
    std::string AddressOf(const std::string&) override { return {}; }
};

void FillStore(ProfileStore& store) {
    Profile fallback;
    fallback.name = "Default";
    fallback.ip = "192.168.1.10";
    fallback.AddIpFilter("*.*.*.*", true);
    fallback.AddPortFilter(true, 0);
    YearHistory year;
    year.year = 2024;
    for (int day = 0; day < 31; ++day) {
        year.cells[8][std::size_t(day)].down = 1234567890.0 * (day % 7 + 1);
        year.cells[8][std::size_t(day)].up = 98765432.0 * (day % 5);
    }
    year.cells[1][3].down = 5e6;
    fallback.years.push_back(year);
    store.profiles.push_back(fallback);

    Profile home;
    home.name = "Home network";
    home.ip = "10.0.0.5";
    home.AddIpFilter("192.168.*.*", false); // listed as "!192.168.*.*"
    for (const char* text : {"10.0.0.1", "172.16.254.254"}) {
        home.AddIpFilter(text, true);
    }
    for (long port : {80L, 443L, 65535L}) {
        home.AddPortFilter(true, port);
    }
    store.profiles.push_back(home);
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QString directory = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(directory);

    ProfileStore store;
    FillStore(store);
    DisplaySettings settings;

    CHistoryDlg history;
    history.profiles = &store;
    history.move(10, 10);
    history.show();

    // The same profiles with a data plan on "Default": the window with its plan line, and the
    // chart of the shown month with the plan's lines.
    ProfileStore planStore;
    FillStore(planStore);
    DataPlan plan;
    plan.limitBytes = 100000000000ULL;
    planStore.profiles.front().plan = plan;
    CHistoryDlg historyWithPlan;
    historyWithPlan.profiles = &planStore;
    historyWithPlan.move(10, 320);
    historyWithPlan.show();
    historyWithPlan.OnChart();

    OptionsDlg general;
    general.settings = &settings;
    general.SetProfiles(&store);
    general.profilesPage->nameService = std::make_unique<SampleNameService>();
    general.move(400, 10);
    general.show();

    OptionsDlg profiles;
    profiles.settings = &settings;
    profiles.SetProfiles(&store);
    profiles.profilesPage->nameService = std::make_unique<SampleNameService>();
    profiles.move(400, 320);
    profiles.show();
    DialogBuilder::Control<QTabWidget>(profiles, 1014)->setCurrentIndex(1);
    auto* profileSelector = DialogBuilder::Control<QComboBox>(*profiles.profilesPage, 1021);
    profileSelector->setCurrentIndex(1);
    emit profileSelector->activated(1);
    DialogBuilder::Control<QLineEdit>(*profiles.profilesPage, 1022)->setText("router.example");
    DialogBuilder::Control<QLineEdit>(*profiles.profilesPage, 1026)->setText("8080");

    // A plan as a prepaid mobile contract has it: 30 days from the 1st, 50 GB, 12.3 GB used
    // before Ratewick counted.
    DataPlan prepaid;
    prepaid.period = DataPlan::Period::Days;
    prepaid.lengthDays = 30;
    prepaid.firstStart = CalendarDay{2026, 12, 1};
    prepaid.limitBytes = 50'000'000'000u;
    prepaid.usedBefore = 12'300'000'000u;
    prepaid.usedPeriodStart = prepaid.firstStart;
    PlanDlg planWindow(profiles.profilesPage);
    planWindow.SetPlan("Home network", prepaid, CalendarDay{2026, 12, 16});
    planWindow.move(10, 360);
    planWindow.show();

    QTimer::singleShot(800, [&] {
        history.grab().save(directory + "/history.png");
        historyWithPlan.grab().save(directory + "/history_plan.png");
        historyWithPlan.Chart()->grab().save(directory + "/chart.png");
        general.grab().save(directory + "/options_general.png");
        profiles.grab().save(directory + "/options_profiles.png");
        planWindow.grab().save(directory + "/plan.png");
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            screen->grabWindow(0).save(directory + "/screen.png");
        }
        std::printf("saved to %s\n", qPrintable(directory));
        app.quit();
    });
    return app.exec();
}
