#include <QAction>
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/TerminationSignals.h"
#include "storage/ProfileFile.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/FakeTray.h"
#include "ui/CMainDlg.h"
#include "ui/ErrorBox.h"

namespace {

using Log = std::vector<std::string>;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class WayOut { Exit, CloseBox, ListenerFailure, Terminate };

struct ShutdownCase {
    const char* name;
    WayOut way;
    const char* addresses;
    std::set<std::string> failing;
    // Events of the fake capture side; "+" marks an event that found the profiles already
    // written, "-" one that found them not yet written.
    Log expected;
    int errorBoxes;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) {
    *os << c.name;
}

class Shutdown : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        // Each test keeps what the program keeps between runs apart from every other test's.
        ASSERT_TRUE(state.isValid());
        qputenv("XDG_STATE_HOME", state.path().toUtf8());
        errors.clear();
        ErrorBox::SetObserverForTesting([this](const QString& caption, const QString& text) {
            errors.push_back(caption.toStdString() + ": " + text.toStdString());
        });
    }
    void TearDown() override {
        dlg.reset();
        ErrorBox::SetObserverForTesting({});
    }

    void Make(const std::string& addresses, std::set<std::string> failing = {}) {
        auto fake = std::make_unique<FakeCapture>(log, addresses, std::move(failing));
        // The probe runs just before each event is logged: pair the event with whether the
        // profiles were on disk at that moment.
        fake->probe = [this](const std::string& event) {
            marked.push_back(event + (Saved() ? " +" : " -"));
        };
        capture = fake.get();
        dlg = std::make_unique<CMainDlg>(std::move(fake), std::make_unique<FakeTray>(),
                                         directory.path().toStdString() + "/");
    }

    std::filesystem::path DefaultFile() const {
        return std::filesystem::path(directory.path().toStdString()) / "Default.xml";
    }
    bool Saved() const { return std::filesystem::exists(DefaultFile()); }
    // A Default profile file of mode 0444, which a save does not replace; its path.
    std::string ReadOnlyDefaultFile() const {
        const std::string path = DefaultFile().string();
        Profile profile;
        profile.name = "Default";
        std::ofstream(path, std::ios::binary) << ProfileFileText(profile);
        EXPECT_EQ(::chmod(path.c_str(), 0444), 0);
        return path;
    }

    QTemporaryDir directory;
    QTemporaryDir state;
    Log log;
    Log marked;
    FakeCapture* capture = nullptr;
    std::unique_ptr<CMainDlg> dlg;
    std::vector<std::string> errors;
};

class WaysOut : public Shutdown, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(WaysOut, SaveFirstThenStopEveryListenerAndJoinTheMeterOnce) {
    const ShutdownCase& c = GetParam();
    Make(c.addresses, c.failing);
    std::unique_ptr<TerminationSignals> terminationSignals;
    if (c.way == WayOut::Terminate) {
        terminationSignals = std::make_unique<TerminationSignals>();
        ASSERT_TRUE(terminationSignals->Installed());
        terminationSignals->SetHandler([this](int) { dlg->OnEndSession(); });
    }
    QTimer::singleShot(0, dlg.get(), [&] {
        switch (c.way) {
        case WayOut::Exit:
            dlg->findChild<QAction*>(QStringLiteral("32773"))->trigger();
            break;
        case WayOut::CloseBox:
            dlg->close();
            break;
        case WayOut::ListenerFailure:
            break;
        case WayOut::Terminate:
            std::raise(SIGTERM);
            break;
        }
    });
    dlg->exec();
    if (c.way == WayOut::Terminate) {
        // The log-off path ran inside the run; the destructor saves again and releases
        // nothing twice.
        EXPECT_TRUE(Saved());
        std::filesystem::remove(DefaultFile());
    }
    dlg.reset();
    EXPECT_TRUE(Saved());
    EXPECT_EQ(marked, c.expected);
    EXPECT_EQ(int(errors.size()), c.errorBoxes);
    for (const std::string& error : errors) {
        EXPECT_EQ(error, "Error: Failed to start the packet listener");
    }
}

const Log kTwoListenersStoppedAfterSave = {"meter.start -",
                                           "listener.start 192.0.2.1 -",
                                           "listener.start 192.0.2.2 -",
                                           "listener.stop 192.0.2.1 +",
                                           "listener.stop 192.0.2.2 +",
                                           "meter.join +"};

INSTANTIATE_TEST_SUITE_P(
    Cases, WaysOut,
    ::testing::Values(
        ShutdownCase{
            "Exit", WayOut::Exit, "192.0.2.1 192.0.2.2 ", {}, kTwoListenersStoppedAfterSave, 0},
        ShutdownCase{"CloseBox",
                     WayOut::CloseBox,
                     "192.0.2.1 192.0.2.2 ",
                     {},
                     kTwoListenersStoppedAfterSave,
                     0},
        ShutdownCase{"Sigterm",
                     WayOut::Terminate,
                     "192.0.2.1 192.0.2.2 ",
                     {},
                     kTwoListenersStoppedAfterSave,
                     0},
        ShutdownCase{"SecondListenerFails",
                     WayOut::ListenerFailure,
                     "192.0.2.1 192.0.2.2 192.0.2.3 ",
                     {"192.0.2.2"},
                     {"meter.start -", "listener.start 192.0.2.1 -", "listener.fail 192.0.2.2 -",
                      "listener.stop 192.0.2.1 +", "meter.join +"},
                     1},
        ShutdownCase{"NoLocalAddress", WayOut::Exit, "", {}, {"meter.start -", "meter.join +"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Shutdown, LogOffThenDestructorSavesTwiceAndStopsOnce) {
    Make("192.0.2.1 ");
    ASSERT_TRUE(dlg->OnInitDialog());
    dlg->graph.AddGraphSample(1.0f, 1.0f);
    ASSERT_TRUE(dlg->OnQueryEndSession());
    EXPECT_TRUE(Saved());
    EXPECT_FALSE(dlg->graph.HasDrawingObjects());
    const Log afterLogOff = marked;
    EXPECT_EQ(afterLogOff, (Log{"meter.start -", "listener.start 192.0.2.1 -",
                                "listener.stop 192.0.2.1 +", "meter.join +"}));

    // A second query (the session manager may ask again) saves again and stops nothing.
    std::filesystem::remove(DefaultFile());
    ASSERT_TRUE(dlg->OnQueryEndSession());
    EXPECT_TRUE(Saved());

    std::filesystem::remove(DefaultFile());
    dlg.reset();
    EXPECT_TRUE(Saved());
    EXPECT_EQ(marked, afterLogOff);
}

// Counting since the last save is at risk only until the next periodic save.
TEST_F(Shutdown, ProfilesAreAlsoSavedPeriodicallyWhileRunning) {
    Make("192.0.2.1 ");
    dlg->SetSaveIntervalForTesting(20);
    ASSERT_TRUE(dlg->OnInitDialog());
    EXPECT_FALSE(Saved());
    for (int i = 0; i < 500 && !Saved(); ++i) {
        QTest::qWait(10);
    }
    EXPECT_TRUE(Saved());
    // Saving does not stop anything.
    EXPECT_EQ(marked, (Log{"meter.start -", "listener.start 192.0.2.1 -"}));
}

TEST_F(Shutdown, SignalAfterTheRunDoesNotInterruptTheDestructor) {
    Make("192.0.2.1 ");
    TerminationSignals terminationSignals;
    ASSERT_TRUE(terminationSignals.Installed());
    terminationSignals.SetHandler([this](int) { dlg->OnEndSession(); });
    QTimer::singleShot(0, dlg.get(), [&] { dlg->OnExit(); });
    dlg->exec();
    // The run is over: from now on a termination signal is taken and ignored.
    terminationSignals.SetHandler({});
    std::raise(SIGTERM);
    QCoreApplication::processEvents();
    dlg.reset();
    EXPECT_TRUE(Saved());
    EXPECT_EQ(marked, (Log{"meter.start -", "listener.start 192.0.2.1 -",
                           "listener.stop 192.0.2.1 +", "meter.join +"}));
}

// A save that fails is shown once per run, naming the file and the reason; the previous file
// stays, and every later save tries again (and succeeds once the cause is gone).
TEST_F(Shutdown, FailedSavesAreShownOnceAndRetried) {
    const std::string path = ReadOnlyDefaultFile();
    Make("192.0.2.1 ");
    dlg->SetSaveIntervalForTesting(20);
    ASSERT_TRUE(dlg->OnInitDialog());
    for (int i = 0; i < 300 && errors.empty(); ++i) {
        QTest::qWait(10);
    }
    QTest::qWait(100); // several more periodic saves fail
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Error: Ratewick could not save the profile file:\n" + path +
                             " (Permission denied)\n"),
              std::string::npos)
        << errors[0];
    ASSERT_TRUE(dlg->OnQueryEndSession());
    EXPECT_EQ(errors.size(), 1u) << "once per run";

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    {
        dlg->profiles.Edit([&](std::vector<Profile>& list) { list[0].ip = "192.0.2.99"; });
    }
    dlg.reset();
    EXPECT_NE(ReadBytes(path).find("<ip>192.0.2.99</ip>"), std::string::npos);
    EXPECT_EQ(errors.size(), 1u);
}

// A save that fails while the program ends shows no box (a box would hold the process at
// logout): it is written to stderr and kept, and the next start shows it once.
TEST_F(Shutdown, FailedSaveAtTheEndIsShownAtTheNextStartOnce) {
    const std::string path = ReadOnlyDefaultFile();
    for (const bool bySignal : {true, false}) {
        Make("192.0.2.1 ");
        ASSERT_TRUE(dlg->OnInitDialog());
        QCoreApplication::processEvents();
        if (bySignal) {
            dlg->OnEndSession();
        } else {
            dlg.reset(); // Exit or the close box: the run ends and the window goes
        }
        EXPECT_TRUE(errors.empty()) << "a box during the end: " << errors.front();
        dlg.reset();
        errors.clear();

        Make("192.0.2.1 ");
        ASSERT_TRUE(dlg->OnInitDialog());
        QCoreApplication::processEvents();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("When Ratewick last ended, its final save failed."),
                  std::string::npos)
            << errors[0];
        EXPECT_NE(errors[0].find(path + " (Permission denied)"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("Give yourself write permission"), std::string::npos) << errors[0];
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0); // this run's end saves
        dlg.reset();
        errors.clear();
        Make("192.0.2.1 ");
        ASSERT_TRUE(dlg->OnInitDialog());
        QCoreApplication::processEvents();
        EXPECT_TRUE(errors.empty()) << "shown twice: " << errors.front();
        dlg.reset();
        errors.clear();
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    }
}

// A run whose save already failed and was shown still keeps the failure of its end: the end
// loses the counts of the whole run, which the earlier box did not say.
TEST_F(Shutdown, FailedSaveAtTheEndIsKeptAfterAnEarlierFailureWasShown) {
    const std::string path = ReadOnlyDefaultFile();
    Make("192.0.2.1 ");
    ASSERT_TRUE(dlg->OnInitDialog());
    EXPECT_FALSE(dlg->SaveNow()); // a report's save request
    for (int i = 0; i < 100 && errors.empty(); ++i) {
        QTest::qWait(10);
    }
    ASSERT_EQ(errors.size(), 1u);
    dlg->OnEndSession();
    dlg.reset();
    errors.clear();

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Make("192.0.2.1 ");
    ASSERT_TRUE(dlg->OnInitDialog());
    QCoreApplication::processEvents();
    ASSERT_EQ(errors.size(), 1u) << "the end's failure was not kept for this start";
    EXPECT_NE(errors[0].find("When Ratewick last ended, its final save failed."), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
}

// A profiles folder that cannot be written into is said at start, not at the first save.
TEST_F(Shutdown, UnwritableFolderIsShownAtStartUp) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into any folder";
    }
    ASSERT_EQ(::chmod(directory.path().toStdString().c_str(), 0555), 0);
    Make("192.0.2.1 ");
    ASSERT_TRUE(dlg->OnInitDialog());
    QCoreApplication::processEvents();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("cannot write into the profiles folder"), std::string::npos)
        << errors[0];
    dlg.reset();
    ::chmod(directory.path().toStdString().c_str(), 0755);
}

// A file the load could not read is named in one box at start-up and left as it is.
TEST_F(Shutdown, UnreadableFilesAreShownAtStartUpAndKept) {
    const std::string path = DefaultFile().string();
    std::ofstream(path, std::ios::binary) << "not a profile";
    Make("192.0.2.1 ");
    ASSERT_TRUE(dlg->OnInitDialog());
    QTest::qWait(10);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Error: Ratewick could not read the profile file\n" + path + "\n("),
              std::string::npos)
        << errors[0];
    dlg.reset();
    EXPECT_EQ(ReadBytes(path), "not a profile");
    EXPECT_EQ(errors.size(), 1u);
}

// A termination signal while a secondary dialog or a message box runs its own modal loop: the
// profiles are saved, the box is closed as Cancel would, and the main window's run ends too,
// instead of waiting for someone to close the box.
struct OpenWindowCase {
    const char* name;
    // Menu command that opens the window; 0 for the start-up's "Failed to start the packet
    // listener" box.
    int command;
};

void PrintTo(const OpenWindowCase& c, std::ostream* os) {
    *os << c.name;
}

class EndWithWindowOpen : public Shutdown, public ::testing::WithParamInterface<OpenWindowCase> {};

TEST_P(EndWithWindowOpen, SignalSavesClosesTheWindowAndEndsTheRun) {
    const OpenWindowCase& c = GetParam();
    ErrorBox::SetObserverForTesting({}); // the real, blocking box
    Make("192.0.2.1 ",
         c.command == 0 ? std::set<std::string>{"192.0.2.1"} : std::set<std::string>{});
    TerminationSignals terminationSignals;
    ASSERT_TRUE(terminationSignals.Installed());
    terminationSignals.SetHandler([this](int) { dlg->OnEndSession(); });

    if (c.command != 0) {
        QTimer::singleShot(
            0, dlg.get(), [&] { dlg->findChild<QAction*>(QString::number(c.command))->trigger(); });
    }
    // Once the window is up in its own modal run, the signal comes.
    std::string opened;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal != dlg.get() && modal->isVisible()) {
            opened = modal->windowTitle().toStdString();
            poll.stop();
            std::raise(SIGTERM);
        }
    });
    poll.start();
    // A run that does not end is a failure, not a hang of the test.
    bool stuck = false;
    QTimer::singleShot(10000, [&] {
        stuck = true;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog != dlg.get()) {
                dialog->reject();
            }
        }
        dlg->OnExit();
    });
    dlg->exec();

    EXPECT_FALSE(opened.empty()) << "the window did not open";
    EXPECT_FALSE(stuck) << "the run went on with " << opened << " open";
    EXPECT_TRUE(Saved());
    for (QWidget* window : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(window != dlg.get() && window->isVisible())
            << window->windowTitle().toStdString() << " is still shown";
    }
    // The log-off path ran inside the run: saved first, then capture stopped.
    EXPECT_EQ(marked.front(), "meter.start -");
    EXPECT_EQ(marked.back(), "meter.join +");
}

INSTANTIATE_TEST_SUITE_P(Windows, EndWithWindowOpen,
                         ::testing::Values(OpenWindowCase{"ActivityHistory", 32777},
                                           OpenWindowCase{"Options", 32772},
                                           OpenWindowCase{"About", 32775},
                                           OpenWindowCase{"ListenerFailureBox", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The session manager and a signal (or two signals) may both ask: the first request does the
// work, later ones change nothing.
TEST_F(Shutdown, SecondEndOfSessionRequestDoesNothing) {
    Make("192.0.2.1 ");
    ASSERT_TRUE(dlg->OnInitDialog());
    dlg->OnEndSession();
    EXPECT_TRUE(Saved());
    const Log afterFirst = marked;
    std::filesystem::remove(DefaultFile());
    dlg->OnEndSession();
    dlg->OnProcessExit();
    EXPECT_FALSE(Saved());
    EXPECT_EQ(marked, afterFirst);
}

// The toolkit's exit() on a lost display reaches the log-off path instead of losing the counts.
TEST_F(Shutdown, ProcessExitWithoutTheRunEndingSavesAndStops) {
    Make("192.0.2.1 ");
    ASSERT_TRUE(dlg->OnInitDialog());
    dlg->OnProcessExit();
    EXPECT_TRUE(Saved());
    EXPECT_EQ(marked, (Log{"meter.start -", "listener.start 192.0.2.1 -",
                           "listener.stop 192.0.2.1 +", "meter.join +"}));
}

// A closed stderr pipe or a stray SIGUSR1 must not end the program unsaved; the previous
// actions come back with the object.
TEST(TerminationSignalsTest, IgnoresSignalsThatWouldEndTheProgramUnsaved) {
    {
        TerminationSignals terminationSignals;
        ASSERT_TRUE(terminationSignals.Installed());
        for (int signalNumber : {SIGPIPE, SIGUSR1, SIGUSR2}) {
            std::raise(signalNumber); // the process would end here were it not ignored
            struct sigaction current = {};
            sigaction(signalNumber, nullptr, &current);
            EXPECT_EQ(current.sa_handler, SIG_IGN) << signalNumber;
        }
    }
    for (int signalNumber : {SIGPIPE, SIGUSR1, SIGUSR2}) {
        struct sigaction current = {};
        sigaction(signalNumber, nullptr, &current);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << signalNumber;
    }
}

} // namespace
