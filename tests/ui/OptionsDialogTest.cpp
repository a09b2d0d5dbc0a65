/*
 * Drives the Options window through its controls and checks what ends up in DisplaySettings, the
 * ProfileStore, the network names and the autostart entry. The fixture hands settings and store to
 * the dialog before showing it, because showing fills the controls from them. Choices on the
 * General page are stored by OK, while changes on the Profiles page go into the store at once. A
 * window opened by a button blocks the click until it closes, so a timer started beforehand checks
 * and answers it from inside. Tests that observe ErrorBox take the observer away again before what
 * it captured goes away.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/NetworkBinding.h"
#include "networkmanager/CurrentNetworks.h"
#include "networks/KnownNetworks.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/ui/ClippedTexts.h"
#include "ui/AutoStart.h"
#include "ui/DialogBuilder.h"
#include "ui/DisplaySettings.h"
#include "ui/ErrorBox.h"
#include "ui/OptionsDlg.h"
#include "ui/OptionsGeneral.h"
#include "ui/OptionsProfile.h"
#include "ui/PlanDlg.h"

namespace {

class OptionsWindow : public ::testing::Test {
  protected:
    // Sets the pointers first, because the controls are filled while the dialog is being shown;
    // calling it again after a close makes a fresh opening.
    void Open() {
        dialog.settings = &settings;
        dialog.SetProfiles(&store);
        dialog.show();
    }
    QComboBox& Unit() { return *dialog.generalPage->dataRateSelector; }
    QSlider& Slider() { return *dialog.generalPage->graphHistorySlider; }
    // The tab control and OK are looked up by their numeric control ids, 1014 and 1.
    QTabWidget& Tabs() { return *DialogBuilder::Control<QTabWidget>(dialog, 1014); }
    QPushButton& Ok() { return *DialogBuilder::Control<QPushButton>(dialog, 1); }
    // setCurrentIndex sends no activated signal, which Qt keeps for a user's choice, so the signal
    // is sent by hand to make the dialog take the index as chosen.
    void ChooseUnit(int index) {
        Unit().setCurrentIndex(index);
        emit Unit().activated(index);
    }
    void CloseBox() { dialog.close(); }

    // Declared before the dialog, which keeps pointers to both, so that they are destroyed after
    // it.
    DisplaySettings settings;
    ProfileStore store;
    OptionsDlg dialog;
};

struct OpeningCase {
    std::uint32_t rateDivisor;
    std::uint32_t graphHistory;
    int unitPosition; // -1: no unit selected
    int sliderPosition;
};

class Opening : public OptionsWindow, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(Opening, ControlsShowTheSettings) {
    settings.rateDivisor = GetParam().rateDivisor;
    settings.graphHistory = GetParam().graphHistory;
    Open();
    EXPECT_EQ(Unit().currentIndex(), GetParam().unitPosition);
    EXPECT_EQ(Slider().value(), GetParam().sliderPosition);
}

// The slider shows the history divided by ten and rounded down: 35 gives 3 and 59 gives 5. A
// divisor has to match one of the four units exactly, so 1024 selects none.
INSTANTIATE_TEST_SUITE_P(Settings, Opening,
                         ::testing::Values(OpeningCase{1000, 30, 1, 3}, OpeningCase{1, 0, 0, 0},
                                           OpeningCase{1000000, 60, 2, 6},
                                           OpeningCase{1000000000, 35, 3, 3},
                                           OpeningCase{1024, 59, -1, 5}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ, so they are built from the numbers, as in
                             // Divisor1000History30.
                             return "Divisor" + std::to_string(info.param.rateDivisor) + "History" +
                                    std::to_string(info.param.graphHistory);
                         });

TEST_F(OptionsWindow, GeneralPageOffersTheFourUnitsAndSevenPositions) {
    Open();
    QStringList units;
    for (int i = 0; i < Unit().count(); ++i) {
        units.append(Unit().itemText(i));
    }
    EXPECT_EQ(units, QStringList({"B/s", "KB/s", "MB/s", "GB/s"}));
    EXPECT_EQ(Slider().minimum(), 0);
    EXPECT_EQ(Slider().maximum(), 6);
    EXPECT_EQ(Tabs().count(), 2);
    EXPECT_EQ(Tabs().tabText(0), "General");
    EXPECT_EQ(Tabs().tabText(1), "Profiles");
    // Reopening fills the controls afresh rather than adding to them.
    dialog.hide();
    dialog.show();
    EXPECT_EQ(Unit().count(), 4);
    EXPECT_EQ(Tabs().count(), 2);
}

struct OkCase {
    const char* name;
    std::uint32_t rateDivisor;
    std::uint32_t graphHistory;
    int choosePosition; // -1: unit untouched
    int moveSliderTo;   // -1: slider untouched
    std::uint32_t storedDivisor;
    std::uint32_t storedHistory;
};

class PressingOk : public OptionsWindow, public ::testing::WithParamInterface<OkCase> {};

// Opens with the given settings, makes the wanted changes and presses OK; a step at -1 is skipped,
// so the test also covers pressing OK with untouched controls.
TEST_P(PressingOk, StoresTheChosenUnitAndTenTimesTheSliderPosition) {
    const OkCase& c = GetParam();
    settings.rateDivisor = c.rateDivisor;
    settings.graphHistory = c.graphHistory;
    Open();
    if (c.choosePosition >= 0) {
        ChooseUnit(c.choosePosition);
    }
    if (c.moveSliderTo >= 0) {
        Slider().setValue(c.moveSliderTo);
    }
    Ok().click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(settings.rateDivisor.load(), c.storedDivisor);
    EXPECT_EQ(settings.graphHistory.load(), c.storedHistory);
}

// OK stores what the slider shows, not what was loaded: 35 opens at position 3 and comes back as
// 30 though nothing was moved. The unit differs: 1234 matches none, the selection stays at -1 and
// the stored divisor is kept until a unit is picked, when position 1 makes it 1000.
INSTANTIATE_TEST_SUITE_P(Settings, PressingOk,
                         ::testing::Values(OkCase{"Untouched", 1000, 30, -1, -1, 1000, 30},
                                           OkCase{"ThirtyFiveBackAsThirty", 1000, 35, -1, -1, 1000,
                                                  30},
                                           OkCase{"SliderToZero", 1000, 30, -1, 0, 1000, 0},
                                           OkCase{"BothChanged", 1000, 30, 3, 6, 1000000000, 60},
                                           OkCase{"Bytes", 1000, 30, 0, -1, 1, 30},
                                           OkCase{"Megabytes", 1000, 30, 2, -1, 1000000, 30},
                                           OkCase{"NoUnitSelected", 1234, 30, -1, -1, 1234, 30},
                                           OkCase{"UnitPickedFromNone", 1234, 30, 1, -1, 1000, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OptionsWindow, EnterPressesOk) {
    Open();
    ChooseUnit(0);
    Slider().setValue(1);
    // The key goes to the unit selector, which has to let it through to the dialog for OK to be
    // pressed; unit 0 then stores 1 and slider position 1 stores 10.
    QTest::keyClick(&Unit(), Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(settings.rateDivisor.load(), 1u);
    EXPECT_EQ(settings.graphHistory.load(), 10u);
}

struct CloseCase {
    const char* name;
    bool escape;
};

class ClosingWithoutOk : public OptionsWindow, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingWithoutOk, LeavesTheSettingsAsTheyWere) {
    settings.rateDivisor = 1000;
    settings.graphHistory = 30;
    Open();
    // Both values are changed first, so that a close which stored either of them would show.
    ChooseUnit(2);
    Slider().setValue(5);
    if (GetParam().escape) {
        QTest::keyClick(&Unit(), Qt::Key_Escape);
    } else {
        CloseBox();
    }
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(settings.rateDivisor.load(), 1000u);
    EXPECT_EQ(settings.graphHistory.load(), 30u);

    // The next opening shows the settings again, not the abandoned choices.
    dialog.show();
    EXPECT_EQ(Unit().currentIndex(), 1);
    EXPECT_EQ(Slider().value(), 3);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingWithoutOk,
                         ::testing::Values(CloseCase{"CloseBox", false}, CloseCase{"Escape", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pages are shown and hidden to follow the tab, and the settings start at values the controls
// can express: 40 is position 4 and comes back as 40, so the final OK changes nothing.
TEST_F(OptionsWindow, TabsShowOnePageAtATimeAndChangeNoSetting) {
    settings.rateDivisor = 1000000;
    settings.graphHistory = 40;
    Open();
    EXPECT_EQ(Tabs().currentIndex(), 0);
    EXPECT_TRUE(dialog.generalPage->isVisible());
    EXPECT_FALSE(dialog.profilesPage->isVisible());

    Tabs().setCurrentIndex(1);
    EXPECT_FALSE(dialog.generalPage->isVisible());
    EXPECT_TRUE(dialog.profilesPage->isVisible());

    Tabs().setCurrentIndex(0);
    EXPECT_TRUE(dialog.generalPage->isVisible());
    EXPECT_FALSE(dialog.profilesPage->isVisible());

    // Closes on the second tab, or the next opening would start on General without having to
    // return to it.
    Tabs().setCurrentIndex(1);
    CloseBox();
    EXPECT_EQ(settings.rateDivisor.load(), 1000000u);
    EXPECT_EQ(settings.graphHistory.load(), 40u);

    // Every opening starts on "General".
    dialog.show();
    EXPECT_EQ(Tabs().currentIndex(), 0);
    EXPECT_TRUE(dialog.generalPage->isVisible());
    EXPECT_FALSE(dialog.profilesPage->isVisible());

    // OK is pressed here with the General page hidden, and its settings must still come out the
    // same.
    Tabs().setCurrentIndex(1);
    Ok().click();
    EXPECT_EQ(settings.rateDivisor.load(), 1000000u);
    EXPECT_EQ(settings.graphHistory.load(), 40u);
}

TEST_F(OptionsWindow, PagesLieInsideTheTabDisplayArea) {
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.size(), QSize(410, 267));
    // The tab control's own (empty) page area, in the window's client coordinates.
    QWidget* area = Tabs().currentWidget();
    // mapTo is needed because the area's own geometry is relative to its parent inside the tab
    // control, while the pages are placed in the window.
    const QRect display(area->mapTo(&dialog, QPoint(0, 0)), area->size());
    for (QWidget* page :
         {static_cast<QWidget*>(dialog.generalPage), static_cast<QWidget*>(dialog.profilesPage)}) {
        const QRect placed = page->geometry();
        EXPECT_EQ(placed.size(), QSize(285, 210));
        EXPECT_EQ(placed.left(), 15);
        // At the fixed offset unless the tab row reaches lower; never more than a few pixels
        // off it.
        EXPECT_GE(placed.top(), 32);
        EXPECT_LE(placed.top(), 40);
        EXPECT_TRUE(display.contains(placed))
            << "page " << placed.x() << "," << placed.y() << " display " << display.x() << ","
            << display.y() << " " << display.width() << "x" << display.height();
    }
}

TEST_F(OptionsWindow, EveryTextFitsItsControl) {
    Profile profile;
    profile.name = "Default";
    store.profiles.push_back(profile);
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(ClippedTexts(dialog), "");
}

// The swatches are the graph's semi-transparent fill colours, painted by the page itself over
// whatever lies below (here a white background, without the page's child controls).
TEST_F(OptionsWindow, GeneralPagePaintsTheTwoColourSwatches) {
    Open();
    // Painting starts on opaque white, and the empty render flags leave out both the page's
    // background and its children, so the image holds the page's own painting alone.
    QImage image(dialog.generalPage->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    dialog.generalPage->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());

    struct Swatch {
        QRect rect;
        QRgb colour;
    };
    for (const Swatch& swatch : {Swatch{QRect(125, 108, 25, 12), 0x8000C864u},
                                 Swatch{QRect(125, 132, 25, 12), 0x800064C8u}}) {
        const QColor fill = QColor::fromRgba(swatch.colour);
        // Blends a channel with alpha 128 over white: green 200 gives (200 * 128 + 255 * 127) /
        // 255 = 227. The checks below allow a difference of 1 for the painter's rounding.
        auto over_white = [](int channel) { return (channel * 128 + 255 * 127) / 255; };
        // QRect's bottom and right are the last pixels inside, hence the <=: for the first swatch
        // x runs from 125 to 149 and y from 108 to 119.
        for (int y = swatch.rect.top(); y <= swatch.rect.bottom(); ++y) {
            for (int x = swatch.rect.left(); x <= swatch.rect.right(); ++x) {
                const QColor got = image.pixelColor(x, y);
                ASSERT_NEAR(got.red(), over_white(fill.red()), 1) << x << "," << y;
                ASSERT_NEAR(got.green(), over_white(fill.green()), 1) << x << "," << y;
                ASSERT_NEAR(got.blue(), over_white(fill.blue()), 1) << x << "," << y;
            }
        }
        // Nothing is painted just outside the rectangle.
        for (const QPoint& outside :
             {swatch.rect.topLeft() - QPoint(1, 0), swatch.rect.topLeft() - QPoint(0, 1),
              swatch.rect.bottomRight() + QPoint(1, 0), swatch.rect.bottomRight() + QPoint(0, 1)}) {
            EXPECT_EQ(image.pixelColor(outside), QColor(Qt::white));
        }
    }
}

TEST_F(OptionsWindow, WithoutSettingsOkWritesNothingAndClosesTheWindow) {
    // Open is not used, since it would set the settings pointer; without settings the unit
    // selector stays at -1, and OK still has to close the window.
    dialog.SetProfiles(&store);
    dialog.show();
    EXPECT_EQ(Unit().currentIndex(), -1);
    Ok().click();
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(OptionsWindow, ProfilesPageChangesStayWhicheverWayTheWindowCloses) {
    Profile home;
    home.name = "Home";
    store.profiles.push_back(home);
    Open();
    Tabs().setCurrentIndex(1);
    // 1026 is the port field and 1028 the button that adds its entry; the click writes the port
    // into the store at once, so closing the window without OK does not take it back.
    auto* port = DialogBuilder::Control<QLineEdit>(*dialog.profilesPage, 1026);
    ASSERT_NE(port, nullptr);
    port->setText("8080");
    DialogBuilder::Control<QPushButton>(*dialog.profilesPage, 1028)->click();
    CloseBox();
    ASSERT_EQ(store.profiles[0].portFilters.size(), 1u);
    EXPECT_EQ(store.profiles[0].portFilters[0].port, 8080);
}

struct EnterCase {
    const char* name;
    int field; // the page's IP (1022) or port (1026) field
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* typed;
    std::vector<std::string> ipFilters; // Home's afterwards, as typed
    std::vector<std::string> ports;
};

class EnterInAField : public OptionsWindow, public ::testing::WithParamInterface<EnterCase> {};

// Enter in a filter field adds the entry there, as Add does, and leaves the window open; a
// refused entry says why and also leaves it open.
TEST_P(EnterInAField, AddsTheEntryAndKeepsTheWindowOpen) {
    const EnterCase& c = GetParam();
    QStringList messages;
    // The observer collects the refusal's text; it captures a local list, so it has to be cleared
    // before the test returns.
    ErrorBox::SetObserverForTesting(
        [&](const QString&, const QString& text) { messages.append(text); });
    Profile home;
    home.name = "Home";
    store.profiles.push_back(home);
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    Tabs().setCurrentIndex(1);
    auto* field = DialogBuilder::Control<QLineEdit>(*dialog.profilesPage, c.field);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, c.typed);
    QTest::keyClick(field, c.key, c.modifiers);
    ErrorBox::SetObserverForTesting({});

    EXPECT_TRUE(dialog.isVisible());
    std::vector<std::string> ipFilters;
    std::vector<std::string> ports;
    for (const IpFilter& entry : store.profiles[0].ipFilters) {
        ipFilters.push_back(entry.Typed());
    }
    for (const PortFilter& entry : store.profiles[0].portFilters) {
        ports.push_back(entry.Typed());
    }
    EXPECT_EQ(ipFilters, c.ipFilters);
    EXPECT_EQ(ports, c.ports);
    // Each case expects at most one entry, so either list being filled means the entry was
    // accepted: then the field is emptied and no message shown. A refused entry stays in the field
    // and brings a message.
    const bool added = !c.ipFilters.empty() || !c.ports.empty();
    EXPECT_EQ(field->text().isEmpty(), added);
    EXPECT_EQ(messages.isEmpty(), added);
}

// 70000 lies above the highest port number, 65535, and is the one refused case; the others expect
// the typed text back unchanged, in the list that belongs to their field.
INSTANTIATE_TEST_SUITE_P(
    Keys, EnterInAField,
    ::testing::Values(
        EnterCase{"PortReturn", 1026, Qt::Key_Return, Qt::NoModifier, "8080", {}, {"8080"}},
        EnterCase{"PortKeypadEnter", 1026, Qt::Key_Enter, Qt::KeypadModifier, "!53", {}, {"!53"}},
        EnterCase{
            "IpReturn", 1022, Qt::Key_Return, Qt::NoModifier, "203.0.113.*", {"203.0.113.*"}, {}},
        EnterCase{"RefusedPort", 1026, Qt::Key_Return, Qt::NoModifier, "70000", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// "Plan..." and "Local networks" have no room on the Profiles page: they lie in the free column
// under OK, inside the window and clear of every design control (the page's whole area
// included), show with the Profiles tab only, leave Enter to OK, and act on the page's profile.
TEST_F(OptionsWindow, ProfileActionsTakeOnlyFreeRoomAndShowWithTheProfilesTab) {
    Profile home;
    home.name = "Home";
    // Put in first so that the click on "Local networks" can be seen to place its entries ahead of
    // it.
    home.AddIpFilter("10.*.*.*", true);
    store.profiles.push_back(home);
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QPushButton* const actions[] = {dialog.planButton, dialog.localNetworksButton};
    for (QPushButton* button : actions) {
        EXPECT_FALSE(button->isVisible()) << button->text().toStdString();
    }
    Tabs().setCurrentIndex(1);
    for (QPushButton* button : actions) {
        const QRect place = button->geometry();
        EXPECT_TRUE(button->isVisible()) << button->text().toStdString();
        // In a QDialog an autoDefault button takes Enter while it has the focus, which would draw
        // the key away from OK.
        EXPECT_FALSE(button->autoDefault());
        EXPECT_TRUE(dialog.rect().contains(place));
        for (const QWidget* design :
             {static_cast<const QWidget*>(&Ok()), static_cast<const QWidget*>(&Tabs()),
              static_cast<const QWidget*>(dialog.profilesPage)}) {
            EXPECT_FALSE(place.intersects(design->geometry()))
                << button->text().toStdString() << " over " << design->objectName().toStdString();
        }
    }
    EXPECT_FALSE(dialog.planButton->geometry().intersects(dialog.localNetworksButton->geometry()));
    EXPECT_EQ(ClippedTexts(dialog), "");

    dialog.localNetworksButton->click();
    // The first entry is now one that excludes, and the filter the user had is still the last.
    ASSERT_GT(store.profiles[0].ipFilters.size(), 1u);
    EXPECT_FALSE(store.profiles[0].ipFilters.front().include);
    EXPECT_EQ(store.profiles[0].ipFilters.back().text, "10.*.*.*");

    bool planOpened = false;
    QTimer timer;
    timer.setSingleShot(true);
    // Runs inside the click below, which does not return while the Plan window is open; the timer
    // has to be started first and must close the window, or the click would not come back.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const QList<PlanDlg*> windows = dialog.findChildren<PlanDlg*>();
        ASSERT_EQ(windows.size(), 1);
        planOpened = windows.front()->windowTitle() == "Plan of Home";
        windows.front()->reject();
    });
    timer.start(0);
    dialog.planButton->click();
    EXPECT_TRUE(planOpened);
    EXPECT_FALSE(store.profiles[0].plan.has_value());

    // The key goes to the dialog itself, and OK must still be its default button after the two
    // other buttons were clicked.
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible()) << "Enter still presses OK";
    Open();
    for (QPushButton* button : actions) {
        EXPECT_FALSE(button->isVisible()) << "a new opening starts on the General tab";
    }
}

// The Plan window is modal over the Options window: it belongs to it (a window manager keeps
// it above it) and it is the active window while open.
TEST_F(OptionsWindow, PlanWindowIsModalOverTheOptionsWindow) {
    Profile home;
    home.name = "Home";
    store.profiles.push_back(home);
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    Tabs().setCurrentIndex(1);
    // Shows that the timer's checks ran to their end: an ASSERT that fails in there leaves the
    // lambda, not the test.
    bool checked = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const QList<PlanDlg*> windows = dialog.findChildren<PlanDlg*>();
        ASSERT_EQ(windows.size(), 1);
        PlanDlg& plan = *windows.front();
        // Activation comes from the window system a little after showing, so it is waited for
        // before the active modal window is compared.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&plan));
        EXPECT_EQ(QApplication::activeModalWidget(), &plan);
        ASSERT_NE(plan.windowHandle(), nullptr);
        // The transient parent is what tells a window manager to keep one window above another; it
        // belongs to the native window handles, so those are compared.
        EXPECT_EQ(plan.windowHandle()->transientParent(), dialog.windowHandle());
        EXPECT_TRUE(plan.isModal());
        checked = true;
        plan.reject();
    });
    timer.start(0);
    dialog.planButton->click();
    EXPECT_TRUE(checked);
    EXPECT_TRUE(dialog.isVisible());
}

// "Rename network..." shows with the Profiles tab only where networks are followed, is enabled
// only while a network known by its gateway alone is selected (not an address, not a
// NetworkManager connection), refuses a name the names' file cannot carry with a message, and
// otherwise renames the network where the whole program reads it and in the list at once.
TEST_F(OptionsWindow, RenameNetworkNamesOnlyAFallbackNetwork) {
    const std::string fallback = "gateway/wlan9/02:00:00:00:00:09";
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    const std::string knownPath = state.filePath(QStringLiteral("networks")).toStdString();
    {
        // Writes the names file in advance: asking for the fallback's name gives it the first one,
        // "Network 1", and CurrentNetworks reads it from that file.
        KnownNetworks known;
        known.NameFor(fallback);
        std::string why;
        ASSERT_TRUE(known.Save(knownPath, why)) << why;
    }
    // No NetworkManager on that bus; a gateway of the test's own network namespace may join the
    // list, under another id.
    CurrentNetworks networks(QStringLiteral("unix:path=/nonexistent/ratewick-test-bus"), knownPath);
    Profile home;
    home.name = "Home";
    store.profiles.push_back(home);
    // The entry with an interface in its list counts as connected; those added below have none,
    // which puts "(not connected)" after their names in the selector.
    dialog.profilesPage->networks = {{"nm/home", "Home Wi-Fi", {3}}};
    for (const KnownNetworks::Entry& entry : networks.KnownEntries()) {
        dialog.profilesPage->networks.push_back({entry.id, entry.name, {}});
    }

    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    Tabs().setCurrentIndex(1);
    EXPECT_FALSE(dialog.renameNetworkButton->isVisible()) << "nothing to rename through";
    dialog.close();

    dialog.profilesPage->currentNetworks = &networks;
    Open();
    Tabs().setCurrentIndex(1);
    QPushButton& rename = *dialog.renameNetworkButton;
    ASSERT_TRUE(rename.isVisible());
    EXPECT_FALSE(rename.autoDefault());
    EXPECT_TRUE(dialog.rect().contains(rename.geometry()));
    for (const QWidget* other :
         {static_cast<const QWidget*>(&Ok()), static_cast<const QWidget*>(&Tabs()),
          static_cast<const QWidget*>(dialog.profilesPage),
          static_cast<const QWidget*>(dialog.planButton),
          static_cast<const QWidget*>(dialog.localNetworksButton)}) {
        EXPECT_FALSE(rename.geometry().intersects(other->geometry()))
            << "over " << other->objectName().toStdString();
    }
    EXPECT_EQ(ClippedTexts(dialog).find("Rename"), std::string::npos) << ClippedTexts(dialog);

    auto& addresses = *dialog.profilesPage->findChild<QComboBox*>(QStringLiteral("1030"));
    // Picks an entry by its shown text and sends activated by hand, as setCurrentIndex does not;
    // an ASSERT in here ends the lambda, not the test.
    const auto select = [&](const QString& text) {
        const int index = addresses.findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        addresses.setCurrentIndex(index);
        emit addresses.activated(index);
    };
    select(QStringLiteral("All addresses"));
    EXPECT_FALSE(rename.isEnabled());
    select(QStringLiteral("Network: Home Wi-Fi"));
    EXPECT_FALSE(rename.isEnabled()) << "NetworkManager's names stay NetworkManager's";
    select(QStringLiteral("Network: Network 1 (not connected)"));
    EXPECT_TRUE(rename.isEnabled());

    int changes = 0;
    QObject::connect(&networks, &CurrentNetworks::Changed, [&] { ++changes; });
    QStringList errors;
    ErrorBox::SetObserverForTesting(
        [&errors](const QString&, const QString& text) { errors.append(text); });
    // Clicks "Rename network..." and answers its question with `typed` (OK) or cancels.
    const auto answer = [&](const QString& typed, bool ok) {
        QString offered;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const QList<QInputDialog*> asks = dialog.findChildren<QInputDialog*>();
            ASSERT_EQ(asks.size(), 1);
            offered = asks.front()->textValue();
            asks.front()->setTextValue(typed);
            ok ? asks.front()->accept() : asks.front()->reject();
        });
        timer.start(0);
        rename.click();
        return offered;
    };
    // An empty name and one with a tab are each refused with the same message; the cancelled try
    // after them brings no change either, so the name is still "Network 1" and Changed was not
    // sent.
    EXPECT_EQ(answer(QString(), true), "Network 1");
    answer(QStringLiteral("Tab\there"), true);
    EXPECT_EQ(errors, QStringList(2, QString::fromLatin1(OptionsProfile::kBadNetworkName)));
    answer(QStringLiteral("Phone hotspot"), false);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(networks.KnownEntries().front().name, "Network 1");

    answer(QStringLiteral("Phone hotspot"), true);
    // Cleared while the list it captures still exists; the count stays at 2, as the accepted name
    // brings no message.
    ErrorBox::SetObserverForTesting({});
    EXPECT_EQ(errors.size(), 2);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(addresses.currentText(), "Network: Phone hotspot (not connected)");
    EXPECT_EQ(networks.KnownEntries().front().name, "Phone hotspot");
    // Loads the file anew to show that the name was saved and would survive a restart.
    KnownNetworks kept;
    std::string why;
    ASSERT_TRUE(kept.Load(knownPath, why)) << why;
    ASSERT_NE(kept.Find(fallback), nullptr);
    EXPECT_EQ(kept.Find(fallback)->name, "Phone hotspot");
}

// Start at login: the check box shows whether the autostart entry exists, OK writes or
// removes it, and the close box changes nothing. XDG_CONFIG_HOME points at a private folder.
class StartAtLogin : public OptionsWindow {
  protected:
    // Sets both environment variables before a test body opens the dialog, so the entry is written
    // to the temporary folder and not to the user's own autostart folder.
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        previous = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        // The launcher that started the program, as the launcher script names itself.
        QFile launcher(Launcher());
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
        launcher.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        qputenv("RATEWICK_LAUNCHER", Launcher().toUtf8());
        ErrorBox::SetObserverForTesting(
            [this](const QString&, const QString& text) { errors.append(text); });
    }
    // The observer captures this fixture and must be gone before it is destroyed; later tests in
    // the process must not see the temporary folder either.
    void TearDown() override {
        ErrorBox::SetObserverForTesting({});
        qputenv("XDG_CONFIG_HOME", previous);
        qunsetenv("RATEWICK_LAUNCHER");
    }
    QCheckBox& Box() { return *dialog.generalPage->startAtLogin; }
    QString Entry() const { return config.path() + QStringLiteral("/autostart/ratewick.desktop"); }
    QString Launcher() const { return config.path() + QStringLiteral("/ratewick"); }

    QTemporaryDir config;
    QByteArray previous;
    QStringList errors;
};

TEST_F(StartAtLogin, OkWritesAndRemovesTheEntryTheCloseBoxChangesNothing) {
    EXPECT_EQ(AutoStart::EntryPath(), Entry());
    Open();
    EXPECT_FALSE(Box().isChecked());
    // Ticking the box writes nothing by itself; the next opening reads the state from the missing
    // entry and drops the abandoned tick.
    Box().setChecked(true);
    CloseBox();
    EXPECT_FALSE(QFile::exists(Entry()));

    Open();
    EXPECT_FALSE(Box().isChecked());
    Box().setChecked(true);
    Ok().click();
    ASSERT_TRUE(QFile::exists(Entry()));
    QFile entry(Entry());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    // The line breaks on both sides make this match the whole line, so nothing else may stand in
    // Exec.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=%1 --tray\n").arg(Launcher())))
        << text.toStdString();

    Open();
    EXPECT_TRUE(Box().isChecked());
    Box().setChecked(false);
    Ok().click();
    EXPECT_FALSE(QFile::exists(Entry()));
    EXPECT_TRUE(errors.isEmpty());
}

// An autostart folder that cannot be made: the user is told, nothing is written, and the
// other choices of the page are still stored.
TEST_F(StartAtLogin, FailureIsShownAndTheOtherChoicesStillApply) {
    // A plain file of that name makes creating the folder fail, also for a user whom permissions
    // would not stop.
    QFile blocker(config.path() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    Open();
    Box().setChecked(true);
    ChooseUnit(0);
    Ok().click();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.front().contains(QStringLiteral("/autostart")))
        << errors.front().toStdString();
    EXPECT_EQ(settings.rateDivisor.load(), 1u);
}

// The check box sits in free space: it overlaps no control of the page but its group box,
// and its text fits.
TEST_F(StartAtLogin, CheckBoxTakesOnlyFreeSpace) {
    Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QRect box = Box().geometry();
    for (QWidget* other : dialog.generalPage->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The group box is passed over because the check box lies within it; asking for direct
        // children alone keeps the compared rectangles in the page's own coordinates.
        if (other == &Box() || qobject_cast<QGroupBox*>(other) != nullptr) {
            continue;
        }
        EXPECT_FALSE(box.intersects(other->geometry())) << other->objectName().toStdString();
    }
    // The swatches are painted by the page and are no widgets, so the loop above cannot find them.
    for (const QRect& swatch : {OptionsGeneral::kDownloadSwatch, OptionsGeneral::kUploadSwatch}) {
        EXPECT_FALSE(box.intersects(swatch));
    }
    EXPECT_EQ(ClippedTexts(*dialog.generalPage), "");
}

struct ExecCase {
    const char* launcher;
    const char* exec;
};

class ExecLine : public ::testing::TestWithParam<ExecCase> {};

// The launcher's path goes into the Exec key quoted as the desktop entry format asks.
TEST_P(ExecLine, QuotesWhatNeedsQuoting) {
    const QString text = AutoStart::EntryText(QString::fromUtf8(GetParam().launcher));
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=%1 --tray\n").arg(GetParam().exec)))
        << text.toStdString();
}

// A space needs just the quotes. A dollar or quote sign also gets a backslash, and that backslash
// is itself escaped, so a$b stands in the file with two backslashes before the dollar; the C++
// literals double each of them once more.
INSTANTIATE_TEST_SUITE_P(
    Launchers, ExecLine,
    ::testing::Values(ExecCase{"ratewick", "ratewick"},
                      ExecCase{"/usr/bin/ratewick", "/usr/bin/ratewick"},
                      ExecCase{"/opt/My Apps/ratewick", "\"/opt/My Apps/ratewick\""},
                      ExecCase{"/home/a$b/ratewick", "\"/home/a\\\\$b/ratewick\""},
                      ExecCase{"/home/q\"t/ratewick", "\"/home/q\\\\\"t/ratewick\""}));

} // namespace
