/*
 * Drives the profiles options page through its Qt controls and checks three results together: what
 * the ProfileStore holds, what the lists show and which messages came up. The fixture sets up a
 * page over three prepared profiles with a name service that answers from a table. A test normally
 * prepares the store first, then opens the page, picks a profile, fills a field and clicks,
 * because opening is what reads the store into the controls. Derived fixtures add profile files
 * with a private Trash, and a fixed calendar day for the plan window. Each parameterised test has
 * its table of cases right after it.
 */
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/NetSocket.h"
#include "storage/DayClock.h"
#include "storage/LocalNetworks.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/storage/TempDirectory.h"
#include "tests/storage/TestClock.h"
#include "tests/ui/ClippedTexts.h"
#include "ui/DialogBuilder.h"
#include "ui/ErrorBox.h"
#include "ui/OptionsProfile.h"
#include "ui/PlanDlg.h"

namespace {

// The numbers by which DialogBuilder::Control finds the page's widgets; they must agree with the
// ids the page is built from. None of them is 0, which lets DefaultCase use list 0 to say that no
// list is involved.
enum Id {
    kProfileSelector = 1021,
    kAddProfile = 1036,
    kRemoveProfile = 1035,
    kAddressSelector = 1030,
    kIpField = 1022,
    kAddIp = 1024,
    kRemoveIp = 1025,
    kIpList = 1023,
    kPortField = 1026,
    kAddPort = 1028,
    kRemovePort = 1029,
    kPortList = 1027,
};

// Answers for the host: two local addresses and a fixed table of host names, so that no
// lookup leaves the machine.
class FakeNameService final : public NetSocket {
  public:
    // Returns whatever the member holds at that moment, so a test can change localAddresses
    // between two openings and see the page ask again.
    std::string LocalAddresses() override { return localAddresses; }
    // An unknown name gets an empty string, which the page has to report as unresolved. Each call
    // is counted, found or not, so a test can also prove that no lookup took place. This runs on
    // the lookup's thread and nothing here is locked, so tests touch `names` and `lookups` before
    // the click or after Click has returned.
    std::string AddressOf(const std::string& hostName) override {
        ++lookups;
        const auto found = names.find(hostName);
        return found == names.end() ? std::string() : found->second;
    }
    // One string with a blank after each address, the last one included. The page must not make an
    // empty entry out of that final blank.
    std::string localAddresses = "192.168.1.10 10.0.0.5 ";
    // A test may add names of its own before it clicks Add.
    std::map<std::string, std::string> names = {{"router.test", "192.168.1.1"}};
    int lookups = 0;
};

// Builds a profile through its own Add methods, so the filters go through the same checks as those
// typed on the page. All of them are included ones; what the Add methods return is not looked at,
// so pass only filters the profile accepts.
Profile MakeProfile(const std::string& name, const std::string& ip,
                    const std::vector<std::string>& ipFilters = {},
                    const std::vector<long>& ports = {}) {
    Profile profile;
    profile.name = name;
    profile.ip = ip;
    for (const std::string& text : ipFilters) {
        profile.AddIpFilter(text, true);
    }
    for (long port : ports) {
        // The include flag comes first here but second in AddIpFilter. A bool and a long convert
        // into each other silently, so swapped arguments would compile and store another port.
        profile.AddPortFilter(true, port);
    }
    return profile;
}

// Texts in display order, so comparing with a QStringList checks content and order at once.
QStringList Entries(const QListWidget& list) {
    QStringList entries;
    for (int i = 0; i < list.count(); ++i) {
        entries.append(list.item(i)->text());
    }
    return entries;
}

QStringList Entries(const QComboBox& combo) {
    QStringList entries;
    for (int i = 0; i < combo.count(); ++i) {
        entries.append(combo.itemText(i));
    }
    return entries;
}

// Names in the store's order, which is also the order the page lists them in.
std::vector<std::string> Names(const ProfileStore& store) {
    std::vector<std::string> names;
    for (const Profile& profile : store.profiles) {
        names.push_back(profile.name);
    }
    return names;
}

// Checks on the way that each filter is an included one, so a profile with "!" entries fails the
// calling test. Tests with such entries compare IpFilter::Typed() or the fields themselves
// instead.
std::vector<std::string> IpTexts(const Profile& profile) {
    std::vector<std::string> texts;
    for (const IpFilter& filter : profile.ipFilters) {
        EXPECT_TRUE(filter.include);
        texts.push_back(filter.text);
    }
    return texts;
}

// The same for ports, again only for profiles without "!" entries. It takes no lock; a caller on
// another thread must hold the store's lock itself.
std::vector<int> Ports(const Profile& profile) {
    std::vector<int> ports;
    for (const PortFilter& filter : profile.portFilters) {
        EXPECT_TRUE(filter.include);
        ports.push_back(filter.port);
    }
    return ports;
}

// Each test gets a new fixture object, hence a new store and page. The page is not opened here, so
// that a test can still change the store, the addresses or the name service beforehand.
class ProfilesPage : public ::testing::Test {
  protected:
    ProfilesPage() {
        // The observer is shared by the whole process and captures this fixture, so the destructor
        // has to take it away again; otherwise a message in a later test would write into a
        // destroyed object.
        ErrorBox::SetObserverForTesting([this](const QString& caption, const QString& text) {
            EXPECT_EQ(caption, "Error");
            messages.append(text);
        });
        auto service = std::make_unique<FakeNameService>();
        // The plain pointer is taken before the move, since the page owns the service afterwards.
        // A test that gives the page another service sets it to null, because the old object dies
        // with the assignment.
        names = service.get();
        page.nameService = std::move(service);
        // Default and Work are bound to the first local address and Home to the second, so
        // choosing Home must move the address selection from position 0 to 1. Work starts without
        // filters, which makes it the profile for tests that need empty lists. Tests also reach
        // the profiles by these positions: 0, 1 and 2.
        store.profiles.push_back(MakeProfile("Default", "192.168.1.10", {"*.*.*.*"}, {0}));
        store.profiles.push_back(MakeProfile("Home", "10.0.0.5", {"10.*.*.*"}, {80, 443}));
        store.profiles.push_back(MakeProfile("Work", "192.168.1.10"));
        // The page works on the fixture's own store through this pointer, so a test sees each
        // change at once and can alter profiles behind the page's back.
        page.profiles = &store;
    }
    // The body runs before the members are destroyed, so the observer is gone by the time the page
    // and the message list go.
    ~ProfilesPage() override { ErrorBox::SetObserverForTesting({}); }

    // May be called again in the same test; it then reads the store and the name service afresh. A
    // profile altered directly in the store shows up after this or after it is chosen anew.
    void Open() { page.OnInitDialog(); }

    // Looks the widget up at each call instead of keeping it, and dereferences the result, so the
    // id and the widget class must fit the page.
    template <class T> T& Control(int id) { return *DialogBuilder::Control<T>(page, id); }
    QComboBox& Combo(int id) { return Control<QComboBox>(id); }
    QListWidget& List(int id) { return Control<QListWidget>(id); }
    QLineEdit& Field(int id) { return Control<QLineEdit>(id); }
    // Add of the IP field waits for its host-name lookup, which runs off this thread; Remove
    // of a profile gets `answer` to the question it asks, which lands in `questions`.
    void Click(int id) {
        // Removing a profile asks its question in a modal box, and click() does not return until
        // that box is closed. The timer therefore has to be running before the click: it fires
        // inside the box's own event loop and gives the answer from there.
        QTimer answering;
        if (id == kRemoveProfile) {
            answering.setInterval(5);
            QObject::connect(&answering, &QTimer::timeout, [&] {
                // A tick that finds no message box does nothing, and the next one looks again 5 ms
                // later. So the answer does not depend on how fast the box comes up.
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    // The text is noted before the button is pressed, while the box is certain to
                    // exist. `answer` must name a button the box has, as QMessageBox::button
                    // returns null for others.
                    questions.append(box->text());
                    box->button(answer)->click();
                }
            });
            answering.start();
        }
        Control<QPushButton>(id).click();
        // A pattern needs no lookup and leaves Add enabled, so the wait ends at once for it.
        // Should a lookup take longer than the wait, the test goes on and its own expectations
        // fail.
        if (id == kAddIp) {
            WaitForAdd();
        }
    }
    bool WaitForAdd() {
        // The steady clock is not moved by changes of the system time. Ten seconds is well beyond
        // the three after which SilentResolver gives up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The page keeps Add disabled while a lookup is under way, so an enabled button means the
        // lookup is over, whether it was listed, refused or given up.
        while (!Control<QPushButton>(kAddIp).isEnabled() &&
               std::chrono::steady_clock::now() < deadline) {
            // Widgets are changed on this thread only, so the lookup's result can reach the page
            // only if events are processed here. Sleeping instead would wait for the deadline in
            // vain.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return Control<QPushButton>(kAddIp).isEnabled();
    }
    // QComboBox emits activated() for a user's choice but not for setCurrentIndex(), so the signal
    // is sent by hand to make this count as a choice.
    void Choose(int id, int index) {
        Combo(id).setCurrentIndex(index);
        emit Combo(id).activated(index);
    }
    // Compares the whole text with its letter case, so "Home" does not find "HOME"; of two equal
    // names it finds the first. ASSERT_GE leaves only this helper, and the calling test goes on
    // after the failure.
    void ChooseProfile(const QString& name) {
        const int index = Combo(kProfileSelector).findText(name, Qt::MatchCaseSensitive);
        ASSERT_GE(index, 0) << name.toStdString();
        Choose(kProfileSelector, index);
    }
    // Exactly one entry must have the text, otherwise it would be unclear which one a following
    // Remove should take.
    void SelectEntry(int listId, const QString& text) {
        const QList<QListWidgetItem*> found = List(listId).findItems(text, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << text.toStdString();
        List(listId).setCurrentItem(found.front());
    }
    // Reads the entry at the current index and not the combo's edit text, since the combo is
    // editable and a typed name need not be the selected one. Without a selection the result is an
    // empty string.
    QString SelectedProfileText() {
        QComboBox& combo = Combo(kProfileSelector);
        return combo.currentIndex() < 0 ? QString() : combo.itemText(combo.currentIndex());
    }
    // The profile of that name in the store (the first if several share it).
    Profile& Stored(const std::string& name) {
        // The reference points into the store's vector: it stays good while filters change, but
        // not once a profile is added or removed.
        for (Profile& profile : store.profiles) {
            if (profile.name == name) {
                return profile;
            }
        }
        // The failure is recorded, yet some reference must still be returned. The first profile
        // serves for that, so the store must not be empty.
        ADD_FAILURE() << "no profile " << name;
        return store.profiles.front();
    }

    // Declared before the page and therefore destroyed after it, so the page's pointer to the
    // store stays valid for the page's whole life.
    ProfileStore store;
    OptionsProfile page;
    FakeNameService* names = nullptr; // owned by the page
    QStringList messages;
    QStringList questions;
    // Read when the question comes up, so a test sets it before it clicks Remove.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
};

// Opening alone must select the first profile and fill the lists, without the user picking
// anything.
TEST_F(ProfilesPage, OpeningListsAddressesAndProfilesAndShowsTheFirst) {
    Open();
    // The addresses keep the order in which the name service gave them, and "All addresses"
    // follows them.
    EXPECT_EQ(Entries(Combo(kAddressSelector)),
              QStringList({"192.168.1.10", "10.0.0.5", "All addresses"}));
    EXPECT_EQ(Entries(Combo(kProfileSelector)), QStringList({"Default", "Home", "Work"}));
    EXPECT_EQ(SelectedProfileText(), "Default");
    EXPECT_EQ(Entries(List(kIpList)), QStringList({"*.*.*.*"}));
    EXPECT_EQ(Entries(List(kPortList)), QStringList({"0"}));
    EXPECT_EQ(Combo(kAddressSelector).currentText(), "192.168.1.10");

    ChooseProfile("Home");
    EXPECT_EQ(Entries(List(kIpList)), QStringList({"10.*.*.*"}));
    EXPECT_EQ(Entries(List(kPortList)), QStringList({"80", "443"}));
    EXPECT_EQ(Combo(kAddressSelector).currentIndex(), 1);

    // A second opening starts from fresh controls and asks for the addresses again.
    Field(kIpField).setText("left over");
    names->localAddresses = "172.16.0.2 ";
    Open();
    EXPECT_EQ(Entries(Combo(kAddressSelector)), QStringList({"172.16.0.2", "All addresses"}));
    EXPECT_EQ(Entries(Combo(kProfileSelector)), QStringList({"Default", "Home", "Work"}));
    EXPECT_EQ(SelectedProfileText(), "Default");
    EXPECT_TRUE(Field(kIpField).text().isEmpty());
    EXPECT_EQ(Combo(kAddressSelector).currentIndex(), -1) << "192.168.1.10 is not offered";
}

// An address given to Work and the position it must select among the addresses the test itself
// sets up.
struct AddressCase {
    const char* ip;
    int selected; // -1: no selection
};

class AddressSelection : public ProfilesPage, public ::testing::WithParamInterface<AddressCase> {};

// The profile's own address is selected by exact match, searched from position 1 and wrapping
// round to 0; an address that is only a prefix of an offered one selects nothing.
TEST_P(AddressSelection, SelectsTheFirstEntryFromPositionOneThatIsTheAddress) {
    names->localAddresses = "10.0.0.1 10.0.0.12 10.0.0.1 172.16.0.2 ";
    // Position 2 is Work. The store is changed before the page is opened and the profile chosen,
    // so the new address is the one shown.
    store.profiles[2].ip = GetParam().ip;
    Open();
    ChooseProfile("Work");
    EXPECT_EQ(Combo(kAddressSelector).currentIndex(), GetParam().selected);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressSelection,
                         ::testing::Values(AddressCase{"10.0.0.12", 1}, AddressCase{"10.0.0.1", 2},
                                           AddressCase{"172.16.0.2", 3},
                                           AddressCase{"172.16.0.20", -1},
                                           AddressCase{"10.0.0", -1}, AddressCase{"", -1},
                                           AddressCase{"192.168.1.10", -1}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// One text typed into the IP field while Home is selected. The message counts only for refused
// texts, and the default is the one for a bad or repeated address; an unresolved name brings its
// own.
struct IpCase {
    const char* name;
    const char* typed;
    // Begins with Home's own "10.*.*.*", so a refused text leaves just that one entry.
    std::vector<std::string> stored; // the profile's IP filter texts afterwards
    bool refused;
    const char* message = "Unknown or invalid IP address";
};

class IpFilterEntry : public ProfilesPage, public ::testing::WithParamInterface<IpCase> {};

// The same vector is held against the store and against the list, so the two cannot drift apart
// unnoticed. An accepted text empties the field; a refused one stays there to be corrected.
TEST_P(IpFilterEntry, AddsPatternsAndResolvedNamesAndRefusesTheRest) {
    const IpCase& c = GetParam();
    Open();
    ChooseProfile("Home");
    Field(kIpField).setText(QString::fromUtf8(c.typed));
    Click(kAddIp);

    EXPECT_EQ(IpTexts(Stored("Home")), c.stored);
    QStringList listed;
    for (const std::string& text : c.stored) {
        listed.append(QString::fromStdString(text));
    }
    EXPECT_EQ(Entries(List(kIpList)), listed);
    if (c.refused) {
        EXPECT_EQ(messages, QStringList({c.message}));
        EXPECT_EQ(Field(kIpField).text(), QString::fromUtf8(c.typed)) << "the field keeps its text";
    } else {
        EXPECT_TRUE(messages.isEmpty());
        EXPECT_TRUE(Field(kIpField).text().isEmpty());
    }
}

// "010.1..2.3" is kept with its leading zero and doubled dot, not tidied up. "192.168.1.1.1"
// consists of digits and dots only and so gets the address message, not the one about an
// unresolved name. The limits tried are 255 for an octet (256 is refused), 32 bits for an IPv4
// prefix (/33 is refused) and 128 for IPv6 (/129 is refused).
INSTANTIATE_TEST_SUITE_P(
    Texts, IpFilterEntry,
    ::testing::Values(IpCase{"WildcardPattern", "192.168.*.*", {"10.*.*.*", "192.168.*.*"}, false},
                      IpCase{"PatternKeptAsTyped", "010.1..2.3", {"10.*.*.*", "010.1..2.3"}, false},
                      IpCase{"OctetAbove255", "192.168.0.256", {"10.*.*.*"}, true},
                      IpCase{"RepeatedPattern", "10.*.*.*", {"10.*.*.*"}, true},
                      IpCase{"HostName", "router.test", {"10.*.*.*", "192.168.1.1"}, false},
                      IpCase{"UnknownName",
                             "nowhere.test",
                             {"10.*.*.*"},
                             true,
                             "The name \"nowhere.test\" could not be resolved"},
                      IpCase{"DigitsAndDotsAreNoName", "192.168.1.1.1", {"10.*.*.*"}, true},
                      IpCase{"Empty", "", {"10.*.*.*"}, true},
                      IpCase{"Ipv6Prefix", "2001:db8::/32", {"10.*.*.*", "2001:db8::/32"}, false},
                      IpCase{"Ipv6Address", "fe80::1", {"10.*.*.*", "fe80::1"}, false},
                      IpCase{"Ipv6PrefixTooLong", "2001:db8::/129", {"10.*.*.*"}, true},
                      IpCase{"Ipv6Garbage", "2001:db8:::/32", {"10.*.*.*"}, true},
                      IpCase{"Ipv4Prefix", "100.64.0.0/10", {"10.*.*.*", "100.64.0.0/10"}, false},
                      IpCase{"Ipv4PrefixTooLong", "100.64.0.0/33", {"10.*.*.*"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The profile stores the address and not the name, so the repetition can show only after the name
// has been resolved again: two lookups, one entry. The refusal carries the address message because
// the name did resolve.
TEST_F(ProfilesPage, SameHostNameTwiceEndsInTheMessage) {
    Open();
    ChooseProfile("Work");
    Field(kIpField).setText("router.test");
    Click(kAddIp);
    ASSERT_TRUE(messages.isEmpty());
    Field(kIpField).setText("router.test");
    Click(kAddIp);
    EXPECT_EQ(messages, QStringList({"Unknown or invalid IP address"}));
    EXPECT_EQ(IpTexts(Stored("Work")), std::vector<std::string>({"192.168.1.1"}));
    EXPECT_EQ(names->lookups, 2);
}

// The real name service: localhost resolves on every machine without the network.
TEST_F(ProfilesPage, LocalhostIsListedAsItsAddress) {
    // The assignment destroys the fake service, so the fixture's pointer to it is cleared as well.
    page.nameService = std::make_unique<NetSocket>();
    names = nullptr;
    Open();
    ChooseProfile("Work");
    Field(kIpField).setText("localhost");
    Click(kAddIp);
    EXPECT_TRUE(messages.isEmpty());
    // The IPv4 address is expected, although localhost may stand for ::1 as well.
    EXPECT_EQ(Entries(List(kIpList)), QStringList({"127.0.0.1"}));
    EXPECT_EQ(IpTexts(Stored("Work")), std::vector<std::string>({"127.0.0.1"}));
}

// A resolver that does not answer until the test lets it (or gives up after a while).
struct SilentResolver {
    // Guards all the fields below, which the test's thread and the lookup's thread both use.
    std::mutex lock;
    // Wakes both sides: the test waiting to see that the lookup has begun, and the lookup waiting
    // to be released. Each waits with its own condition, so a wake-up meant for the other side
    // does no harm.
    std::condition_variable changed;
    // Stays true once set, so a lookup that starts after Release does not wait at all.
    bool released = false;
    // Set as soon as the lookup's thread is inside AddressOf; a test can wait for it to be sure
    // that the lookup is really running.
    bool asked = false;
    // Set when the wait is over, after a release as well as after giving up.
    bool answered = false;
    // Empty until Release fills it, so a resolver that gives up answers as if the name were
    // unknown.
    std::string answer;
};

// Shares its state with the test through a shared_ptr, because the page may destroy the service or
// outlive the test's interest while the lookup's thread is still waiting on that state.
class SilentNameService final : public NetSocket {
  public:
    explicit SilentNameService(std::shared_ptr<SilentResolver> state) : state(std::move(state)) {}
    std::string LocalAddresses() override { return "192.168.1.10 "; }
    // Ignores the name asked for. The wait gives the mutex up while it lasts, which is what lets
    // Release take it from the test's thread.
    std::string AddressOf(const std::string&) override {
        std::unique_lock<std::mutex> guard(state->lock);
        state->asked = true;
        state->changed.notify_all();
        // The limit of three seconds lets the lookup's thread end even when a test stops at a
        // failed assertion before it calls Release.
        state->changed.wait_for(guard, std::chrono::seconds(3), [&] { return state->released; });
        state->answered = true;
        return state->answer;
    }
    std::shared_ptr<SilentResolver> state;
};

// The answer and the flag are set under one lock, so the woken lookup cannot see itself released
// without its answer.
void Release(SilentResolver& resolver, const std::string& answer) {
    std::lock_guard<std::mutex> guard(resolver.lock);
    resolver.answer = answer;
    resolver.released = true;
    resolver.changed.notify_all();
}

// The lookup runs off the window's thread: Add comes back at once with the lookup still
// waiting for its answer, the Add button disabled and the busy cursor shown; the answer, when
// it comes, is listed and the page is as before.
TEST_F(ProfilesPage, HostNameLookupLeavesTheWindowResponsive) {
    auto resolver = std::make_shared<SilentResolver>();
    page.nameService = std::make_unique<SilentNameService>(resolver);
    names = nullptr;
    Open();
    ChooseProfile("Work");
    Field(kIpField).setText("slow.test");
    QPushButton& add = Control<QPushButton>(kAddIp);
    // Clicks the button directly: the fixture's Click would process events until the lookup is
    // over, and the state in between is what this test looks at.
    add.click();
    {
        // Held only for this block. The waiting lookup needs the mutex to go on, so it must be
        // free again before the release further down.
        std::lock_guard<std::mutex> guard(resolver->lock);
        EXPECT_FALSE(resolver->answered) << "Add waited for the resolver";
    }
    EXPECT_FALSE(add.isEnabled());
    // The cursor is set on the top-level window and not on the button alone, so it is read there.
    EXPECT_EQ(page.window()->cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(Entries(List(kIpList)).isEmpty());

    Release(*resolver, "198.51.100.7");
    // The answer is taken in by the event loop this runs, so the list can hold it only afterwards.
    EXPECT_TRUE(WaitForAdd());
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(Entries(List(kIpList)), QStringList({"198.51.100.7"}));
    EXPECT_EQ(IpTexts(Stored("Work")), std::vector<std::string>({"198.51.100.7"}));
    // The cursor must go back together with the button, otherwise the window would look busy for
    // good.
    EXPECT_NE(page.window()->cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(Field(kIpField).text().isEmpty());
}

// A resolver that does not answer within the limit: Add gives up, says so and comes back; the
// late answer adds nothing.
TEST_F(ProfilesPage, SilentResolverIsGivenUpAfterTheLimit) {
    auto resolver = std::make_shared<SilentResolver>();
    page.nameService = std::make_unique<SilentNameService>(resolver);
    names = nullptr;
    // Far below the three seconds for which the resolver stays silent, so it is the page's own
    // limit that ends the wait.
    page.lookupLimit = std::chrono::milliseconds(50);
    Open();
    ChooseProfile("Work");
    // The "!" is taken off before the lookup, so the message names "slow.test", while the field
    // keeps the text as it was typed.
    Field(kIpField).setText("!slow.test");
    Click(kAddIp);
    EXPECT_EQ(messages, QStringList({"The name \"slow.test\" could not be resolved"}));
    EXPECT_TRUE(Control<QPushButton>(kAddIp).isEnabled());
    EXPECT_NE(page.window()->cursor().shape(), Qt::BusyCursor);
    EXPECT_EQ(Field(kIpField).text(), "!slow.test");

    // Lets the abandoned lookup end with a real address, which the page must now ignore.
    Release(*resolver, "198.51.100.7");
    // A late result that had been queued for the page would be delivered in these rounds; without
    // them the checks below would pass before it could arrive.
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(Stored("Work").ipFilters.empty());
    EXPECT_TRUE(Entries(List(kIpList)).isEmpty());
    // The one message is that of the time limit; the late answer brings no second one.
    EXPECT_EQ(messages.size(), 1);
}

// Closing the page, or destroying it, while the resolver is silent: the lookup's thread ends
// later without touching it, and nothing is added to the profile.
TEST_F(ProfilesPage, LookupOutlivesAClosedOrDestroyedPage) {
    // The first round closes the fixture's page and keeps it; the second destroys a page of its
    // own, which is the harder case because nothing is left for the lookup to report to.
    for (const bool destroy : {false, true}) {
        auto resolver = std::make_shared<SilentResolver>();
        auto doomed = std::make_unique<OptionsProfile>();
        // Refers to a destroyed page after the reset in the second round, so nothing below that
        // point may use it.
        OptionsProfile& target = destroy ? *doomed : page;
        target.nameService = std::make_unique<SilentNameService>(resolver);
        target.profiles = &store;
        target.OnInitDialog();
        // Work has to be selected before the click, since the filter buttons do nothing for
        // Default and no lookup would start.
        const int work =
            DialogBuilder::Control<QComboBox>(target, kProfileSelector)->findText("Work");
        DialogBuilder::Control<QComboBox>(target, kProfileSelector)->setCurrentIndex(work);
        DialogBuilder::Control<QLineEdit>(target, kIpField)->setText("slow.test");
        DialogBuilder::Control<QPushButton>(target, kAddIp)->click();
        {
            // Waits until the lookup is inside the resolver. Without this the page could be closed
            // before the thread had got that far, and the test would miss the situation it is
            // about.
            std::unique_lock<std::mutex> guard(resolver->lock);
            ASSERT_TRUE(resolver->changed.wait_for(guard, std::chrono::seconds(5),
                                                   [&] { return resolver->asked; }));
        }
        if (destroy) {
            doomed.reset();
        } else {
            // The lookup is dropped without waiting for the resolver, which is still silent here,
            // so Add has to be usable again at once.
            page.CancelLookup();
            EXPECT_TRUE(Control<QPushButton>(kAddIp).isEnabled());
        }
        // The lookup's thread goes on only now, when its page is closed or gone.
        Release(*resolver, "198.51.100.7");
        {
            // The name has to be answered before the checks, otherwise they would only show that
            // nothing had happened yet.
            std::unique_lock<std::mutex> guard(resolver->lock);
            ASSERT_TRUE(resolver->changed.wait_for(guard, std::chrono::seconds(5),
                                                   [&] { return resolver->answered; }));
        }
        // Gives a result that was wrongly passed on the chance to arrive before the profile is
        // checked.
        for (int round = 0; round < 20; ++round) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_TRUE(Stored("Work").ipFilters.empty()) << "destroyed: " << destroy;
        EXPECT_TRUE(messages.isEmpty());
    }
}

TEST_F(ProfilesPage, IpFieldTakesAtMost79Characters) {
    Open();
    ChooseProfile("Work");
    const std::string longName(100, 'a');
    names->names[std::string(79, 'a')] = "10.9.8.7";
    Field(kIpField).setText(QString::fromStdString(longName));
    Click(kAddIp);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(IpTexts(Stored("Work")), std::vector<std::string>({"10.9.8.7"}));
}

// One text typed into the port field while Home is selected, with the ports the profile must hold
// afterwards.
struct PortCase {
    const char* name;
    const char* typed;
    std::vector<int> stored; // Home holds 80 and 443 before
    bool refused;
};

class PortEntry : public ProfilesPage, public ::testing::WithParamInterface<PortCase> {};

// The field is read as atoi reads it and the list shows the number written back.
TEST_P(PortEntry, ReadsTheFieldAsAtoiDoes) {
    const PortCase& c = GetParam();
    Open();
    ChooseProfile("Home");
    Field(kPortField).setText(c.typed);
    Click(kAddPort);

    // Compared as numbers here and as text in the list below, which shows the number and not what
    // was typed: "022" appears as "22".
    EXPECT_EQ(Ports(Stored("Home")), c.stored);
    QStringList listed;
    for (int port : c.stored) {
        listed.append(QString::number(port));
    }
    EXPECT_EQ(Entries(List(kPortList)), listed);
    if (c.refused) {
        EXPECT_EQ(messages, QStringList({"Invalid port number"}));
        EXPECT_EQ(Field(kPortField).text(), c.typed);
    } else {
        EXPECT_TRUE(messages.isEmpty());
        EXPECT_TRUE(Field(kPortField).text().isEmpty());
    }
}

// Reading skips blanks, takes a sign and stops at the first character that is no digit: "  +53"
// gives 53, "25x" gives 25, and "abc" gives 0, which is accepted. Range and repetition are checked
// on the number: 65535 is the highest taken, 65536 and -1 are refused, and so is a figure of
// twenty digits. "080" and "80x" both read as 80, which Home already holds.
INSTANTIATE_TEST_SUITE_P(
    Texts, PortEntry,
    ::testing::Values(PortCase{"Plain", "8080", {80, 443, 8080}, false},
                      PortCase{"LeadingZero", "022", {80, 443, 22}, false},
                      PortCase{"TrailingLetters", "25x", {80, 443, 25}, false},
                      PortCase{"BlanksAndSign", "  +53", {80, 443, 53}, false},
                      PortCase{"NoDigitsIsAnyPort", "abc", {80, 443, 0}, false},
                      PortCase{"Highest", "65535", {80, 443, 65535}, false},
                      PortCase{"AboveRange", "65536", {80, 443}, true},
                      PortCase{"Negative", "-1", {80, 443}, true},
                      PortCase{"Overflowing", "99999999999999999999", {80, 443}, true},
                      PortCase{"Repeat", "80", {80, 443}, true},
                      PortCase{"RepeatWithZero", "080", {80, 443}, true},
                      PortCase{"RepeatWithLetters", "80x", {80, 443}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesPage, RemovingFiltersTakesTheSelectedEntryOnly) {
    // The two addresses differ only by a leading zero. They stand as separate entries, so removing
    // one by its text must leave the other.
    store.profiles[1].AddIpFilter("1.2.3.4", true);
    store.profiles[1].AddIpFilter("01.2.3.4", true);
    Open();
    ChooseProfile("Home");

    Click(kRemoveIp); // nothing selected: nothing happens
    Click(kRemovePort);
    EXPECT_EQ(IpTexts(Stored("Home")),
              std::vector<std::string>({"10.*.*.*", "1.2.3.4", "01.2.3.4"}));
    EXPECT_EQ(Ports(Stored("Home")), std::vector<int>({80, 443}));

    SelectEntry(kIpList, "01.2.3.4");
    Click(kRemoveIp);
    EXPECT_EQ(IpTexts(Stored("Home")), std::vector<std::string>({"10.*.*.*", "1.2.3.4"}));
    EXPECT_EQ(Entries(List(kIpList)), QStringList({"10.*.*.*", "1.2.3.4"}));

    // The page has to turn the listed text back into the port it stands for; 443 must stay.
    SelectEntry(kPortList, "80");
    Click(kRemovePort);
    EXPECT_EQ(Ports(Stored("Home")), std::vector<int>({443}));
    EXPECT_EQ(Entries(List(kPortList)), QStringList({"443"}));
    // The removed entry's selection does not pass to its neighbour.
    Click(kRemovePort);
    // A second Remove without a new selection changes nothing. If the selection had moved on to
    // 443, a double click on the button would have taken both ports.
    EXPECT_EQ(Ports(Stored("Home")), std::vector<int>({443}));
    EXPECT_TRUE(messages.isEmpty());
}

// One of the filter buttons with what it needs to have an effect on another profile: a text for
// the Add buttons, a selected entry for the Remove buttons.
struct DefaultCase {
    const char* name;
    int button;
    const char* field; // typed into the button's field, if any
    int list;          // list whose entry is selected first, if any
    const char* entry;
};

class DefaultFilters : public ProfilesPage, public ::testing::WithParamInterface<DefaultCase> {};

// "Default" keeps its filters: the four filter buttons do nothing and show nothing.
TEST_P(DefaultFilters, ButtonsDoNothing) {
    const DefaultCase& c = GetParam();
    Open();
    ASSERT_EQ(SelectedProfileText(), "Default");
    if (c.field != nullptr) {
        // Of the cases with a text, those for Add of an address go to the IP field and the others
        // to the port field.
        Field(c.button == kAddIp ? kIpField : kPortField).setText(c.field);
    }
    if (c.list != 0) {
        SelectEntry(c.list, c.entry);
    }
    // The field or the selection is ready by now, so only the selected profile being Default can
    // keep the button from acting.
    Click(c.button);
    EXPECT_EQ(IpTexts(Stored("Default")), std::vector<std::string>({"*.*.*.*"}));
    EXPECT_EQ(Ports(Stored("Default")), std::vector<int>({0}));
    EXPECT_EQ(Entries(List(kIpList)), QStringList({"*.*.*.*"}));
    EXPECT_EQ(Entries(List(kPortList)), QStringList({"0"}));
    EXPECT_TRUE(messages.isEmpty());
    // Also holds for the case that types "router.test": the page looks at the profile first and
    // does not start a lookup whose result it would have to throw away.
    EXPECT_EQ(names->lookups, 0);
}

// Adding is tried with a pattern and with a host name, because only the second would need the name
// service.
INSTANTIATE_TEST_SUITE_P(
    Buttons, DefaultFilters,
    ::testing::Values(DefaultCase{"AddIp", kAddIp, "10.*.*.*", 0, nullptr},
                      DefaultCase{"AddHostName", kAddIp, "router.test", 0, nullptr},
                      DefaultCase{"RemoveIp", kRemoveIp, nullptr, kIpList, "*.*.*.*"},
                      DefaultCase{"AddPort", kAddPort, "8080", 0, nullptr},
                      DefaultCase{"RemovePort", kRemovePort, nullptr, kPortList, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusing the removal must leave the store, the list and the selection as they were. Its address
// is open to change all the same.
TEST_F(ProfilesPage, DefaultCannotBeRemovedButItsAddressChanges) {
    Open();
    Click(kRemoveProfile);
    EXPECT_EQ(messages, QStringList({"Cannot delete default profile"}));
    EXPECT_EQ(Names(store), std::vector<std::string>({"Default", "Home", "Work"}));
    EXPECT_EQ(Entries(Combo(kProfileSelector)), QStringList({"Default", "Home", "Work"}));
    EXPECT_EQ(SelectedProfileText(), "Default");

    // Position 1 is 10.0.0.5. Home has had that address from the start, so Work is the profile
    // that shows that no other one was rebound.
    Choose(kAddressSelector, 1);
    EXPECT_EQ(Stored("Default").ip, "10.0.0.5");
    EXPECT_EQ(Stored("Home").ip, "10.0.0.5");
    EXPECT_EQ(Stored("Work").ip, "192.168.1.10");
}

// Work starts on the same address as Default, so the two differ afterwards only if just the
// selected profile was changed.
TEST_F(ProfilesPage, ChoosingAnAddressBindsTheSelectedProfile) {
    Open();
    ChooseProfile("Work");
    Choose(kAddressSelector, 1);
    EXPECT_EQ(Stored("Work").ip, "10.0.0.5");
    EXPECT_EQ(Stored("Default").ip, "192.168.1.10");
}

TEST_F(ProfilesPage, AddingAProfileAppendsItEmptyAndBoundToTheChosenAddress) {
    Open();
    // This also binds Default, which is selected at this point. The choice then stays in the
    // address list, and the new profile takes it from there.
    Choose(kAddressSelector, 1);
    // Typing into the combo leaves the selected entry alone; Add reads the typed text as the new
    // name.
    Combo(kProfileSelector).setEditText("Laptop");
    Click(kAddProfile);

    EXPECT_TRUE(messages.isEmpty());
    ASSERT_EQ(Names(store), std::vector<std::string>({"Default", "Home", "Work", "Laptop"}));
    const Profile& added = store.profiles[3];
    EXPECT_EQ(added.ip, "10.0.0.5");
    EXPECT_TRUE(added.ipFilters.empty());
    EXPECT_TRUE(added.portFilters.empty());
    // A new profile has no traffic history either.
    EXPECT_TRUE(added.years.empty());
    EXPECT_EQ(Entries(Combo(kProfileSelector)), QStringList({"Default", "Home", "Work", "Laptop"}));
    EXPECT_EQ(SelectedProfileText(), "Laptop");
    EXPECT_TRUE(Entries(List(kIpList)).isEmpty());
    EXPECT_TRUE(Entries(List(kPortList)).isEmpty());

    // The page now edits the new profile.
    Field(kPortField).setText("0");
    Click(kAddPort);
    // Default would have ignored the button, so the stored port 0 proves that the selection really
    // moved to the new profile.
    EXPECT_EQ(Ports(store.profiles[3]), std::vector<int>({0}));
}

TEST_F(ProfilesPage, WithoutAddressesANewProfileGetsAnEmptyAddress) {
    names->localAddresses = "";
    Open();
    EXPECT_EQ(Entries(Combo(kAddressSelector)), QStringList({"All addresses"}));
    EXPECT_EQ(Combo(kAddressSelector).currentIndex(), -1);
    Combo(kProfileSelector).setEditText("Offline");
    Click(kAddProfile);
    ASSERT_EQ(store.profiles.size(), 4u);
    EXPECT_EQ(store.profiles[3].ip, "");
}

// A name typed for a new profile and the message it must bring up, or null when it is taken.
struct NameCase {
    const char* name;
    const char* typed;
    const char* message; // nullptr: accepted
};

class NewProfileName : public ProfilesPage, public ::testing::WithParamInterface<NameCase> {};

// Names are compared exactly, letter case included; no other rule applies.
TEST_P(NewProfileName, IsAcceptedOrRefusedWithItsMessage) {
    const NameCase& c = GetParam();
    Open();
    Combo(kProfileSelector).setEditText(QString::fromUtf8(c.typed));
    Click(kAddProfile);
    if (c.message == nullptr) {
        EXPECT_TRUE(messages.isEmpty());
        ASSERT_EQ(store.profiles.size(), 4u);
        // The stored name is compared byte for byte with the typed UTF-8, which covers the umlaut,
        // the tab and the trailing blank.
        EXPECT_EQ(store.profiles[3].name, c.typed);
        EXPECT_EQ(SelectedProfileText(), QString::fromUtf8(c.typed));
    } else {
        EXPECT_EQ(messages, QStringList({c.message}));
        EXPECT_EQ(Names(store), std::vector<std::string>({"Default", "Home", "Work"}));
        EXPECT_EQ(Combo(kProfileSelector).count(), 3);
    }
}

// "home" and "DEFAULT" differ from existing names by letter case only and are taken. Names that
// look like paths are taken as well, since the file name is the store's business. Profiles are
// saved as XML, and XML 1.0 allows the tab but not a control character such as escape, nor U+FFFE
// and U+FFFF, so names with those are refused before they could spoil a file.
INSTANTIATE_TEST_SUITE_P(
    Names, NewProfileName,
    ::testing::Values(
        NameCase{"Existing", "Home", "Profile with that name already exists"},
        NameCase{"ExistingDefault", "Default", "Profile with that name already exists"},
        NameCase{"OtherCase", "home", nullptr}, NameCase{"OtherCaseDefault", "DEFAULT", nullptr},
        NameCase{"TrailingBlank", "Home ", nullptr}, NameCase{"Dots", "...", nullptr},
        NameCase{"NonAscii", "Büro", nullptr}, NameCase{"ParentPath", "../evil", nullptr},
        NameCase{"Slash", "a/b", nullptr}, NameCase{"Dot", ".", nullptr},
        NameCase{"DotDot", "..", nullptr},
        // Only names a profile file carries back byte for byte are taken.
        NameCase{"Tab", "a\tb", nullptr},
        NameCase{"ControlA", "a\x01b", "Profile name contains characters that cannot be saved"},
        NameCase{"Escape", "\x1b[1m", "Profile name contains characters that cannot be saved"},
        NameCase{"NonCharacterFFFF", "a\xef\xbf\xbf",
                 "Profile name contains characters that cannot be saved"},
        NameCase{"NonCharacterFFFE", "\xef\xbf\xbe",
                 "Profile name contains characters that cannot be saved"}),
    [](const auto& info) { return std::string(info.param.name); });

// A name that cannot be one file name is still taken: the store keeps its file inside the
// profiles directory, and the next start reads it back under its real name.
TEST_F(ProfilesPage, UnusualNamesAreSavedInsideTheProfilesDirectory) {
    // The profiles directory lies one level below this root. A file for "../evil" that left the
    // directory would land in the root, where the walk below finds it.
    TempDirectory root;
    ASSERT_FALSE(root.Path().empty());
    const std::string directory = root.Prefix() + "profiles/";
    std::filesystem::create_directory(directory);
    Open();
    const std::vector<std::string> unusual = {"../evil", "a/b", ".", "..", "/etc/passwd"};
    for (const std::string& name : unusual) {
        Combo(kProfileSelector).setEditText(QString::fromStdString(name));
        Click(kAddProfile);
    }
    ASSERT_TRUE(messages.isEmpty());
    // The fixture's three profiles and the five unusual ones: no name was refused or merged with
    // another.
    ASSERT_EQ(store.profiles.size(), 3 + unusual.size());
    store.SaveProfiles(directory);

    // Nothing but the profiles directory was written.
    std::vector<std::string> outside;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.Path())) {
        // parent_path() of a path that ends in a slash is the path without it, here the profiles
        // directory itself. An entry is in order if it lies directly in that directory or is that
        // directory; anything else below the root is reported.
        if (entry.path().parent_path() != std::filesystem::path(directory).parent_path() &&
            entry.path() != std::filesystem::path(directory).parent_path()) {
            outside.push_back(entry.path().string());
        }
    }
    // front() is evaluated only when the check fails, and then the list has at least one entry.
    EXPECT_TRUE(outside.empty()) << outside.front();

    ProfileStore reloaded;
    reloaded.LoadProfiles("192.168.1.10 ", directory);
    std::vector<std::string> names = Names(reloaded);
    // Both lists are sorted because the order in which the profiles come back from the directory
    // is not what is checked here.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"Default", "Home", "Work"};
    expected.insert(expected.end(), unusual.begin(), unusual.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(ProfilesPage, NewNameDifferingOnlyInCaseIsSelectedItself) {
    // The existing "Lab" has filters and the new "LAB" has none. If the page looked up the new
    // entry without regard to letter case, it would select Lab, and the empty list and the stored
    // port would show it.
    store.profiles.push_back(MakeProfile("Lab", "10.0.0.5", {"172.16.*.*"}, {22}));
    Open();
    Combo(kProfileSelector).setEditText("LAB");
    Click(kAddProfile);
    EXPECT_EQ(SelectedProfileText(), "LAB");
    EXPECT_TRUE(Entries(List(kIpList)).isEmpty()) << "not Lab's filters";
    Field(kPortField).setText("25");
    Click(kAddPort);
    EXPECT_EQ(Ports(Stored("LAB")), std::vector<int>({25}));
    EXPECT_EQ(Ports(Stored("Lab")), std::vector<int>({22}));
}

TEST_F(ProfilesPage, RemovingAProfileShiftsTheLaterOnesAndSelectsTheOneBefore) {
    store.profiles.push_back(MakeProfile("Lab", "10.0.0.5", {"172.16.*.*"}, {22}));
    Open();
    ChooseProfile("Home");
    // Home stands at position 1, so the selection goes to Default at 0 and the lists must follow
    // to Default's filters.
    Click(kRemoveProfile);

    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(Names(store), std::vector<std::string>({"Default", "Work", "Lab"}));
    // Lab has moved from position 3 to 2 and must have brought its own port along.
    EXPECT_EQ(Ports(store.profiles[2]), std::vector<int>({22}));
    EXPECT_EQ(Entries(Combo(kProfileSelector)), QStringList({"Default", "Work", "Lab"}));
    EXPECT_EQ(SelectedProfileText(), "Default");
    EXPECT_EQ(Entries(List(kIpList)), QStringList({"*.*.*.*"}));

    // This time the last entry goes, so the selection moves from position 2 to Work at 1.
    ChooseProfile("Lab");
    Click(kRemoveProfile);
    EXPECT_EQ(Names(store), std::vector<std::string>({"Default", "Work"}));
    EXPECT_EQ(SelectedProfileText(), "Work");
}

// What is kept by profile position is named before the positions change: the watcher sees the
// list as it stood, and hears of the change (and which profile went) after it; a list that
// does not change calls neither.
TEST_F(ProfilesPage, ListChangesAreAnnouncedWithTheListBeforeThem) {
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> after;
    // The names are copied out because the reference leads to the list that is about to change.
    page.beforeListChange = [&](const std::vector<Profile>& list) {
        std::vector<std::string> names;
        for (const Profile& profile : list) {
            names.push_back(profile.name);
        }
        before.push_back(names);
    };
    // Gets the name of the removed profile, or an empty string when one was added.
    page.afterListChange = [&](const std::string& removed) { after.push_back(removed); };
    Open();

    Combo(kProfileSelector).setEditText("Home"); // taken: nothing changes
    Click(kAddProfile);
    Combo(kProfileSelector).setEditText("Laptop");
    Click(kAddProfile);
    ChooseProfile("Home");
    // A question answered with No must not call either of the two functions.
    answer = QMessageBox::No;
    Click(kRemoveProfile);
    answer = QMessageBox::Yes;
    Click(kRemoveProfile);

    const std::vector<std::string> three{"Default", "Home", "Work"};
    const std::vector<std::string> four{"Default", "Home", "Work", "Laptop"};
    // Only two of the four clicks change the list. Adding Laptop is announced with the three names
    // before it, and removing Home with the four before it. The name already taken and the refused
    // question leave no trace.
    EXPECT_EQ(before, (std::vector<std::vector<std::string>>{three, four}));
    EXPECT_EQ(after, (std::vector<std::string>{"", "Home"}));
}

// A profile on disk, its files and the desktop's Trash (the real one, under a private
// XDG_DATA_HOME).
class RemovingFromDisk : public ProfilesPage {
  protected:
    // The Trash lies below XDG_DATA_HOME, so pointing the variable at a temporary directory keeps
    // test files out of the user's own Trash. The variable belongs to the whole process, which is
    // why the old value is kept for the destructor.
    RemovingFromDisk() {
        oldDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.Prefix() + "data"));
        std::filesystem::create_directories(profilesDir());
        std::filesystem::create_directories(home.Prefix() + "data");
    }
    // If the variable was not set before, it is now set to an empty string. The XDG base directory
    // rules treat the two alike.
    ~RemovingFromDisk() override { qputenv("XDG_DATA_HOME", oldDataHome); }
    std::string profilesDir() const { return home.Prefix() + "profiles/"; }
    // The freedesktop.org Trash keeps the files themselves in "files"; this folder need not exist
    // before something has been thrown away.
    std::string trashFiles() const { return home.Prefix() + "data/Trash/files/"; }
    // With an error code in place of an exception, a missing folder simply gives an empty list, as
    // for a Trash that was never used. The names are sorted because a directory has no fixed
    // order.
    std::vector<std::string> FilesIn(const std::string& folder) const {
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            files.push_back(entry.path().filename().string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    // Work, with traffic on three days, as a file the next load reads.
    void SaveWork(const std::string& file = "Work.xml") {
        // The file is written by a store of its own, so the test's store knows nothing of it until
        // it loads the directory. Writing to a scratch directory first makes it possible to give
        // the file a name other than the profile's.
        ProfileStore writer;
        Profile work = MakeProfile("Work", "192.168.1.10", {"*.*.*.*"}, {0});
        // The first three times are 90,000 seconds apart, which is 25 hours, so they fall on three
        // different days. The fourth comes 100 seconds after the third and adds to the same day,
        // so the history counts 3 days and not 4.
        for (const std::time_t second : {1700000000, 1700090000, 1700180000, 1700180100}) {
            work.AddDayTotal(1000, true, second);
        }
        writer.profiles.push_back(work);
        TempDirectory scratch;
        ASSERT_TRUE(writer.SaveProfiles(scratch.Prefix()).empty());
        // Without options copy_file refuses to overwrite, so the profiles directory must not hold
        // that file yet.
        std::filesystem::copy_file(scratch.Prefix() + "Work.xml", profilesDir() + file);
    }

    TempDirectory home;
    QByteArray oldDataHome;
};

// How Work came to be in the store and on disk, and the question its removal must ask.
struct DiskCase {
    const char* name;
    const char* file;  // Work's file in the profiles directory; nullptr: added this run
    bool savedThisRun; // saved once more before the removal
    const char* question;
};

class RemovedProfile : public RemovingFromDisk, public ::testing::WithParamInterface<DiskCase> {};

// Yes moves every file that holds the profile to the Trash: a later save, the save at the
// end and the next start do not bring it back.
TEST_P(RemovedProfile, GoesToTheTrashAndStaysRemoved) {
    const DiskCase& c = GetParam();
    if (c.file != nullptr) {
        SaveWork(c.file);
    }
    // Replaces the fixture's three profiles with what the directory holds. Default is there
    // afterwards even when no file contains it.
    store.LoadProfiles("192.168.1.10 ", profilesDir());
    Open();
    if (c.file == nullptr) {
        Combo(kProfileSelector).setEditText("Work");
        Click(kAddProfile);
    }
    // Saves the profile before the removal, so that a file written in this run has to go as well
    // as one that was read.
    if (c.savedThisRun) {
        ASSERT_TRUE(store.SaveProfiles(profilesDir()).empty());
    }
    ChooseProfile("Work");
    Click(kRemoveProfile);

    EXPECT_EQ(questions, QStringList({c.question}));
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(Names(store), std::vector<std::string>({"Default"}));
    EXPECT_EQ(Entries(Combo(kProfileSelector)), QStringList({"Default"}));
    const bool onDisk = c.file != nullptr || c.savedThisRun;
    // The file keeps its own name in the Trash, so the copy arrives there as "Work copy.xml" and
    // not under the profile's name.
    const std::string trashed = c.file != nullptr ? c.file : "Work.xml";
    EXPECT_EQ(FilesIn(trashFiles()),
              onDisk ? std::vector<std::string>({trashed}) : std::vector<std::string>());
    // This save stands for the one at the end of the program: it writes Default.xml and must not
    // write Work's file again.
    ASSERT_TRUE(store.SaveProfiles(profilesDir()).empty());
    EXPECT_EQ(FilesIn(profilesDir()), std::vector<std::string>({"Default.xml"}));
    ProfileStore next;
    // A second store plays the next start and reads only what was left on disk.
    next.LoadProfiles("192.168.1.10 ", profilesDir());
    EXPECT_EQ(Names(next), std::vector<std::string>({"Default"}));
}

// The days in the question are those written by SaveWork; a profile added in this run has none,
// saved or not. "Work copy.xml" shows that the page removes the file the profile was read from,
// not one worked out from its name. Where nothing was ever saved, the Trash stays empty.
INSTANTIATE_TEST_SUITE_P(
    Files, RemovedProfile,
    ::testing::Values(
        DiskCase{"ReadFromItsFile", "Work.xml", false,
                 "Remove the profile \"Work\"? Its history of 3 days goes to the Trash."},
        DiskCase{"ReadAndSavedAgain", "Work.xml", true,
                 "Remove the profile \"Work\"? Its history of 3 days goes to the Trash."},
        DiskCase{"ReadFromACopy", "Work copy.xml", false,
                 "Remove the profile \"Work\"? Its history of 3 days goes to the Trash."},
        DiskCase{"AddedAndSavedThisRun", nullptr, true,
                 "Remove the profile \"Work\"? It has no history yet."},
        DiskCase{"AddedNeverSaved", nullptr, false,
                 "Remove the profile \"Work\"? It has no history yet."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemovingFromDisk, NoKeepsTheProfileAndItsFile) {
    SaveWork();
    store.LoadProfiles("192.168.1.10 ", profilesDir());
    Open();
    ChooseProfile("Work");
    // Set before the click, as the question is answered while the click is still in progress.
    answer = QMessageBox::No;
    Click(kRemoveProfile);
    EXPECT_EQ(questions.size(), 1);
    EXPECT_EQ(Names(store), std::vector<std::string>({"Default", "Work"}));
    EXPECT_EQ(SelectedProfileText(), "Work");
    // Nothing has been saved since the load, so Default has no file and Work's own is still in its
    // place.
    EXPECT_EQ(FilesIn(profilesDir()), std::vector<std::string>({"Work.xml"}));
}

// Without a Trash (its folder cannot be made) the file goes to "removed/" beside the profiles
// directory; when it cannot go there either, the user is told and the profile is kept.
TEST_F(RemovingFromDisk, WithoutATrashTheFileGoesBesideOrTheProfileStays) {
    // Each round clears what the one before left behind: the profiles directory, "removed" and the
    // messages. Loading then rebuilds the store, from which the first round has removed Work.
    for (const bool removedBlocked : {false, true}) {
        SCOPED_TRACE(removedBlocked ? "removed/ blocked" : "removed/ free");
        std::filesystem::remove_all(profilesDir());
        std::filesystem::create_directories(profilesDir());
        std::filesystem::remove_all(home.Prefix() + "removed");
        // A regular file stands where the path needs a directory, so no Trash can be made below
        // it. Unlike missing permissions, this stops a test run by root as well.
        std::ofstream(home.Prefix() + "plain file") << "no folder";
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.Prefix() + "plain file/data"));
        if (removedBlocked) {
            // Here, too, a plain file takes the name, so the folder "removed" cannot be made.
            std::ofstream(home.Prefix() + "removed") << "no folder";
        }
        SaveWork();
        store.LoadProfiles("192.168.1.10 ", profilesDir());
        messages.clear();
        Open();
        ChooseProfile("Work");
        Click(kRemoveProfile);
        if (!removedBlocked) {
            EXPECT_TRUE(messages.isEmpty());
            EXPECT_EQ(Names(store), std::vector<std::string>({"Default"}));
            // The file keeps its name there as well, so it could be put back by hand.
            EXPECT_EQ(FilesIn(home.Prefix() + "removed"), std::vector<std::string>({"Work.xml"}));
            continue;
        }
        // Exactly one message, since the file and the profile either both go or both stay. The
        // profile may leave the list only after its file has been moved; otherwise the next start
        // would bring it back unannounced.
        ASSERT_EQ(messages.size(), 1);
        // Only the beginning and the end are compared; the part between them is left open.
        EXPECT_TRUE(messages.front().startsWith(
            "The file of the profile \"Work\" could not be moved to the Trash: "));
        EXPECT_TRUE(messages.front().endsWith("The profile is kept."));
        EXPECT_EQ(Names(store), std::vector<std::string>({"Default", "Work"}));
        EXPECT_EQ(SelectedProfileText(), "Work");
        EXPECT_EQ(FilesIn(profilesDir()), std::vector<std::string>({"Work.xml"}));
    }
}

// "HOME" stands at position 3 and "Home" at 1. A search without regard to letter case would remove
// the wrong one, and the selection after it would not be Work.
TEST_F(ProfilesPage, RemovingANameDifferingOnlyInCaseRemovesThatEntry) {
    store.profiles.push_back(MakeProfile("HOME", "10.0.0.5"));
    Open();
    ChooseProfile("HOME");
    Click(kRemoveProfile);
    EXPECT_EQ(Names(store), std::vector<std::string>({"Default", "Home", "Work"}));
    EXPECT_EQ(Entries(Combo(kProfileSelector)), QStringList({"Default", "Home", "Work"}));
    EXPECT_EQ(SelectedProfileText(), "Work");
}

TEST_F(ProfilesPage, RemovingTheFirstEntryLeavesNoSelection) {
    store.profiles.erase(store.profiles.begin()); // a set whose first profile is not Default
    Open();
    // With Default taken out, Home is at position 0, and it may be removed because it is the name
    // that protects Default, not the position.
    ASSERT_EQ(SelectedProfileText(), "Home");
    Click(kRemoveProfile);
    EXPECT_EQ(Names(store), std::vector<std::string>({"Work"}));
    // There is no entry before the first, so nothing is selected, although Work is still in the
    // list.
    EXPECT_EQ(Combo(kProfileSelector).currentIndex(), -1);
    // With no profile selected the buttons find nothing to act on.
    Field(kPortField).setText("1");
    Click(kAddPort);
    Click(kRemoveProfile);
    EXPECT_TRUE(messages.isEmpty());
    // Work is the only profile left; it must not take the port just because it is at the front.
    EXPECT_TRUE(store.profiles[0].portFilters.empty());
}

TEST_F(ProfilesPage, DuplicateNamesEditTheFirstOfThem) {
    store.profiles.push_back(MakeProfile("Home", "10.0.0.5"));
    Open();
    // The page finds the profile by its name, so the second entry shows and edits the first
    // "Home". Its own profile, at position 3, stays without ports.
    Choose(kProfileSelector, 3); // the second "Home" entry
    EXPECT_EQ(Entries(List(kPortList)), QStringList({"80", "443"}));
    Field(kPortField).setText("21");
    Click(kAddPort);
    EXPECT_EQ(Ports(store.profiles[1]), std::vector<int>({80, 443, 21}));
    EXPECT_TRUE(store.profiles[3].portFilters.empty());
}

// Changes are made under the profile lock: while a capture thread holds it, the page waits,
// and the capture never sees a half-made change.
TEST_F(ProfilesPage, ChangesWaitForTheProfileLock) {
    Open();
    ChooseProfile("Work");
    // Makes sure of the order: the click comes only after the other thread has the lock.
    std::promise<void> holding;
    std::vector<int> seenWhileHolding;
    std::thread capture([&] {
        // Edit runs the given function while it holds the lock, so the promise is fulfilled from
        // inside and not before the call.
        store.Edit([&](std::vector<Profile>& list) {
            holding.set_value();
            // Gives the click time to reach the lock. A change made without waiting would then
            // already be in the list when it is read on the next line.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seenWhileHolding = Ports(list[2]);
        });
    });
    holding.get_future().wait();
    Field(kPortField).setText("7");
    Click(kAddPort);
    // The click came back after the change was made; joining makes it sound to read what the other
    // thread wrote.
    capture.join();
    EXPECT_TRUE(seenWhileHolding.empty());
    EXPECT_EQ(Ports(store.profiles[2]), std::vector<int>({7}));
}

// A filter typed with a leading "!" leaves out what it fits: stored with include false (the
// text without the "!"), listed as typed, and removed again from its listed text.
struct NegatedCase {
    // One "!" text for one of the two fields, and the way the list must show it.
    const char* name;
    int field; // kIpField or kPortField
    const char* typed;
    const char* listed; // the new last entry of the field's list; nullptr: refused
};

class NegatedEntry : public ProfilesPage, public ::testing::WithParamInterface<NegatedCase> {};

TEST_P(NegatedEntry, IsStoredLeftOutListedAsTypedAndRemovable) {
    const NegatedCase& c = GetParam();
    const bool isIp = c.field == kIpField;
    const int list = isIp ? kIpList : kPortList;
    Open();
    ChooseProfile("Home"); // 10.*.*.* and ports 80, 443
    // Taken after Home is chosen; the list must look like this again after a refusal, and at the
    // end after the removal.
    const QStringList before = Entries(List(list));
    Field(c.field).setText(QString::fromUtf8(c.typed));
    Click(isIp ? kAddIp : kAddPort);

    // Stays valid through the reopening below, because only the profile's filters change and not
    // the list of profiles.
    const Profile& home = Stored("Home");
    if (c.listed == nullptr) {
        EXPECT_EQ(messages,
                  QStringList({isIp ? "Unknown or invalid IP address" : "Invalid port number"}));
        EXPECT_EQ(Entries(List(list)), before);
        // Home's own filters are one address pattern and two ports; neither list may have gained
        // anything, not even one with the wrong sign.
        EXPECT_EQ(home.ipFilters.size(), 1u);
        EXPECT_EQ(home.portFilters.size(), 2u);
        EXPECT_EQ(Field(c.field).text(), QString::fromUtf8(c.typed));
        return;
    }
    EXPECT_TRUE(messages.isEmpty());
    QStringList after = before;
    after.append(QString::fromUtf8(c.listed));
    EXPECT_EQ(Entries(List(list)), after);
    // The stored form is the listed one without its leading "!".
    const std::string bare = std::string(c.listed).substr(1);
    if (isIp) {
        ASSERT_EQ(home.ipFilters.size(), 2u);
        // The new filter comes after Home's own: "10.*.*.*" fits none of the addresses tried here,
        // so there is no reason to go in front of it.
        EXPECT_EQ(home.ipFilters[1].text, bare);
        EXPECT_FALSE(home.ipFilters[1].include);
    } else {
        ASSERT_EQ(home.portFilters.size(), 3u);
        EXPECT_EQ(std::to_string(home.portFilters[2].port), bare);
        EXPECT_FALSE(home.portFilters[2].include);
    }

    // Reopening lists it the same way; Remove takes it by its listed text.
    Open();
    ChooseProfile("Home");
    EXPECT_EQ(Entries(List(list)), after);
    // The listed text carries the "!", so Remove has to read the sign back as well in order to
    // find the filter.
    SelectEntry(list, QString::fromUtf8(c.listed));
    Click(isIp ? kRemoveIp : kRemovePort);
    EXPECT_EQ(Entries(List(list)), before);
    EXPECT_EQ(home.ipFilters.size(), 1u);
    EXPECT_EQ(home.portFilters.size(), 2u);
}

// The port is read as without the "!", so "!053x" is listed as "!53". Blanks before the "!" are
// skipped, but a blank after it is refused. A port must begin with a digit here: "!dns" is
// refused, while "abc" without the "!" counts as 0, and leaving out any port takes a written "!0".
// "!10.*.*.*" and "!80" are refused because Home already includes the same text or port.
INSTANTIATE_TEST_SUITE_P(
    Texts, NegatedEntry,
    ::testing::Values(NegatedCase{"Ipv4Pattern", kIpField, "!192.168.*.*", "!192.168.*.*"},
                      NegatedCase{"Ipv4Address", kIpField, "!8.8.8.8", "!8.8.8.8"},
                      NegatedCase{"Ipv6Prefix", kIpField, "!fe80::/10", "!fe80::/10"},
                      NegatedCase{"HostNameResolved", kIpField, "!router.test", "!192.168.1.1"},
                      NegatedCase{"BangAlone", kIpField, "!", nullptr},
                      NegatedCase{"TwoBangs", kIpField, "!!192.168.*.*", nullptr},
                      NegatedCase{"SameTextAsAnIncludedEntry", kIpField, "!10.*.*.*", nullptr},
                      NegatedCase{"BangAfterText", kIpField, "192.168.*.*!", nullptr},
                      NegatedCase{"Port", kPortField, "!53", "!53"},
                      NegatedCase{"PortReadAsAtoi", kPortField, "!053x", "!53"},
                      NegatedCase{"BlanksBeforeTheBang", kPortField, "  !53", "!53"},
                      NegatedCase{"BlankAfterTheBang", kPortField, "! 53", nullptr},
                      NegatedCase{"AnyPortNamed", kPortField, "!0", "!0"},
                      NegatedCase{"PortBangAlone", kPortField, "!", nullptr},
                      NegatedCase{"PortWithoutDigits", kPortField, "!dns", nullptr},
                      NegatedCase{"PortAboveRange", kPortField, "!65536", nullptr},
                      NegatedCase{"PortAlreadyIncluded", kPortField, "!80", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Work's entries before and after a new one is typed. `ahead` is the entry named in the tip, or
// null when the new one simply goes to the end.
struct PlacementCase {
    const char* name;
    std::vector<std::string> before; // Work's IP entries as typed
    const char* typed;
    std::vector<std::string> after;
    const char* ahead; // the entry the new one went in front of; nullptr: appended
};

class NegatedEntryPlacement : public ProfilesPage,
                              public ::testing::WithParamInterface<PlacementCase> {};

// A "!" entry goes in front of the first entry that would otherwise always decide first for
// every far end it fits, and the list shows it there, selected, with the reason as its tip.
TEST_P(NegatedEntryPlacement, GoesWhereItApplies) {
    const PlacementCase& c = GetParam();
    for (const std::string& entry : c.before) {
        // The entries are handed over just as they would be typed, a leading "!" included. This
        // happens before the page is opened, so the list shows them from the start.
        ASSERT_TRUE(store.profiles[2].AddIpFilter(entry, true)) << entry;
    }
    Open();
    ChooseProfile("Work");
    Field(kIpField).setText(QString::fromUtf8(c.typed));
    Click(kAddIp);

    EXPECT_TRUE(messages.isEmpty());
    QStringList after;
    std::vector<std::string> held;
    for (const std::string& entry : c.after) {
        after.append(QString::fromStdString(entry));
    }
    for (const IpFilter& filter : Stored("Work").ipFilters) {
        // Typed() gives the text with its sign, so one comparison covers order, text and sign.
        held.push_back(filter.Typed());
    }
    EXPECT_EQ(held, c.after);
    EXPECT_EQ(Entries(List(kIpList)), after);
    const QList<QListWidgetItem*> selected = List(kIpList).selectedItems();
    // An entry that went to the end is where the user expects it, so it is neither selected nor
    // explained.
    if (c.ahead == nullptr) {
        EXPECT_TRUE(selected.isEmpty());
        return;
    }
    ASSERT_EQ(selected.size(), 1);
    EXPECT_TRUE(selected.front()->text().startsWith('!'));
    EXPECT_EQ(selected.front()->toolTip(),
              QString("Put in front of \"%1\", which would otherwise decide first for all it fits")
                  .arg(c.ahead));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NegatedEntryPlacement,
    ::testing::Values(
        // "*.*.*.*" decides only when nothing else fits: the new entry applies at the end.
        PlacementCase{
            "AfterCatchAll", {"*.*.*.*"}, "!203.0.113.*", {"*.*.*.*", "!203.0.113.*"}, nullptr},
        PlacementCase{"AfterWiderPattern",
                      {"*.*.*.*", "203.*.*.*"},
                      "!203.0.113.*",
                      {"*.*.*.*", "!203.0.113.*", "203.*.*.*"},
                      "203.*.*.*"},
        PlacementCase{"InFrontOfTheFirstOnly",
                      {"10.*.*.*", "203.0.*.*", "203.*.*.*"},
                      "!203.0.113.*",
                      {"10.*.*.*", "!203.0.113.*", "203.0.*.*", "203.*.*.*"},
                      "203.0.*.*"},
        PlacementCase{"AfterWholePrefix",
                      {"0.0.0.0/0"},
                      "!203.0.113.*",
                      {"!203.0.113.*", "0.0.0.0/0"},
                      "0.0.0.0/0"},
        PlacementCase{"PrefixAfterWiderPrefix",
                      {"100.0.0.0/8"},
                      "!100.64.0.0/10",
                      {"!100.64.0.0/10", "100.0.0.0/8"},
                      "100.0.0.0/8"},
        PlacementCase{"PatternCoversPrefix",
                      {"100.*.*.*"},
                      "!100.64.0.0/10",
                      {"!100.64.0.0/10", "100.*.*.*"},
                      "100.*.*.*"},
        PlacementCase{
            "Ipv6AfterWholePrefix", {"::/0"}, "!2001:db8::/32", {"!2001:db8::/32", "::/0"}, "::/0"},
        PlacementCase{"HostNameAfterWiderPattern",
                      {"192.168.*.*"},
                      "!router.test",
                      {"!192.168.1.1", "192.168.*.*"},
                      "192.168.*.*"},
        // Entries that leave these far ends out already, or fit only some of them, or another
        // family: the new entry decides where they do not, at the end.
        PlacementCase{"PartlyOverlapping",
                      {"203.0.113.128/25"},
                      "!203.0.113.*",
                      {"203.0.113.128/25", "!203.0.113.*"},
                      nullptr},
        PlacementCase{"AfterWiderLeftOut",
                      {"!203.*.*.*"},
                      "!203.0.113.*",
                      {"!203.*.*.*", "!203.0.113.*"},
                      nullptr},
        PlacementCase{"OtherFamily",
                      {"0.0.0.0/0"},
                      "!2001:db8::/32",
                      {"0.0.0.0/0", "!2001:db8::/32"},
                      nullptr},
        PlacementCase{"IncludedEntryStaysLast",
                      {"!203.*.*.*"},
                      "203.0.113.*",
                      {"!203.*.*.*", "203.0.113.*"},
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// "Local networks" puts the left-out local ranges in front, skips a pattern the profile already
// lists (either way) and adds nothing the second time; "Default" keeps its filters.
TEST_F(ProfilesPage, LocalNetworksGoInFrontOnceAndLeaveTheRestAsItWas) {
    // Two of the local ranges are already in Home, both as included entries, so the button must
    // skip them and leave their sign alone.
    store.profiles[1].AddIpFilter("10.0.0.0/8", true);
    store.profiles[1].AddIpFilter("fe80::/10", true);
    Open();
    ChooseProfile("Home"); // 10.*.*.*, 10.0.0.0/8, fe80::/10
    page.OnAddLocalNetworks();

    QStringList expected;
    for (const std::string& typed : LocalNetworks::Entries()) {
        if (typed != "!10.0.0.0/8" && typed != "!fe80::/10") {
            expected.append(QString::fromStdString(typed));
        }
    }
    // The check on the count proves that both texts really are among the local networks; otherwise
    // the loop would have skipped nothing and the test would show less than it seems to.
    ASSERT_EQ(expected.size(), int(LocalNetworks::Entries().size()) - 2);
    expected << "10.*.*.*"
             << "10.0.0.0/8"
             << "fe80::/10";
    EXPECT_EQ(Entries(List(kIpList)), expected);

    // The list shows what the profile now holds.
    const Profile& home = Stored("Home");
    QStringList held;
    for (const IpFilter& filter : home.ipFilters) {
        held.append(QString::fromStdString(filter.Typed()));
    }
    EXPECT_EQ(held, expected);
    // The last entry is "fe80::/10", still an included one.
    EXPECT_TRUE(home.ipFilters.back().include);

    // All the ranges are listed by now, in one form or the other, so a second use finds nothing to
    // add.
    page.OnAddLocalNetworks();
    EXPECT_EQ(Entries(List(kIpList)), expected);
    EXPECT_EQ(int(home.ipFilters.size()), expected.size());

    ChooseProfile("Default");
    page.OnAddLocalNetworks();
    EXPECT_EQ(IpTexts(Stored("Default")), std::vector<std::string>({"*.*.*.*"}));
    EXPECT_TRUE(messages.isEmpty());
}

// "All addresses" is the address list's last entry; it binds a profile to "*", and a profile
// bound to "*" shows it selected.
TEST_F(ProfilesPage, AllAddressesBindsToTheStarAndIsSelectedForIt) {
    Open();
    ChooseProfile("Work");
    // The last position is right only because this test gives the page no networks, which would be
    // listed after this entry.
    const int all = Combo(kAddressSelector).count() - 1;
    ASSERT_EQ(Combo(kAddressSelector).itemText(all), "All addresses");
    Choose(kAddressSelector, all);
    EXPECT_EQ(Stored("Work").ip, "*");
    EXPECT_EQ(Stored("Default").ip, "192.168.1.10");

    // Opening again shows that the entry is selected from the stored "*" and not merely left over
    // from the choice above.
    Open();
    ChooseProfile("Work");
    EXPECT_EQ(Combo(kAddressSelector).currentText(), "All addresses");
    ChooseProfile("Home");
    EXPECT_EQ(Combo(kAddressSelector).currentText(), "10.0.0.5");

    // A new profile takes what the list stands for, not the text it shows.
    Choose(kAddressSelector, all);
    Combo(kProfileSelector).setEditText("Laptop");
    Click(kAddProfile);
    EXPECT_EQ(Stored("Laptop").ip, "*");
    // Home was selected when the address was chosen, so it was bound as well, before Laptop was
    // added.
    EXPECT_EQ(Stored("Home").ip, "*");

    // A profile whose address is the entry's text (from a hand-edited file) is not bound to
    // every address, and the entry is not selected for it.
    store.profiles[2].ip = "All addresses";
    // Choosing the profile again is enough to read its changed address. The text equals the one on
    // show, yet only "*" may select that entry.
    ChooseProfile("Work");
    EXPECT_EQ(Combo(kAddressSelector).currentIndex(), -1);
}

// The "Plan..." window runs modally over the page; days are those of a fixed local clock
// (16 December 2026, noon).
std::time_t PlanToday() {
    // Noon keeps well away from midnight, so the calendar day is clear.
    return TestClock::LocalNoon(2026, 12, 16);
}

class ProfilePlan : public ProfilesPage {
  protected:
    // The clock is replaced for the whole process, so the destructor must restore it, or later
    // tests would run on this day too.
    ProfilePlan() { DayClock::SetForTesting(&PlanToday); }
    ~ProfilePlan() override { DayClock::SetForTesting(nullptr); }

    // Runs "Plan..." for the selected profile and hands its window to `use` once it is open;
    // `use` ends it (OK or Cancel). The timer dies with this call, so a window that never
    // opened cannot be waited for by a later test.
    void WithPlanWindow(const std::function<void(PlanDlg&)>& use) {
        bool opened = false;
        // OnPlan returns only when the window has been closed. The timer is started before that
        // call and fires in the window's event loop, which is the one place where `use` can work
        // on the open window.
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            // The window is looked for among the page's children; exactly one shows that no
            // earlier window was left behind.
            const QList<PlanDlg*> windows = page.findChildren<PlanDlg*>();
            ASSERT_EQ(windows.size(), 1);
            PlanDlg& window = *windows.front();
            EXPECT_TRUE(window.isModal());
            opened = true;
            use(window);
            // A window still open would keep OnPlan from ever returning. It is closed here, so a
            // mistake in a test becomes a failure and not a hang.
            if (window.isVisible()) {
                ADD_FAILURE() << "the Plan window was left open";
                window.reject();
            }
        });
        timer.start(0);
        page.OnPlan();
        EXPECT_TRUE(opened);
    }
    // Uses the window's own button, so its checks run as for a user and may keep the window open.
    static void PressOk(PlanDlg& window) {
        window.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    }
    static void PressCancel(PlanDlg& window) {
        window.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    }
};

// What is set in the window and the plan it must give. Both the start day and the length are set
// and stored whichever kind of period is chosen; the first start counts only for periods of a
// number of days, so monthly plans expect an empty one.
struct PlanCase {
    const char* name;
    bool everyDays;
    int startDay;
    int lengthDays;
    QDate firstStart;
    const char* limit;
    int limitUnit; // 0 MB, 1 GB
    bool downOnly;
    int warn;
    const char* used;
    int usedUnit;
    DataPlan expected;
};

// Leaves the action at the allowance and its command at their defaults. `usedStart` is the first
// day of the period the used figure belongs to, and is empty when nothing was used.
DataPlan MakePlan(DataPlan::Period period, int start, int length, CalendarDay first,
                  std::uint64_t limit, DataPlan::Counted counted, int warn, std::uint64_t used,
                  CalendarDay usedStart) {
    DataPlan plan;
    plan.period = period;
    plan.startDay = start;
    plan.lengthDays = length;
    plan.firstStart = first;
    plan.limitBytes = limit;
    plan.counted = counted;
    plan.warnPercent = warn;
    plan.usedBefore = used;
    plan.usedPeriodStart = usedStart;
    return plan;
}

constexpr auto kMonth = DataPlan::Period::Month;
constexpr auto kDays = DataPlan::Period::Days;
constexpr auto kBoth = DataPlan::Counted::Both;
constexpr auto kDown = DataPlan::Counted::Down;

class PlanRoundTrip : public ProfilePlan, public ::testing::WithParamInterface<PlanCase> {};

// The values set in the window are the plan the profile holds after OK, byte for byte; the
// window shows that plan again at the next opening (OK there changes nothing), and no other
// profile gains a plan.
TEST_P(PlanRoundTrip, OkStoresTheValuesAndTheWindowShowsThemAgain) {
    const PlanCase& c = GetParam();
    Open();
    ChooseProfile("Home");
    WithPlanWindow([&](PlanDlg& window) {
        // The starting values for a profile without a plan: none chosen, a warning at 80 percent,
        // and both directions counted.
        EXPECT_TRUE(window.noPlan->isChecked());
        EXPECT_EQ(window.warnPercent->value(), 80);
        EXPECT_EQ(window.counted->currentIndex(), 0);
        // Switched on first, because the window disables its fields while there is no plan.
        window.hasPlan->setChecked(true);
        (c.everyDays ? window.everyDays : window.monthly)->setChecked(true);
        window.startDay->setValue(c.startDay);
        window.lengthDays->setValue(c.lengthDays);
        window.firstStart->setDate(c.firstStart);
        window.limitValue->setText(c.limit);
        window.limitUnit->setCurrentIndex(c.limitUnit);
        window.counted->setCurrentIndex(c.downOnly ? 1 : 0);
        window.warnPercent->setValue(c.warn);
        window.usedValue->setText(c.used);
        window.usedUnit->setCurrentIndex(c.usedUnit);
        PressOk(window);
        EXPECT_TRUE(window.problemText->text().isEmpty())
            << window.problemText->text().toStdString();
    });
    // An assertion, since the lines below read the plan through the optional.
    ASSERT_TRUE(Stored("Home").plan.has_value());
    EXPECT_EQ(*Stored("Home").plan, c.expected);
    EXPECT_TRUE(Stored("Home").plan->IsValid());
    EXPECT_FALSE(Stored("Default").plan.has_value());
    EXPECT_FALSE(Stored("Work").plan.has_value());

    // OK is pressed with nothing touched, so each figure has to survive the way into the fields
    // and back. A value rounded for display would change the plan here.
    WithPlanWindow([&](PlanDlg& window) {
        EXPECT_TRUE(window.hasPlan->isChecked());
        EXPECT_EQ(window.everyDays->isChecked(), c.everyDays);
        PressOk(window);
    });
    EXPECT_EQ(*Stored("Home").plan, c.expected);
    EXPECT_TRUE(messages.isEmpty());
}

// Units are decimal: "50" GB is 50,000,000,000 bytes and "0.000001" MB is one byte. With start day
// 14, the period in progress on 16 December began on the 14th. Counted back 28 days from 10
// January 2027 comes 13 December. 18446744073.709551615 GB is 2^64 - 1 bytes, which a double
// cannot hold, so the text has to be read digit by digit.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanRoundTrip,
    ::testing::Values(
        PlanCase{"MonthlyWithUsedFigure", false, 14, 30, QDate(2026, 12, 16), "50", 1, false, 80,
                 "12.3", 1,
                 MakePlan(kMonth, 14, 30, {}, 50'000'000'000u, kBoth, 80, 12'300'000'000u,
                          {2026, 12, 14})},
        // 31 November does not exist: the period in progress began on 30 November.
        PlanCase{
            "DayThirtyOneStartsOnAShortMonthsLastDay", false, 31, 30, QDate(2026, 12, 16), "1.5", 1,
            true, 90, "750", 0,
            MakePlan(kMonth, 31, 30, {}, 1'500'000'000u, kDown, 90, 750'000'000u, {2026, 11, 30})},
        // Counted backwards from a first day still to come: 13 December began the period.
        PlanCase{
            "EveryTwentyEightDaysFromALaterDay", true, 1, 28, QDate(2027, 1, 10), "500", 0, false,
            50, "0.000001", 0,
            MakePlan(kDays, 1, 28, {2027, 1, 10}, 500'000'000u, kBoth, 50, 1u, {2026, 12, 13})},
        // 2 PB, and nothing used: no period is recorded for it.
        PlanCase{"TwoPetabytes", true, 1, 30, QDate(2026, 12, 1), "2000000", 1, false, 99, "0", 1,
                 MakePlan(kDays, 1, 30, {2026, 12, 1}, 2'000'000'000'000'000u, kBoth, 99, 0, {})},
        // One byte over 1 PB, and the largest count there is: no rounding through a double.
        PlanCase{"OnePetabyteAndOneByte", false, 1, 30, QDate(2026, 12, 16), "1000000000.000001", 0,
                 false, 1, "18446744073.709551615", 1,
                 MakePlan(kMonth, 1, 30, {}, 1'000'000'000'000'001u, kBoth, 1,
                          18'446'744'073'709'551'615u, {2026, 12, 1})}),
    [](const auto& info) { return std::string(info.param.name); });

// An allowance of 0 is refused in the window itself, which stays open with the message and
// stores nothing; corrected, OK goes through. Other figures that are no byte count are refused
// the same way.
TEST_F(ProfilePlan, ZeroOrUnreadableAllowanceKeepsTheWindowOpenWithTheMessage) {
    Open();
    ChooseProfile("Work");
    WithPlanWindow([&](PlanDlg& window) {
        window.hasPlan->setChecked(true);
        // "0.000" is zero however it is written and gets the message for zero. The comma is not
        // read as a decimal point. The last figure is 2^64 bytes, one more than the largest count
        // that can be stored.
        const std::pair<const char*, const char*> refused[] = {
            {"0", PlanDlg::kZeroAllowance},
            {"0.000", PlanDlg::kZeroAllowance},
            {"", PlanDlg::kUnreadableAllowance},
            {"12,5", PlanDlg::kUnreadableAllowance},
            {"-5", PlanDlg::kUnreadableAllowance},
            {"18446744073.709551616", PlanDlg::kUnreadableAllowance},
        };
        for (const auto& [typed, message] : refused) {
            window.limitValue->setText(typed);
            window.limitUnit->setCurrentIndex(1);
            PressOk(window);
            // Looked at from inside the open window: after a refusal it must still be there, with
            // the message showing.
            EXPECT_TRUE(window.isVisible()) << typed;
            EXPECT_FALSE(window.problemText->isHidden()) << typed;
            EXPECT_EQ(window.problemText->text(), message) << typed;
            EXPECT_FALSE(Stored("Work").plan.has_value()) << typed;
        }
        // The unit is still GB from the loop, so 20 becomes 20,000,000,000 bytes. With the
        // allowance in order, the used figure is the next to be refused.
        window.limitValue->setText("20");
        window.usedValue->setText("1.2.3");
        PressOk(window);
        EXPECT_EQ(window.problemText->text(), PlanDlg::kUnreadableUsed);
        window.usedValue->setText("0");
        PressOk(window);
    });
    ASSERT_TRUE(Stored("Work").plan.has_value());
    EXPECT_EQ(Stored("Work").plan->limitBytes, 20'000'000'000u);
    EXPECT_TRUE(messages.isEmpty()) << "the message is in the window, not in a box over it";
}

// Cancel keeps the plan; "No plan" and OK removes it. What was used in an earlier period is
// not offered again (the field starts from 0); in the period in progress it is.
TEST_F(ProfilePlan, CancelKeepsNoPlanRemovesAndAnOldUsedFigureIsNotShown) {
    // The used figure belongs to the period that began on 14 November. On 16 December the one from
    // 14 December is in progress, so the figure is out of date.
    DataPlan plan =
        MakePlan(kMonth, 14, 30, {}, 50'000'000'000u, kBoth, 80, 5'000'000'000u, {2026, 11, 14});
    store.profiles[0].plan = plan; // Default: its filters are fixed, its plan is not
    Open();
    WithPlanWindow([&](PlanDlg& window) {
        EXPECT_TRUE(window.hasPlan->isChecked());
        EXPECT_EQ(window.limitValue->text(), "50");
        EXPECT_EQ(window.limitUnit->currentText(), "GB");
        EXPECT_EQ(window.usedValue->text(), "0");
        window.limitValue->setText("60");
        PressCancel(window);
    });
    // Neither the 60 that was typed nor the 0 shown for the old figure has reached the plan.
    EXPECT_EQ(Stored("Default").plan, plan);

    // Moves the same figure into the period in progress. It now counts, so the window has to show
    // its 5 GB.
    store.profiles[0].plan->usedPeriodStart = {2026, 12, 14};
    WithPlanWindow([&](PlanDlg& window) {
        EXPECT_EQ(window.usedValue->text(), "5");
        EXPECT_EQ(window.usedUnit->currentText(), "GB");
        window.noPlan->setChecked(true);
        EXPECT_FALSE(window.limitValue->isEnabled());
        PressOk(window);
    });
    EXPECT_FALSE(Stored("Default").plan.has_value());
}

// What the page sets (all addresses, entries that leave out, the local networks, a plan) is
// what the profile's file gives back.
TEST_F(ProfilePlan, EverythingThePageSetsIsSavedAndReadBack) {
    TempDirectory root;
    ASSERT_FALSE(root.Path().empty());
    const std::string directory = root.Prefix() + "profiles/";
    std::filesystem::create_directory(directory);
    Open();
    ChooseProfile("Work");
    // The last entry is "All addresses", as this test sets up no networks.
    Choose(kAddressSelector, Combo(kAddressSelector).count() - 1);
    for (const char* typed : {"!192.168.1.20", "*.*.*.*"}) {
        Field(kIpField).setText(typed);
        Click(kAddIp);
    }
    for (const char* typed : {"!53", "0"}) {
        Field(kPortField).setText(typed);
        Click(kAddPort);
    }
    // Comes after the typed entries on purpose: the local ranges have to go in front of them,
    // which the first entry read back confirms.
    page.OnAddLocalNetworks();
    WithPlanWindow([&](PlanDlg& window) {
        window.hasPlan->setChecked(true);
        window.startDay->setValue(14);
        window.limitValue->setText("50");
        window.usedValue->setText("1.5");
        PressOk(window);
    });
    ASSERT_TRUE(messages.isEmpty());
    const Profile& work = Stored("Work");
    ASSERT_TRUE(work.plan.has_value());
    EXPECT_TRUE(store.SaveProfiles(directory).empty());

    ProfileStore reloaded;
    reloaded.LoadProfiles("192.168.1.10 10.0.0.5 ", directory);
    const Profile* read = nullptr;
    for (const Profile& profile : reloaded.profiles) {
        // Goes on to the end, keeping a match once it is found. The pointer stays good because the
        // reloaded store is not changed any more.
        read = profile.name == "Work" ? &profile : read;
    }
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->ip, "*");
    // All filters in their order, addresses before ports, each with its sign. The order matters
    // because the first entry that fits decides.
    auto typed = [](const Profile& profile) {
        std::vector<std::string> texts;
        for (const IpFilter& filter : profile.ipFilters) {
            texts.push_back(filter.Typed());
        }
        for (const PortFilter& filter : profile.portFilters) {
            texts.push_back(filter.Typed());
        }
        return texts;
    };
    EXPECT_EQ(typed(*read), typed(work));
    EXPECT_EQ(read->ipFilters.front().text, "10.0.0.0/8");
    EXPECT_FALSE(read->ipFilters.front().include);
    // Compares the whole plan, including what was used and the first day of the period it was used
    // in.
    EXPECT_EQ(read->plan, work.plan);
}

// The action at the allowance: each choice is shown as the profile has it and kept as chosen;
// the command field is open only for "Run a command", which refuses an empty or multi-line
// command in the window, and a command left under another choice is not kept.
TEST_F(ProfilePlan, ActionAtTheAllowanceIsShownAndKept) {
    DataPlan plan = MakePlan(kMonth, 1, 30, {}, 2'000'000'000u, kBoth, 80, 0, {});
    plan.atAllowance = DataPlan::AtAllowance::RunCommand;
    // The quotes and the dollar sign must come through the field unchanged.
    plan.allowanceCommand = "logger \"$RATEWICK_PROFILE\"";
    store.profiles[0].plan = plan;
    Open();
    WithPlanWindow([&](PlanDlg& window) {
        // The list positions are 0 for notifying only, 1 for marking the network as metered and 2
        // for running a command.
        EXPECT_EQ(window.atAllowance->currentIndex(), 2);
        EXPECT_EQ(window.command->text().toStdString(), plan.allowanceCommand);
        EXPECT_TRUE(window.command->isEnabled());
        const std::pair<const char*, const char*> refused[] = {
            {"", "Give the command to run when the allowance is reached."},
            {"  ", "Give the command to run when the allowance is reached."},
            {"a\nb", "The command to run when the allowance is reached must be one line."},
        };
        // The window stays open through all of these, so each text replaces the refused one before
        // it.
        for (const auto& [typed, message] : refused) {
            window.command->setText(QString::fromUtf8(typed));
            PressOk(window);
            EXPECT_TRUE(window.isVisible()) << typed;
            EXPECT_FALSE(window.problemText->isHidden()) << typed;
            EXPECT_EQ(window.problemText->text().toStdString(), message) << typed;
        }
        // The field still holds the last refused text. OK goes through all the same, because the
        // command is checked only when it would be run, and it is stored as empty.
        window.atAllowance->setCurrentIndex(1);
        EXPECT_FALSE(window.command->isEnabled());
        PressOk(window);
    });
    ASSERT_TRUE(Stored("Default").plan.has_value());
    EXPECT_EQ(Stored("Default").plan->atAllowance, DataPlan::AtAllowance::MarkMetered);
    EXPECT_EQ(Stored("Default").plan->allowanceCommand, "");

    WithPlanWindow([&](PlanDlg& window) {
        EXPECT_EQ(window.atAllowance->currentIndex(), 1);
        window.atAllowance->setCurrentIndex(0);
        PressOk(window);
    });
    EXPECT_EQ(Stored("Default").plan->atAllowance, DataPlan::AtAllowance::Notify);

    // A new plan starts at "Only notify".
    store.profiles[0].plan.reset();
    WithPlanWindow([&](PlanDlg& window) {
        window.hasPlan->setChecked(true);
        EXPECT_EQ(window.atAllowance->currentIndex(), 0);
        EXPECT_FALSE(window.command->isEnabled());
        PressCancel(window);
    });
}

// Every text of the window fits its control at the dialog font.
TEST_F(ProfilePlan, EveryTextOfTheWindowFits) {
    PlanDlg window(&page);
    // The day is passed in directly, so nothing here waits for a modal window; the dialog is
    // simply shown.
    window.SetPlan("Home network", std::nullopt, CalendarDay{2026, 12, 16});
    window.hasPlan->setChecked(true);
    // The largest byte count written in GB, and so the longest figure a field has to show.
    window.limitValue->setText("18446744073.709551615");
    window.show();
    // Layout happens while events are processed; before that the controls have no final sizes to
    // measure.
    QApplication::processEvents();
    EXPECT_EQ(ClippedTexts(window), "");
    // Line edits scroll a long text without any sign, so their width is measured against the
    // longest figure separately.
    for (QLineEdit* field : {window.limitValue, window.usedValue}) {
        EXPECT_GE(field->width() - 8,
                  field->fontMetrics().horizontalAdvance(QStringLiteral("18446744073.709551615")));
    }
}

// Networks are the address list's third choice, after "All addresses": the current ones first,
// then the others, and one a profile is bound to that the program does not know by its id.
// Choosing one binds the profile to it on the interfaces it is on now; an address chosen later
// takes the binding away.
// A network NetworkManager counts metered now says so in the address list, where the profile
// bound to it shows it.
TEST_F(ProfilesPage, MeteredNetworkIsMarked) {
    // A choice is made of its id, the name shown and the interfaces it is on now. The braces leave
    // the metered mark at its default, so it is set on its own.
    NetworkBinding::Choice hotspot{"nm/hotspot", "Pixel 7", {3}};
    hotspot.metered = true;
    page.networks = {hotspot, {"nm/home", "Home", {2}}};
    // A profile bound to a network has no address of its own; its selection comes from the
    // network's id.
    Profile phone = MakeProfile("Phone", "");
    phone.network = "nm/hotspot";
    store.profiles.push_back(phone);
    Open();
    ChooseProfile("Phone");
    EXPECT_EQ(Combo(kAddressSelector).currentText(), "Network: Pixel 7 (metered)");
    // The other network has its interface but no mark, so the mark goes with the one network and
    // not with the list.
    EXPECT_TRUE(Entries(Combo(kAddressSelector)).contains("Network: Home"));
}

TEST_F(ProfilesPage, NetworkChoiceBindsTheProfileToTheNetwork) {
    // The second network has no interfaces, which is what the list shows as "not connected".
    page.networks = {{"nm/hotspot", "Phone hotspot", {3}},
                     {"gateway/wlan0/a4:5e:60:12:34:56", "Network 1", {}}};
    Profile away = MakeProfile("Away", "");
    // This id is in none of the choices above. The page still has to list it, under the bare id,
    // or the profile's binding could not be shown.
    away.network = "nm/gone";
    store.profiles.push_back(away);
    store.profiles.push_back(MakeProfile("Blank", ""));
    Open();
    // The positions are looked up here by text and used again after the second opening, where the
    // list is built from the same addresses and networks.
    const QStringList entries = Entries(Combo(kAddressSelector));
    EXPECT_EQ(entries, QStringList({"192.168.1.10", "10.0.0.5", "All addresses",
                                    "Network: Phone hotspot", "Network: Network 1 (not connected)",
                                    "Network: nm/gone (not connected)"}));
    ChooseProfile("Away");
    EXPECT_EQ(Combo(kAddressSelector).currentText(), "Network: nm/gone (not connected)");
    // An empty address is not a network's entry.
    ChooseProfile("Blank");
    // A profile bound to a network also has an empty address, so the network's id and not the
    // missing address must decide the selection.
    EXPECT_EQ(Combo(kAddressSelector).currentIndex(), -1);

    ChooseProfile("Work");
    Choose(kAddressSelector, int(entries.indexOf("Network: Phone hotspot")));
    EXPECT_EQ(Stored("Work").network, "nm/hotspot");
    // Address and network exclude each other: choosing one clears the other.
    EXPECT_EQ(Stored("Work").ip, "");
    EXPECT_EQ(Stored("Work").networkInterfaces, std::vector<std::int32_t>{3});
    EXPECT_EQ(Stored("Default").network, "");

    // A new profile takes the network too.
    Combo(kProfileSelector).setEditText("Hotspot");
    Click(kAddProfile);
    EXPECT_EQ(Stored("Hotspot").network, "nm/hotspot");
    // The interfaces are handed on with the id, so the new profile does not have to be bound again
    // to start with them.
    EXPECT_EQ(Stored("Hotspot").networkInterfaces, std::vector<std::int32_t>{3});

    Open();
    ChooseProfile("Work");
    EXPECT_EQ(Combo(kAddressSelector).currentText(), "Network: Phone hotspot");
    Choose(kAddressSelector, int(entries.indexOf("10.0.0.5")));
    EXPECT_EQ(Stored("Work").network, "");
    EXPECT_EQ(Stored("Work").ip, "10.0.0.5");
    // The interfaces belong to the network binding and must go with it, or the profile would still
    // be tied to interface 3.
    EXPECT_TRUE(Stored("Work").networkInterfaces.empty());
    Choose(kAddressSelector, int(entries.indexOf("Network: Network 1 (not connected)")));
    EXPECT_EQ(Stored("Work").network, "gateway/wlan0/a4:5e:60:12:34:56");
    // A network that is not connected can be chosen as well: its id is stored, and the interfaces
    // stay empty.
    EXPECT_TRUE(Stored("Work").networkInterfaces.empty());
    EXPECT_TRUE(messages.isEmpty());
}

} // namespace
