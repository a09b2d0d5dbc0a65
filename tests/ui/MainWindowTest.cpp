#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/CountingSpans.h"
#include "storage/DayClock.h"
#include "storage/PlanNotices.h"
#include "storage/PlanStatus.h"
#include "tests/storage/TestClock.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/FakeTray.h"
#include "tests/ui/ClippedTexts.h"
#include "ui/AboutDlg.h"
#include "ui/AutoStart.h"
#include "ui/CMainDlg.h"
#include "ui/DialogBuilder.h"
#include "ui/PlanIcon.h"
#include "ui/SettingsFile.h"

namespace {

constexpr int kAllValueLabels[] = {1001, 1002, 1003, 1004, 1005, 1006, 1011, 1012};
constexpr int kAllUnitLabels[] = {1007, 1008, 1031, 1032, 1009, 1010, 1033, 1034};

class MainWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        auto fakeCapture = std::make_unique<FakeCapture>(log, "192.0.2.1 ");
        capture = fakeCapture.get();
        auto fakeTray = std::make_unique<FakeTray>();
        tray = fakeTray.get();
        dlg = std::make_unique<CMainDlg>(std::move(fakeCapture), std::move(fakeTray),
                                         directory.path().toStdString() + "/");
        dlg->SetModalRunnerForTesting([this](QDialog& dialog) {
            shownDialogs.push_back(&dialog);
            if (duringModal) {
                duringModal();
            }
            return int(QDialog::Rejected);
        });
    }

    void TearDown() override { dlg.reset(); }

    QLabel* Label(int id) const { return DialogBuilder::Control<QLabel>(*dlg->Client(), id); }
    QComboBox* Selector() const { return DialogBuilder::Control<QComboBox>(*dlg->Client(), 1013); }
    // Runs the queued calls with which rate results reach the window.
    static void Deliver() { QCoreApplication::processEvents(); }

    void SetProfiles(const std::vector<std::string>& names) {
        dlg->profiles.Edit([&](std::vector<Profile>& list) {
            list.clear();
            for (const std::string& name : names) {
                Profile profile;
                profile.name = name;
                list.push_back(profile);
            }
        });
    }

    QTemporaryDir directory;
    std::vector<std::string> log;
    FakeCapture* capture = nullptr;
    FakeTray* tray = nullptr;
    std::unique_ptr<CMainDlg> dlg;
    std::vector<QDialog*> shownDialogs;
    std::function<void()> duringModal;
};

TEST_F(MainWindow, HasTheResourceLayoutUnderItsMenu) {
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Ratewick"));
    EXPECT_EQ(dlg->Client()->size(), QSize(401, 302));
    EXPECT_TRUE(dlg->graphRect == QRect(0, 195, 401, 107));
    for (int id : kAllUnitLabels) {
        QLabel* unit = Label(id);
        ASSERT_NE(unit, nullptr) << id;
        EXPECT_EQ(unit->text(), QStringLiteral("KB/sec")) << id;
        // The label stays inside its group box (right edges at 195 and 390 px).
        EXPECT_LE(unit->geometry().right(), unit->x() < 200 ? 192 : 387) << id;
    }
    // Every text shows whole, rates of five digits included.
    SetProfiles({"Default", "A profile with a long name"});
    dlg->OnOptionsClosed(1000, 30);
    dlg->OnRateSample(0, 99999990.0f, 99999990.0f);
    Deliver();
    EXPECT_EQ(ClippedTexts(*dlg->Client()), "");
    auto* bar = dlg->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QStringList menus;
    // The texts are the design's; the "&" before a letter only marks its mnemonic.
    for (QAction* menu : bar->actions()) {
        menus << QString(menu->text()).remove(QLatin1Char('&'));
    }
    EXPECT_EQ(menus, (QStringList{"File", "View", "Options", "Help"}));
    const std::pair<int, const char*> commands[] = {{32773, "Exit"},
                                                    {32777, "Bandwidth Activity"},
                                                    {32772, "General"},
                                                    {32776, "Manual"},
                                                    {32775, "About"}};
    for (const auto& [command, text] : commands) {
        auto* action = dlg->findChild<QAction*>(QString::number(command));
        ASSERT_NE(action, nullptr) << command;
        EXPECT_EQ(QString(action->text()).remove(QLatin1Char('&')), QString::fromUtf8(text));
    }
}

struct RateCase {
    const char* name;
    std::uint32_t divisor;
    std::int8_t kind;
    float first;
    float second;
    int firstLabel;
    int secondLabel;
    const char* firstText;
    const char* secondText;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class RateLabels : public MainWindow, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateLabels, ShowTheDividedValueInTheKindsLabelsOnly) {
    const RateCase& c = GetParam();
    dlg->displaySettings.rateDivisor = c.divisor;
    dlg->OnRateSample(c.kind, c.first, c.second);
    Deliver();
    for (int id : kAllValueLabels) {
        if (id == c.firstLabel) {
            EXPECT_EQ(Label(id)->text(), QString::fromLatin1(c.firstText));
        } else if (id == c.secondLabel) {
            EXPECT_EQ(Label(id)->text(), QString::fromLatin1(c.secondText));
        } else {
            EXPECT_EQ(Label(id)->text(), QString()) << id;
        }
    }
    // Only the current rates feed the graph.
    const float newest = dlg->graph.DownSamples().back();
    EXPECT_EQ(newest, c.kind == 0 ? c.first / float(c.divisor) : 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateLabels,
    ::testing::Values(
        RateCase{"Current512InKilobytes", 1000, 0, 512, 0, 1001, 1002, "0.51", "0.00"},
        RateCase{"Current512InBytes", 1, 0, 512, 1500, 1001, 1002, "512.00", "1500.00"},
        RateCase{"Average", 1000, 1, 2500, 10, 1003, 1004, "2.50", "0.01"},
        RateCase{"CurrentOverhead", 1000000, 2, 3000000, 28, 1005, 1006, "3.00", "0.00"},
        RateCase{"AverageOverhead", 1000000000, 3, 4.5e9f, 0, 1011, 1012, "4.50", "0.00"},
        RateCase{"KindFourChangesNothing", 1000, 4, 512, 512, 0, 0, "", ""},
        RateCase{"KindMinusOneChangesNothing", 1000, -1, 512, 512, 0, 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Rates up to 10 Gbit/s (1,250,000,000 B/s) show whole at every unit, in every kind's labels,
// and the widened labels neither overlap their unit labels nor leave their group boxes.
TEST_F(MainWindow, FiguresShowWholeAtEveryUnitUpToTenGigabits) {
    constexpr float kTenGigabits = 1250000000.0f;
    for (std::uint32_t divisor : {1u, 1000u, 1000000u, 1000000000u}) {
        const std::uint32_t old = dlg->displaySettings.rateDivisor.load();
        dlg->displaySettings.rateDivisor = divisor;
        dlg->OnOptionsClosed(old, 30);
        for (float rate : {kTenGigabits, 999999999.0f, 15207000.0f, 0.0f}) {
            for (std::int8_t kind = 0; kind < 4; ++kind) {
                dlg->OnRateSample(kind, rate, rate);
            }
            Deliver();
            EXPECT_EQ(ClippedTexts(*dlg->Client()), "") << divisor << " " << rate;
        }
    }
    for (std::size_t i = 0; i < std::size(kAllValueLabels); ++i) {
        const QRect value = Label(kAllValueLabels[i])->geometry();
        const QRect unit = Label(kAllUnitLabels[i])->geometry();
        EXPECT_FALSE(value.intersects(unit)) << kAllValueLabels[i];
        EXPECT_LE(unit.right(), unit.x() < 200 ? 192 : 387) << kAllUnitLabels[i];
    }
}

TEST_F(MainWindow, OptionsRelabelUnitsEvenWhenCancelled) {
    for (int id : kAllUnitLabels) {
        EXPECT_EQ(Label(id)->text(), QStringLiteral("KB/sec"));
    }
    dlg->OnOptions();
    ASSERT_EQ(shownDialogs.size(), 1u);
    EXPECT_NE(dynamic_cast<OptionsDlg*>(shownDialogs[0]), nullptr);
    for (int id : kAllUnitLabels) {
        EXPECT_EQ(Label(id)->text(), QStringLiteral("KB/s")) << id;
    }
}

struct OptionsCase {
    const char* name;
    std::uint32_t divisor;
    std::uint32_t graphHistory;
    const char* unit;           // expected unit labels afterwards
    std::vector<float> samples; // expected graph series afterwards
};

void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionsAfterSteps : public MainWindow, public ::testing::WithParamInterface<OptionsCase> {};

// The graph holds 500 B/s (0.5 KB/s) and 1500 B/s as its two newest values before the run.
TEST_P(OptionsAfterSteps, RelabelResizeAndRescale) {
    const OptionsCase& c = GetParam();
    dlg->OnRateSample(0, 500, 0);
    dlg->OnRateSample(0, 1500, 0);
    Deliver();
    dlg->SetUnitLabels(QStringLiteral("before"));
    duringModal = [&] {
        dlg->displaySettings.rateDivisor = c.divisor;
        dlg->displaySettings.graphHistory = c.graphHistory;
    };
    dlg->OnOptions();
    for (int id : kAllUnitLabels) {
        EXPECT_EQ(Label(id)->text(), QString::fromLatin1(c.unit)) << id;
    }
    EXPECT_EQ(dlg->graph.DownSamples(), c.samples);
    // The value labels keep their texts until the next delivery.
    EXPECT_EQ(Label(1001)->text(), QStringLiteral("1.50"));
}

std::vector<float> ZerosThen(std::size_t zeros, std::vector<float> tail) {
    tail.insert(tail.begin(), zeros, 0.0f);
    return tail;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsAfterSteps,
    ::testing::Values(OptionsCase{"NothingChanged", 1000, 30, "KB/s", ZerosThen(28, {0.5f, 1.5f})},
                      OptionsCase{"Bytes", 1, 30, "B/s", ZerosThen(28, {500.0f, 1500.0f})},
                      OptionsCase{"Megabytes", 1000000, 30, "MB/s",
                                  ZerosThen(28, {0.0005f, 0.0015f})},
                      OptionsCase{"Gigabytes", 1000000000, 2, "GB/s", {0.0000005f, 0.0000015f}},
                      OptionsCase{"ShorterHistory", 1000, 1, "KB/s", {1.5f}},
                      OptionsCase{"LongerHistory", 1000, 60, "KB/s", ZerosThen(58, {0.5f, 1.5f})},
                      OptionsCase{"IllegalDivisorKeepsTheLabels", 7, 30, "before",
                                  ZerosThen(28, {1000.0f * 0.5f / 7.0f, 1000.0f * 1.5f / 7.0f})}),
    [](const auto& info) { return std::string(info.param.name); });

// Options refill the selector and the selection stays on its profile, wherever the list moved
// it; a profile removed there leaves the first selected.
TEST_F(MainWindow, OptionsRefillTheSelectorAndKeepTheSelection) {
    SetProfiles({"Default", "Home"});
    dlg->OnOptionsClosed(1000, 30);
    Selector()->setCurrentIndex(1);
    emit Selector()->activated(1);
    duringModal = [&] { SetProfiles({"Default", "Away", "Home", "Work"}); };
    dlg->OnOptions();
    ASSERT_EQ(Selector()->count(), 4);
    EXPECT_EQ(Selector()->itemText(3), QStringLiteral("Work"));
    EXPECT_EQ(Selector()->currentText(), QStringLiteral("Home"));
    EXPECT_EQ(capture->selected, 2);
    duringModal = [&] { SetProfiles({"Default", "Work"}); };
    dlg->OnOptions();
    EXPECT_EQ(Selector()->currentIndex(), 0);
    EXPECT_EQ(capture->selected, 0);
}

// A profile bound to a network shows the network's name beside its own, also once the network
// is gone; the selection still goes by the profile, which follows the network's interface.
TEST_F(MainWindow, SelectorNamesEachProfilesNetwork) {
    SetProfiles({"Default", "Hotspot"});
    dlg->profiles.Edit([](std::vector<Profile>& list) { list[1].network = "nm/hotspot"; });
    NetworkIdentity hotspot;
    hotspot.id = "nm/hotspot";
    hotspot.name = "Phone";
    hotspot.ifindex = 4;
    dlg->SetNetworks(std::span(&hotspot, 1), {});
    ASSERT_EQ(Selector()->count(), 2);
    EXPECT_EQ(Selector()->itemText(0), QStringLiteral("Default"));
    EXPECT_EQ(Selector()->itemText(1), QStringLiteral("Hotspot (Phone)"));
    Selector()->setCurrentIndex(1);
    emit Selector()->activated(1);
    EXPECT_EQ(capture->selected, 1);
    const auto interfaces = [&] {
        return dlg->profiles.Read(
            [](const std::vector<Profile>& list) { return list[1].networkInterfaces; });
    };
    EXPECT_EQ(interfaces(), std::vector<std::int32_t>{4});

    dlg->SetNetworks({}, {});
    EXPECT_TRUE(interfaces().empty());
    EXPECT_EQ(Selector()->itemText(1), QStringLiteral("Hotspot (Phone)"));
    EXPECT_EQ(Selector()->currentIndex(), 1);
    // Options name it alike when they refill the selector.
    dlg->OnOptionsClosed(1000, 30);
    EXPECT_EQ(Selector()->itemText(1), QStringLiteral("Hotspot (Phone)"));
}

TEST_F(MainWindow, SelectingAProfileChangesOnlyTheSelectedIndex) {
    SetProfiles({"Default", "Home", "home", "Home"});
    dlg->OnOptionsClosed(1000, 30);
    dlg->OnRateSample(0, 2000, 1000);
    dlg->OnRateSample(1, 3000, 4000);
    Deliver();
    const std::vector<float> samples = dlg->graph.DownSamples();
    const float maxDown = dlg->graph.MaxDown();

    struct Pick {
        int entry;
        int expected;
    };
    // Names compare exactly and the first of equal names wins.
    for (const Pick pick : {Pick{3, 1}, Pick{2, 2}, Pick{0, 0}, Pick{1, 1}}) {
        Selector()->setCurrentIndex(pick.entry);
        emit Selector()->activated(pick.entry);
        EXPECT_EQ(capture->selected, pick.expected) << pick.entry;
    }
    EXPECT_EQ(Label(1001)->text(), QStringLiteral("2.00"));
    EXPECT_EQ(Label(1004)->text(), QStringLiteral("4.00"));
    EXPECT_EQ(dlg->graph.DownSamples(), samples);
    EXPECT_EQ(dlg->graph.MaxDown(), maxDown);

    // Typing a name into the edit field selects nothing.
    capture->selected = 3;
    Selector()->lineEdit()->setText(QStringLiteral("Default"));
    Deliver();
    EXPECT_EQ(capture->selected, 3);
}

TEST_F(MainWindow, EnterAndEscapeNeverEndTheRun) {
    bool finished = false;
    bool visibleAfterKeys = false;
    QObject::connect(dlg.get(), &QDialog::finished, [&] { finished = true; });
    QTimer::singleShot(0, dlg.get(), [&] {
        for (QWidget* target :
             {static_cast<QWidget*>(dlg.get()), static_cast<QWidget*>(Selector()->lineEdit())}) {
            QTest::keyClick(target, Qt::Key_Escape);
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter);
        }
        QCoreApplication::processEvents();
        visibleAfterKeys = dlg->isVisible();
        dlg->OnExit();
    });
    dlg->exec();
    EXPECT_TRUE(visibleAfterKeys);
    EXPECT_FALSE(finished);
}

// No text cursor blinks in a freshly shown window (it would repaint the selector twice a
// second); the keyboard still reaches the selector with Tab.
TEST_F(MainWindow, OpensWithoutTheFocusInTheSelector) {
    QLineEdit* edit = Selector()->lineEdit();
    ASSERT_NE(edit, nullptr);
    bool active = false;
    QWidget* focusAtStart = nullptr;
    QWidget* focusAfterTab = nullptr;
    QTimer::singleShot(0, dlg.get(), [&] {
        active = QTest::qWaitForWindowActive(dlg.get());
        focusAtStart = QApplication::focusWidget();
        QTest::keyClick(dlg.get(), Qt::Key_Tab);
        focusAfterTab = QApplication::focusWidget();
        dlg->OnExit();
    });
    dlg->exec();
    ASSERT_TRUE(active);
    EXPECT_NE(focusAtStart, edit);
    EXPECT_NE(focusAtStart, Selector());
    EXPECT_TRUE(focusAfterTab == edit || focusAfterTab == Selector());
}

// Counts the queued calls that reach one object (the rate passes delivered to the window).
class QueuedCallCounter final : public QObject {
  public:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        calls += event->type() == QEvent::MetaCall ? 1 : 0;
        return false;
    }
    int calls = 0;
};

// A pass that changes nothing shown (an idle network) does not wake the UI thread; any change
// does, and the tray's tip starts from the last rates shown.
TEST_F(MainWindow, UnchangedRatesAreNotDeliveredAgain) {
    QueuedCallCounter counter;
    dlg->installEventFilter(&counter);
    const auto pass = [this](float current) {
        dlg->OnRateSample(0, current, 0);
        dlg->OnRateSample(2, 0, 0);
        dlg->OnRateSample(1, 0, 0);
        dlg->OnRateSample(3, 0, 0);
        Deliver();
    };
    pass(0);
    EXPECT_EQ(counter.calls, 1); // the first pass is always shown
    EXPECT_EQ(Label(1001)->text(), QStringLiteral("0.00"));
    pass(0);
    pass(0);
    EXPECT_EQ(counter.calls, 1);
    pass(2500);
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(Label(1001)->text(), QStringLiteral("2.50"));
    // The graph still moves while the figures stand: the sample leaving the history is news.
    pass(2500);
    EXPECT_EQ(counter.calls, 3);
    dlg->OnRateSample(3, 0, 7);
    Deliver();
    EXPECT_EQ(counter.calls, 4);
    EXPECT_EQ(Label(1012)->text(), QStringLiteral("0.01"));

    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    ASSERT_FALSE(tray->tips.empty());
    EXPECT_EQ(tray->tips.back(), QStringLiteral("Ratewick\nDown: 2.50 - Up: 0.00"));
    dlg->removeEventFilter(&counter);
}

TEST_F(MainWindow, AboutAndHistoryRunTheirDialogs) {
    dlg->OnAbout();
    dlg->OnHistory();
    ASSERT_EQ(shownDialogs.size(), 2u);
    auto* about = dynamic_cast<AboutDlg*>(shownDialogs[0]);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), QStringLiteral("Ratewick v1.3"));
    EXPECT_EQ(about->size(), QSize(224, 120));
    EXPECT_EQ(ClippedTexts(*about), "");
    for (QLabel* label : about->findChildren<QLabel*>()) {
        EXPECT_LE(label->geometry().right(), 224 - 11) << label->text().toStdString();
    }
    auto* history = dynamic_cast<CHistoryDlg*>(shownDialogs[1]);
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->profiles, &dlg->profiles);
}

// A capture that is not counting (stalled, being restarted, stopped for good) shows no
// traffic: the title and the tray's tip say so until it counts again, rather than passing it
// off as an idle network.
TEST_F(MainWindow, TitleAndTipSayWhenTheCaptureIsNotCounting) {
    ASSERT_TRUE(dlg->OnInitDialog());
    ASSERT_TRUE(capture->stateHandler);
    const QString title = dlg->windowTitle();
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    using State = CaptureControl::State;
    const struct {
        State state;
        const char* titleEnd;
        const char* tipEnd;
    } cases[] = {
        {State::Silent, " - capture not reporting", "\nCapture not reporting"},
        {State::Restarting, " - capture restarting, not counting",
         "\nCapture restarting, not counting"},
        {State::Stopped, " - capture stopped, not counting", "\nCapture stopped, not counting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.titleEnd);
        capture->stateHandler(c.state);
        EXPECT_EQ(dlg->windowTitle(), title + QString::fromLatin1(c.titleEnd));
        ASSERT_FALSE(tray->tips.empty());
        EXPECT_EQ(tray->tips.back(), QStringLiteral("Ratewick\nDown: 0.00 - Up: 0.00") +
                                         QString::fromLatin1(c.tipEnd));
        capture->stateHandler(State::Reporting);
        EXPECT_EQ(dlg->windowTitle(), title);
        EXPECT_EQ(tray->tips.back(), QStringLiteral("Ratewick\nDown: 0.00 - Up: 0.00"));
    }
}

TEST_F(MainWindow, MinimisingMovesToTheTrayAndTheTipFollowsTheRates) {
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(dlg->inTray);
    EXPECT_FALSE(dlg->isVisible());
    ASSERT_EQ(tray->tips.size(), 1);
    EXPECT_EQ(tray->tips.back(), QStringLiteral("Ratewick"));

    dlg->OnRateSample(0, 1500, 250);
    dlg->OnRateSample(2, 40, 28); // only the current rates reach the tip
    Deliver();
    ASSERT_EQ(tray->tips.size(), 2);
    EXPECT_EQ(tray->tips.back(), QStringLiteral("Ratewick\nDown: 1.50 - Up: 0.25"));
    // Labels and graph go on while hidden.
    EXPECT_EQ(Label(1001)->text(), QStringLiteral("1.50"));
    EXPECT_EQ(dlg->graph.DownSamples().back(), 1.5f);

    // Single and right clicks do nothing; a left double click restores.
    tray->notify(130, TrayShell::Action::Click);
    tray->notify(130, TrayShell::Action::ContextClick);
    EXPECT_TRUE(dlg->inTray);
    EXPECT_FALSE(dlg->isVisible());
    tray->notify(130, TrayShell::Action::DoubleClick);
    EXPECT_FALSE(dlg->inTray);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(dlg->isMinimized());
    EXPECT_FALSE(tray->shown);

    // No more tips once restored.
    dlg->OnRateSample(0, 3000, 3000);
    Deliver();
    EXPECT_EQ(tray->tips.size(), 2);
}

// Started at login with --tray: counting starts at once and the window goes straight to the
// tray; where there is no tray it stays minimised.
TEST_F(MainWindow, StartedForTheTrayCountsFromTheTray) {
    for (bool trayAvailable : {true, false}) {
        SetUp();
        tray->acceptAdd = trayAvailable;
        dlg->SetStartInTray(true);
        bool checked = false;
        QTimer::singleShot(0, dlg.get(), [&] {
            checked = true;
            const bool listening =
                std::any_of(log.begin(), log.end(), [](const std::string& event) {
                    return event.rfind("listener.start", 0) == 0;
                });
            EXPECT_TRUE(listening) << trayAvailable;
            EXPECT_EQ(tray->shown, trayAvailable);
            EXPECT_EQ(bool(dlg->inTray), trayAvailable);
            EXPECT_TRUE(dlg->isMinimized() || dlg->isHidden()) << trayAvailable;
            EXPECT_EQ(dlg->isVisible(), !trayAvailable);
            dlg->OnExit();
        });
        dlg->exec();
        EXPECT_TRUE(checked);
        TearDown();
        log.clear();
    }
}

// The unit, graph length, place and tray state of one run are where the next run starts.
TEST_F(MainWindow, SettingsOfOneRunAreWhereTheNextStarts) {
    const QString path = directory.filePath(QStringLiteral("config/ratewick/ratewick.conf"));
    dlg->SetSettingsFile(path);
    ASSERT_TRUE(dlg->OnInitDialog());
    EXPECT_EQ(Label(1007)->text(), QStringLiteral("KB/sec")); // nothing kept yet: the design
    dlg->move(120, 90);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    const QPoint place = dlg->geometry().topLeft();
    duringModal = [&] {
        dlg->displaySettings.rateDivisor = 1000000;
        dlg->displaySettings.graphHistory = 10;
    };
    dlg->OnOptions();
    // Written at the change already: a crash later keeps it.
    EXPECT_EQ(SettingsFile(path).Read().rateDivisor, 1000000u);
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    EXPECT_TRUE(SettingsFile(path).Read().inTray);
    TearDown(); // the end of the run

    SetUp();
    dlg->SetSettingsFile(path);
    bool checked = false;
    QTimer::singleShot(0, dlg.get(), [&] {
        checked = true;
        EXPECT_TRUE(dlg->inTray);
        EXPECT_TRUE(tray->shown);
        EXPECT_EQ(dlg->geometry().topLeft(), place);
        EXPECT_EQ(Label(1007)->text(), QStringLiteral("MB/s"));
        EXPECT_EQ(dlg->graph.DownSamples().size(), 10u);
        tray->notify(130, TrayShell::Action::DoubleClick);
        EXPECT_TRUE(dlg->isVisible());
        dlg->OnExit();
    });
    dlg->exec();
    EXPECT_TRUE(checked);
    const KeptSettings kept = SettingsFile(path).Read();
    EXPECT_FALSE(kept.inTray);
    EXPECT_EQ(kept.place, place);
}

// The selected profile is kept with the settings: the next run selects it again (its rates,
// its history), and a name no profile has any more selects the first.
TEST_F(MainWindow, TheSelectedProfileIsWhereTheNextRunStarts) {
    const QString path = directory.filePath(QStringLiteral("config/ratewick/ratewick.conf"));
    SetProfiles({"Default", "Home", "Work"});
    ASSERT_TRUE(dlg->profiles.SaveProfiles(directory.path().toStdString() + "/").empty());
    dlg->SetSettingsFile(path);
    ASSERT_TRUE(dlg->OnInitDialog());
    EXPECT_EQ(Selector()->currentIndex(), 0);
    Selector()->setCurrentIndex(2);
    emit Selector()->activated(2);
    EXPECT_EQ(SettingsFile(path).Read().selectedProfile, "Work") << "kept at once";
    TearDown();

    for (const char* kept : {"Work", "Gone"}) {
        SCOPED_TRACE(kept);
        KeptSettings settings = SettingsFile(path).Read();
        settings.selectedProfile = kept;
        ASSERT_TRUE(SettingsFile(path).Write(settings));
        SetUp();
        dlg->SetSettingsFile(path);
        ASSERT_TRUE(dlg->OnInitDialog());
        const bool found = std::string(kept) == "Work";
        EXPECT_EQ(Selector()->currentText(),
                  found ? QStringLiteral("Work") : QStringLiteral("Default"));
        EXPECT_EQ(capture->selected, found ? 2 : 0);
        TearDown();
    }
}

// A place that no current screen shows (a monitor unplugged since) is not taken; the place
// kept stays until the window has one of this run's own.
TEST_F(MainWindow, APlaceOffEveryScreenIsNotRestored) {
    const QString path = directory.filePath(QStringLiteral("ratewick.conf"));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint offScreen = screen.topRight() + QPoint(200, 0);
    KeptSettings kept;
    kept.place = offScreen;
    ASSERT_TRUE(SettingsFile(path).Write(kept));
    dlg->SetSettingsFile(path);
    ASSERT_TRUE(dlg->OnInitDialog());
    EXPECT_NE(dlg->geometry().topLeft(), offScreen);
    TearDown();
    EXPECT_EQ(SettingsFile(path).Read().place, offScreen);

    const QList<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
    const QSize size(401, 340);
    const struct {
        QPoint place;
        bool on;
    } cases[] = {
        {{100, 100}, true},      {{2000, 900}, true},   // on either screen
        {{-300, 10}, true},      {{1850, 1050}, true},  // partly off, title bar reachable
        {{-380, 10}, false},     {{100, -10}, false},   // too little of the title bar shows
        {{3200, 10}, false},     {{2000, 1020}, false}, // beyond the right, below the second
        {{-5000, -5000}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CMainDlg::PlaceIsOnAScreen(c.place, size, screens), c.on)
            << c.place.x() << "," << c.place.y();
    }
}

// Help -> Manual opens the HTML manual where the package installs it beside the program
// (<prefix>/libexec/ratewick/ratewick -> <prefix>/share/doc/ratewick/manual.html).
TEST_F(MainWindow, ManualIsTheInstalledHtmlBesideTheProgram) {
    const QString path = CMainDlg::ManualPath();
    EXPECT_TRUE(QDir::isAbsolutePath(path)) << path.toStdString();
    EXPECT_TRUE(path.endsWith(QStringLiteral("/share/doc/ratewick/manual.html")))
        << path.toStdString();
    QDir programDir(QCoreApplication::applicationDirPath());
    programDir.cdUp();
    programDir.cdUp();
    EXPECT_EQ(path, programDir.absoluteFilePath(QStringLiteral("share/doc/ratewick/manual.html")));
    // Not installed (this test's build), the source tree's manual opens instead of nothing.
    ASSERT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(CMainDlg::ManualToOpen(), QStringLiteral(RATEWICK_SOURCE_DIR "/docs/manual.html"));
}

TEST_F(MainWindow, TipIsCutToSixtyThreeCharacters) {
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    dlg->UpdateTrayTip(3.0e38f, 3.0e38f);
    const QString tip = tray->tips.back();
    EXPECT_EQ(tip.size(), 63);
    EXPECT_TRUE(tip.startsWith(QStringLiteral("Ratewick\nDown: 300000")));
}

TEST_F(MainWindow, RefusedTrayAddLeavesAnOrdinaryMinimisedWindow) {
    tray->acceptAdd = false;
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    EXPECT_EQ(tray->adds, 1);
    EXPECT_FALSE(dlg->inTray);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->isMinimized());
    dlg->OnRateSample(0, 1500, 250);
    Deliver();
    EXPECT_TRUE(tray->tips.isEmpty());
}

TEST_F(MainWindow, RefusedTrayRemoveKeepsTheWindowInTheTray) {
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    tray->acceptRemove = false;
    tray->notify(130, TrayShell::Action::DoubleClick);
    EXPECT_TRUE(dlg->inTray);
    EXPECT_FALSE(dlg->isVisible());
    // A further double click tries again.
    tray->acceptRemove = true;
    tray->notify(130, TrayShell::Action::DoubleClick);
    EXPECT_FALSE(dlg->inTray);
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(MainWindow, GraphFrameShowsTheGraph) {
    dlg->graph.CreateDrawingObjects();
    dlg->OnRateSample(0, 100000, 0);
    Deliver();
    auto* frame = DialogBuilder::Control<QFrame>(*dlg->Client(), 1037);
    ASSERT_NE(frame, nullptr);
    const QImage shot = frame->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(380, 104));
    EXPECT_EQ(QColor(shot.pixel(0, 50)), QColor(Qt::black));
    EXPECT_EQ(QColor(shot.pixel(200, 50)), QColor(Qt::white));
    EXPECT_EQ(QColor(shot.pixel(40, 50)).red(), 0);
    // The newest sample's area at the right end reaches the top.
    EXPECT_NEAR(QColor(shot.pixel(369, 20)).green(), 227, 3);
}

// What the shown window keeps on the screen after passes that repaint only what changed (the
// value labels over their group boxes, the graph over the area beneath it) is what a whole
// redraw of the window gives.
TEST_F(MainWindow, RepaintsOfEachPassLeaveWhatAWholeRedrawShows) {
    ASSERT_TRUE(dlg->OnInitDialog());
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    for (const float rate : {150000.0f, 90000.0f, 123456.0f, 0.0f, 250000.0f}) {
        for (std::int8_t kind = 0; kind < 4; ++kind) {
            dlg->OnRateSample(kind, rate / float(kind + 1), rate / float(kind + 3));
        }
        Deliver();
        Deliver();
    }
    QScreen* screen = dlg->screen();
    ASSERT_NE(screen, nullptr);
    QWidget* client = dlg->Client();
    const QImage onScreen =
        screen
            ->grabWindow(dlg->winId(), client->x(), client->y(), client->width(), client->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    const QImage redrawn = client->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(onScreen.size(), redrawn.size());
    int differing = 0;
    for (int y = 0; y < redrawn.height(); ++y) {
        for (int x = 0; x < redrawn.width(); ++x) {
            differing += onScreen.pixel(x, y) != redrawn.pixel(x, y) ? 1 : 0;
        }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(Label(1001)->text(), QStringLiteral("250.00"));
    dlg->OnExit();
}

} // namespace

namespace {

// A monthly plan from the 1st of `limit` bytes, and `bytes` downloaded today.
void PlanAndToday(Profile& profile, std::uint64_t limit, double bytes) {
    DataPlan plan;
    plan.limitBytes = limit;
    plan.warnPercent = 80;
    profile.plan = plan;
    const std::optional<CalendarDay> today = CalendarDay::Today();
    ASSERT_TRUE(today);
    YearHistory year;
    year.year = today->year;
    year.cells[std::size_t(today->month - 1)][std::size_t(today->day - 1)].down = bytes;
    profile.years = {year};
}

bool Matches(const QString& text, const char* pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)))
        .match(text)
        .hasMatch();
}

} // namespace

// With no notification service (no session bus here), the warnings go to the tray's balloon;
// the highest level crossed of each profile with a plan once, the selected or not; the tip
// lists the plans nearest their limits first and the icon shows the nearest, whichever
// profile is selected.
TEST_F(MainWindow, PlanWarningsOnceForEveryProfileAndTheTrayShowsThePlansNearestTheirLimits) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    const std::string statePath = directory.path().toStdString() + "/state/plan-notices";
    dlg->SetPlanNoticesPathForTesting(statePath);
    SetProfiles({"Home", "Car", "Plain"});
    {
        dlg->profiles.Edit([&](std::vector<Profile>& list) {
            PlanAndToday(list[0], 1000, 850);
            PlanAndToday(list[1], 1000, 1200);
        });
    }
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    dlg->OnRateSample(0, 1500, 250);
    Deliver();
    dlg->OnOptionsClosed(1000, 30);

    const char* bothPlans = "Ratewick\nDown: 1.50 - Up: 0.25\nCar: 1.2 of 1 kB, \\d+ days? "
                            "left\nHome: 0.9 of 1 kB, \\d+ days? left";
    EXPECT_TRUE(Matches(tray->tips.back(), bothPlans)) << tray->tips.back().toStdString();
    ASSERT_EQ(tray->icons.size(), 2);
    const QImage over = tray->icons.back().pixmap(QSize(16, 16), 1.0).toImage();
    EXPECT_EQ(QColor(over.pixel(15, 15)), PlanIcon::BarColour(PlanIcon::Level::Over));
    QStringList expected{QStringLiteral("Car: the data plan's allowance is used up"),
                         QStringLiteral("Home: 80 % of the data plan used")};
    QStringList titles;
    for (const QString& message : tray->messages) {
        titles << message.section(QLatin1Char('\n'), 0, 0);
    }
    titles.sort();
    EXPECT_EQ(titles, expected);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(statePath)));

    // Nothing twice: not at the next check, nor after a restart (the state file read again).
    const qsizetype iconsShown = tray->icons.size();
    dlg->CheckPlans();
    EXPECT_EQ(tray->messages.size(), 2);
    EXPECT_EQ(tray->icons.size(), iconsShown) << "redrawn with nothing changed";
    PlanNotices reread;
    std::string reason;
    ASSERT_TRUE(reread.Load(statePath, reason)) << reason;
    {
        dlg->profiles.Edit([&](std::vector<Profile>& list) {
            for (const Profile& profile : list) {
                if (profile.plan) {
                    const PlanStatus status =
                        PlanStatus::On(*profile.plan, profile.years, *CalendarDay::Today());
                    EXPECT_TRUE(reread.Due(profile.name, *profile.plan, status).empty())
                        << profile.name;
                }
            }
        });
    }

    // Another selection, one without a plan too: the tray shows the same plans.
    for (const int entry : {1, 2}) {
        Selector()->setCurrentIndex(entry);
        emit Selector()->activated(entry);
        dlg->CheckPlans();
        EXPECT_TRUE(Matches(tray->tips.back(), bothPlans)) << tray->tips.back().toStdString();
        EXPECT_EQ(tray->icons.size(), iconsShown);
    }
    EXPECT_EQ(tray->messages.size(), 2);

    // At most three plans, nearest their limits first.
    {
        dlg->profiles.Edit([&](std::vector<Profile>& list) {
            for (const char* name : {"Van", "Boat"}) {
                Profile profile;
                profile.name = name;
                list.push_back(profile);
            }
            PlanAndToday(list[2], 1000, 100);
            PlanAndToday(list[3], 1000, 920);
            PlanAndToday(list[4], 1000, 50);
        });
    }
    dlg->CheckPlans();
    EXPECT_TRUE(Matches(tray->tips.back(),
                        "Ratewick\nDown: 1.50 - Up: 0.25\nCar: 1.2 of 1 kB, \\d+ days? left\n"
                        "Van: 0.9 of 1 kB, \\d+ days? left\nHome: 0.9 of 1 kB, \\d+ days? left"))
        << tray->tips.back().toStdString();
}

// A state file that cannot be written: one warning for the developer, the notices still go
// out, and nothing else changes.
TEST_F(MainWindow, PlanStateThatCannotBeSavedWarnsOnce) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    QFile blocker(directory.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    dlg->SetPlanNoticesPathForTesting(blocker.fileName().toStdString() + "/plan-notices");
    SetProfiles({"Home", "Car"});
    {
        dlg->profiles.Edit([&](std::vector<Profile>& list) { PlanAndToday(list[0], 1000, 850); });
    }
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);

    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg && text.contains(QLatin1String("plan-notices"))) {
                warnings << text;
            }
        });
    dlg->OnOptionsClosed(1000, 30);
    {
        dlg->profiles.Edit([&](std::vector<Profile>& list) { PlanAndToday(list[1], 1000, 900); });
    }
    dlg->CheckPlans();
    qInstallMessageHandler(previous);
    EXPECT_EQ(tray->messages.size(), 2);
    EXPECT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('|')).toStdString();
}

// A plan that runs a command at its allowance runs it once per period, with the notice, and the
// notice says whether it could be started.
TEST_F(MainWindow, TheAllowanceCommandRunsOnceAndTheNoticeSaysSo) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    dlg->SetPlanNoticesPathForTesting(directory.path().toStdString() + "/state/plan-notices");
    const QString runs = directory.filePath(QStringLiteral("runs"));
    SetProfiles({"Phone", "Broken"});
    const auto usedUpWith = [](Profile& profile, const std::string& command) {
        PlanAndToday(profile, 1000, 1200);
        profile.plan->atAllowance = DataPlan::AtAllowance::RunCommand;
        profile.plan->allowanceCommand = command;
    };
    dlg->profiles.Edit([&](std::vector<Profile>& list) {
        usedUpWith(list[0], "echo \"$RATEWICK_PROFILE\" >> '" + runs.toStdString() + "'");
    });
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    dlg->CheckPlans();
    dlg->CheckPlans();
    ASSERT_EQ(tray->messages.size(), 1);
    EXPECT_TRUE(tray->messages[0].endsWith(QStringLiteral("\nYour command was started.")))
        << tray->messages[0].toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(runs); }, 10000));
    QTest::qWait(200);
    QFile file(runs);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("Phone\n"));

    // The shell cannot be started from a home folder that is not there: the notice says why.
    dlg->profiles.Edit([&](std::vector<Profile>& list) { usedUpWith(list[1], "true"); });
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", directory.filePath(QStringLiteral("no-such-home")).toUtf8());
    dlg->CheckPlans();
    qputenv("HOME", home);
    ASSERT_EQ(tray->messages.size(), 2);
    EXPECT_TRUE(tray->messages[1].startsWith(QStringLiteral("Broken:")));
    EXPECT_TRUE(tray->messages[1].contains(QStringLiteral("\nYour command could not be started: ")))
        << tray->messages[1].toStdString();
}

// A steady pace that uses the allowance up before the period ends sends the forecast notice
// once, while the use is still below the warning level.
TEST_F(MainWindow, PlanForecastWarnsOnceBeforeTheWarningLevel) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    dlg->SetPlanNoticesPathForTesting(directory.path().toStdString() + "/plan-notices");
    SetProfiles({"Phone"});
    const std::optional<CalendarDay> today = CalendarDay::Today();
    ASSERT_TRUE(today);
    {
        dlg->profiles.Edit([&](std::vector<Profile>& list) {
            Profile& phone = list[0];
            // 30-day periods, this one 9 days old; 60 bytes on each of the last 7 days: 420 of
            // 1000 used (42 %), 21 days left at 60 a day.
            DataPlan plan;
            plan.period = DataPlan::Period::Days;
            plan.lengthDays = 30;
            plan.firstStart = today->PlusDays(-9);
            plan.limitBytes = 1000;
            phone.plan = plan;
            for (int back = 1; back <= 7; ++back) {
                const CalendarDay day = today->PlusDays(-back);
                auto year = std::find_if(phone.years.begin(), phone.years.end(),
                                         [&](const YearHistory& y) { return y.year == day.year; });
                if (year == phone.years.end()) {
                    phone.years.push_back(YearHistory{});
                    phone.years.back().year = day.year;
                    year = phone.years.end() - 1;
                }
                year->cells[std::size_t(day.month - 1)][std::size_t(day.day - 1)].up = 60;
            }
        });
    }
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    dlg->OnOptionsClosed(1000, 30);
    dlg->CheckPlans();
    ASSERT_EQ(tray->messages.size(), 1) << tray->messages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(tray->messages[0].startsWith(
        QStringLiteral("Phone: the allowance may run out early\nAt this pace, 1 kB is used by ")))
        << tray->messages[0].toStdString();
    EXPECT_TRUE(Matches(tray->tips.back(), "Ratewick\nPhone: 0.4 of 1 kB, 21 days left"))
        << tray->tips.back().toStdString();
}

namespace {

// Holds the clock at a fixed time (TestClock::fixedNow) for one test.
class HeldClock final {
  public:
    explicit HeldClock(std::time_t now) {
        TestClock::fixedNow = now;
        DayClock::SetForTesting(&TestClock::FixedNow);
    }
    ~HeldClock() { DayClock::SetForTesting(nullptr); }
    HeldClock(const HeldClock&) = delete;
    HeldClock& operator=(const HeldClock&) = delete;
};

CountingSpans::Span LastSpan(const std::string& path) {
    CountingSpans record;
    std::string reason;
    EXPECT_TRUE(record.Load(path, reason)) << reason;
    return record.Spans().empty() ? CountingSpans::Span{} : record.Spans().back();
}

} // namespace

// The last run ended ten minutes ago, and before it Ratewick did not run for 2 days 4 hours of
// this month's period: the tip says so beside the plan's figures. This run is added to the
// record at its start, at every periodic save and at its end.
TEST_F(MainWindow, TipSaysHowLongRatewickDidNotRunAndEachSaveExtendsTheRecord) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    dlg->SetPlanNoticesPathForTesting(directory.path().toStdString() + "/state/plan-notices");
    const HeldClock clock(TestClock::LocalNoon(2026, 12, 18));
    const std::int64_t start = TestClock::fixedNow;
    const std::int64_t periodStart = CountingSpans::LocalDayStart({2026, 12, 1});
    const std::string record = directory.path().toStdString() + "/counting-spans";
    CountingSpans before;
    before.Add(periodStart - 86400, periodStart + 2 * 86400);
    before.Add(periodStart + 4 * 86400 + 4 * 3600, start - 600);
    std::string reason;
    ASSERT_TRUE(before.Save(record, reason)) << reason;
    dlg->SetCountingRecord(record);
    ASSERT_TRUE(dlg->OnInitDialog());
    EXPECT_EQ(LastSpan(record), (CountingSpans::Span{start, start})) << "written at the start";

    {
        dlg->profiles.Edit([&](std::vector<Profile>& list) { PlanAndToday(list[0], 1000, 500); });
    }
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    dlg->CheckPlans();
    EXPECT_EQ(tray->tips.back().toStdString(),
              "Ratewick\nDefault: 0.5 of 1 kB, 14 days left (2 days 4 hours not counted)");

    // A periodic save extends this run's span, so a crash loses at most one interval.
    TestClock::fixedNow = start + 300;
    dlg->SetSaveIntervalForTesting(1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return LastSpan(record).end == start + 300; }, 5000));
    TestClock::fixedNow = start + 400;
    TearDown(); // the end of the run
    EXPECT_EQ(LastSpan(record), (CountingSpans::Span{start, start + 400}));
}

// Start at login is offered at the first start and when a plan is set, until answered: a no
// is kept in the settings, a yes writes the autostart entry; neither is asked about again.
TEST_F(MainWindow, StartAtLoginIsOfferedUntilAnswered) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const QString settings = directory.filePath(QStringLiteral("config/ratewick/ratewick.conf"));
    QStringList questions;
    int answer = QMessageBox::No;
    const auto answering = [&] {
        dlg->SetModalRunnerForTesting([&](QDialog& dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
                questions << box->text();
                return answer;
            }
            if (duringModal) {
                duringModal();
            }
            return int(QDialog::Rejected);
        });
    };
    std::uint64_t limit = 1000;
    // The Options window with the Plan window's OK: a plan set, or its allowance changed.
    const auto setPlan = [&] {
        duringModal = [&] {
            dlg->profiles.Edit(
                [&](std::vector<Profile>& list) { PlanAndToday(list[0], limit++, 0); });
        };
        dlg->OnOptions();
        duringModal = nullptr;
    };

    // First start: asked once the window is up; no.
    answering();
    dlg->SetSettingsFile(settings);
    ASSERT_TRUE(dlg->OnInitDialog());
    QCoreApplication::processEvents();
    EXPECT_EQ(questions,
              QStringList{QStringLiteral("Start Ratewick at login so that the plan counts every "
                                         "day?")});
    EXPECT_TRUE(SettingsFile(settings).Read().startAtLoginOffered);
    setPlan();
    EXPECT_EQ(questions.size(), 1);
    TearDown();

    // The next start, a plan changed: the no still holds.
    SetUp();
    answering();
    dlg->SetSettingsFile(settings);
    ASSERT_TRUE(dlg->OnInitDialog());
    QCoreApplication::processEvents();
    setPlan();
    EXPECT_EQ(questions.size(), 1);
    EXPECT_FALSE(AutoStart::IsEnabled());
    TearDown();

    // Never answered (no settings kept): Options without a plan change asks nothing, a plan set
    // asks; yes turns start at login on, and then nothing is asked.
    SetUp();
    answering();
    SetProfiles({"Default"});
    dlg->OnOptions();
    EXPECT_EQ(questions.size(), 1);
    answer = QMessageBox::Yes;
    setPlan();
    EXPECT_EQ(questions.size(), 2);
    EXPECT_TRUE(AutoStart::IsEnabled());
    EXPECT_TRUE(QFileInfo::exists(AutoStart::EntryPath()));
    setPlan();
    EXPECT_EQ(questions.size(), 2);
    TearDown();
    qputenv("XDG_CONFIG_HOME", previousConfig);
}

// A plan whose profile counts on a metered network says so in the tip; its allowance notice,
// with the action to mark the network metered, waits for NetworkManager and says what became
// of it (here: not running).
TEST_F(MainWindow, MeteredNetworkInTheTipAndTheMarkInTheAllowanceNotice) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    dlg->SetPlanNoticesPathForTesting(directory.path().toStdString() + "/state/plan-notices");
    dlg->SetNetworkManagerBusForTesting(QStringLiteral("unix:path=/nonexistent"));
    SetProfiles({"Hotspot"});
    dlg->profiles.Edit([&](std::vector<Profile>& list) {
        list[0].network = "nm/hotspot";
        PlanAndToday(list[0], 1000, 1200);
        list[0].plan->atAllowance = DataPlan::AtAllowance::MarkMetered;
    });
    NetworkIdentity hotspot;
    hotspot.id = "nm/hotspot";
    hotspot.name = "Pixel 7";
    hotspot.ifindex = 4;
    hotspot.metered = NetworkIdentity::Metered::GuessYes;
    dlg->show();
    dlg->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(dlg->inTray);
    dlg->SetNetworks(std::span(&hotspot, 1), {});
    dlg->OnOptionsClosed(1000, 30);
    EXPECT_TRUE(Matches(tray->tips.back(),
                        "Ratewick\nHotspot: 1.2 of 1 kB, \\d+ days? left, on a metered connection"))
        << tray->tips.back().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tray->messages.isEmpty(); }, 10000));
    EXPECT_TRUE(tray->messages.front().startsWith(
        QStringLiteral("Hotspot: the data plan's allowance is used up")));
    EXPECT_TRUE(tray->messages.front().endsWith(
        QStringLiteral("Pixel 7 was not marked as metered: NetworkManager is not running.")))
        << tray->messages.front().toStdString();
    EXPECT_EQ(tray->messages.size(), 1);
}
