/*
 * Checks how a profile's data plan and its negated filters travel between XML and memory. Fixtures
 * are read into a Profile, compared field by field, and written back with ProfileFileText, which
 * must give the same bytes. Other tests splice a changed plan element into plan_month.xml and read
 * the text from memory, showing that a plan which does not read is dropped while the rest of the
 * profile stays. The remaining ones go the opposite way, from a plan built in memory to the
 * written text.
 */
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/ProfileFile.h"
#include "tests/storage/TempDirectory.h"

namespace {

// Binary mode keeps the "\r\n" line ends as they are, which the byte for byte comparisons depend
// on. A file that cannot be opened reads as an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// RATEWICK_FIXTURES is a macro that has to be defined as the fixture folder's path when this is
// compiled.
std::string Fixture(const std::string& name) {
    return std::string(RATEWICK_FIXTURES) + "/" + name;
}

// A date that does not parse turns into a default day without any failure, so the expected dates
// below must be real ones.
CalendarDay Day(const char* iso) {
    return CalendarDay::Parse(iso).value_or(CalendarDay{});
}

// Typed gives an entry with its sign, as in "!fe80::/10", whereas the `text` field holds the
// pattern alone; comparing the typed form checks both at once, and in list order.
std::vector<std::string> TypedIp(const Profile& profile) {
    std::vector<std::string> texts;
    for (const IpFilter& entry : profile.ipFilters) {
        texts.push_back(entry.Typed());
    }
    return texts;
}

// Keeps the sign and the list order as TypedIp does, so port 53 excluded shows as "!53".
std::vector<std::string> TypedPorts(const Profile& profile) {
    std::vector<std::string> texts;
    for (const PortFilter& entry : profile.portFilters) {
        texts.push_back(entry.Typed());
    }
    return texts;
}

// ---- Plans and negated entries in the file ----------------------------------------------

TEST(ProfileFilePlan, MonthlyPlanAndNegatedEntriesReadAndWriteBackByteForByte) {
    const std::string original = ReadBytes(Fixture("plan_month.xml"));
    Profile profile;
    ProfileReadResult result;
    ASSERT_TRUE(ReadProfileFile(profile, Fixture("plan_month.xml"), result));
    ASSERT_TRUE(result.read) << result.problem;

    EXPECT_EQ(TypedIp(profile),
              (std::vector<std::string>{"!192.168.*.*", "!fe80::/10", "*.*.*.*", "2001:db8::/32"}));
    ASSERT_EQ(profile.ipFilters.size(), 4u);
    // The "!" is taken off the pattern and kept as include == false, so code matching addresses
    // never meets it in the text.
    EXPECT_EQ(profile.ipFilters[0].text, "192.168.*.*");
    EXPECT_FALSE(profile.ipFilters[0].include);
    EXPECT_TRUE(profile.ipFilters[1].isIpv6);
    EXPECT_FALSE(profile.ipFilters[1].include);
    EXPECT_TRUE(profile.ipFilters[2].include);
    EXPECT_EQ(TypedPorts(profile), (std::vector<std::string>{"!53", "0"}));

    ASSERT_TRUE(profile.plan.has_value());
    // Built in full and compared in one go; what is not set here is expected to have its default.
    DataPlan expected;
    expected.period = DataPlan::Period::Month;
    expected.startDay = 14;
    expected.limitBytes = 50'000'000'000ULL;
    expected.counted = DataPlan::Counted::Both;
    expected.warnPercent = 80;
    expected.usedBefore = 12'300'000'000ULL;
    // The amount used before belongs to one period, here the one starting on the plan's day 14.
    expected.usedPeriodStart = Day("2026-12-14");
    EXPECT_EQ(*profile.plan, expected);

    EXPECT_EQ(ProfileFileText(profile), original);
    // A ProfileCopy has its own way into the writer and must give the same bytes as the profile it
    // was taken from.
    EXPECT_EQ(ProfileFileText(CopyOfProfile(profile)), original);
}

// The limit is 2^64 - 1, the largest an unsigned 64-bit number holds; a reader going through a
// double would round it away. In a plan of days, `start` is a date, where a monthly plan has a day
// number.
TEST(ProfileFilePlan, DaysPlanKeepsTheLargestAllowanceExactly) {
    const std::string original = ReadBytes(Fixture("plan_days.xml"));
    Profile profile;
    ASSERT_TRUE(ReadProfileFile(profile, Fixture("plan_days.xml")));
    ASSERT_TRUE(profile.plan.has_value());
    EXPECT_EQ(profile.plan->period, DataPlan::Period::Days);
    EXPECT_EQ(profile.plan->lengthDays, 30);
    EXPECT_EQ(profile.plan->firstStart, Day("2026-12-01"));
    EXPECT_EQ(profile.plan->limitBytes, 18'446'744'073'709'551'615ULL);
    EXPECT_EQ(profile.plan->counted, DataPlan::Counted::Down);
    EXPECT_EQ(profile.plan->warnPercent, 95);
    EXPECT_EQ(profile.plan->usedBefore, 0u);
    EXPECT_EQ(ProfileFileText(profile), original);
}

TEST(ProfileFilePlan, PlanBeyondOnePetabyteRoundTripsThroughTheDisk) {
    Profile original;
    original.name = "Big";
    original.ip = "10.0.0.1";
    DataPlan plan;
    plan.period = DataPlan::Period::Days;
    // The longest period the reader takes; 3661 is among the refused plans further down.
    plan.lengthDays = 3660;
    plan.firstStart = Day("2028-02-29");
    plan.limitBytes = 1'000'000'000'000'000ULL + 1; // one byte over 1 PB: no double holds it
    plan.counted = DataPlan::Counted::Down;
    // The lowest warning level that reads back, as 0 is refused.
    plan.warnPercent = 1;
    // The first whole number a double cannot represent: passing through one would give
    // 9007199254740992 and fail the comparison at the end.
    plan.usedBefore = 9'007'199'254'740'993ULL; // 2^53 + 1
    plan.usedPeriodStart = Day("2028-03-01");
    original.plan = plan;

    TempDirectory dir;
    ASSERT_TRUE(WriteProfileFile(original, dir.Prefix()));
    const std::string text = ReadBytes(dir.Prefix() + "Big.xml");
    // Pins the order of the attributes and the plain decimal digits, since a file that is read and
    // saved again has to keep its bytes.
    EXPECT_NE(text.find("\t\t<plan period=\"days\" length=\"3660\" start=\"2028-02-29\" "
                        "limit=\"1000000000000001\" count=\"down\" warn=\"1\" "
                        "used=\"9007199254740993\" usedFrom=\"2028-03-01\"/>\r\n"),
              std::string::npos)
        << text;
    Profile back;
    ASSERT_TRUE(ReadProfileFile(back, dir.Prefix() + "Big.xml"));
    ASSERT_TRUE(back.plan.has_value());
    EXPECT_EQ(*back.plan, plan);
}

// Plans and negation must leave no trace in a file that uses neither, so profiles without them
// keep their exact text.
TEST(ProfileFilePlan, NoPlanAndNoNegationWritesTheFileAsBefore) {
    // The fixtures written before plans existed come back byte for byte.
    for (const char* name : {"office.xml", "dual_stack.xml"}) {
        Profile profile;
        ASSERT_TRUE(ReadProfileFile(profile, Fixture(name))) << name;
        EXPECT_FALSE(profile.plan.has_value()) << name;
        EXPECT_EQ(ProfileFileText(profile), ReadBytes(Fixture(name))) << name;
    }
}

// Each line replaces the plan line of plan_month.xml. The plan is dropped; the profile still
// reads with its name, filters and days.
TEST(ProfileFilePlan, PlanThatDoesNotReadIsDroppedAndTheProfileStillReads) {
    // Together the lines mark out what a plan needs: a period of "month" or "days", a limit from 1
    // to 2^64 - 1 in bare digits, and a start that fits the period, either a day from 1 to 31 or a
    // real date. A plan of days also needs a length from 1 to 3660. The warning level runs from 1
    // to 99, and `used` counts only with a valid `usedFrom`. February 29th fails here because 2026
    // is no leap year.
    const char* const lines[] = {
        R"(<plan period="month" start="14" limit="0" count="both" warn="80"/>)",
        R"(<plan period="month" start="14" count="both" warn="80"/>)",
        R"(<plan period="month" start="0" limit="5" count="both" warn="80"/>)",
        R"(<plan period="month" start="32" limit="5" count="both" warn="80"/>)",
        R"(<plan period="month" start="x" limit="5"/>)",
        R"(<plan period="month" limit="5"/>)",
        R"(<plan period="week" start="1" limit="5"/>)",
        R"(<plan start="1" limit="5"/>)",
        R"(<plan period="month" start="14" limit="-5"/>)",
        R"(<plan period="month" start="14" limit=" 5"/>)",
        R"(<plan period="month" start="14" limit="5e9"/>)",
        R"(<plan period="month" start="14" limit="18446744073709551616"/>)",
        R"(<plan period="month" start="14" limit="5" count="up"/>)",
        R"(<plan period="month" start="14" limit="5" warn="0"/>)",
        R"(<plan period="month" start="14" limit="5" warn="100"/>)",
        R"(<plan period="month" start="14" limit="5" warn="99999999999"/>)",
        R"(<plan period="month" start="14" limit="5" used="7"/>)",
        R"(<plan period="month" start="14" limit="5" used="7" usedFrom="2026-02-30"/>)",
        R"(<plan period="month" start="14" limit="5" used="x" usedFrom="2026-02-03"/>)",
        R"(<plan period="days" start="2026-12-01" limit="5"/>)",
        R"(<plan period="days" length="0" start="2026-12-01" limit="5"/>)",
        R"(<plan period="days" length="3661" start="2026-12-01" limit="5"/>)",
        R"(<plan period="days" length="30" start="2026-02-29" limit="5"/>)",
        R"(<plan period="days" length="30" start="14" limit="5"/>)",
    };
    const std::string fixture = ReadBytes(Fixture("plan_month.xml"));
    const std::size_t from = fixture.find("<plan");
    // Searching from the plan's own start finds its own end, and the 2 steps over "/>" so that the
    // whole element is replaced.
    const std::size_t to = fixture.find("/>", from) + 2;
    ASSERT_NE(from, std::string::npos);
    for (const char* line : lines) {
        const std::string text = fixture.substr(0, from) + line + fixture.substr(to);
        Profile profile;
        ProfileReadResult result;
        ASSERT_TRUE(ReadProfileData(profile, text, "plan.xml", result)) << line;
        // A refused plan is not a load problem: the file still counts as read.
        EXPECT_TRUE(result.read) << line;
        EXPECT_FALSE(profile.plan.has_value()) << line;
        // The name, the four filters and the one year all come from the fixture around the plan,
        // showing that nothing else went with it.
        EXPECT_EQ(profile.name, "Home") << line;
        EXPECT_EQ(profile.ipFilters.size(), 4u) << line;
        EXPECT_EQ(profile.years.size(), 1u) << line;
    }
    // Only what a plan must have: count and warn take their defaults.
    const std::string minimal = fixture.substr(0, from) +
                                R"(<plan period="month" start="31" limit="7"/>)" +
                                fixture.substr(to);
    Profile profile;
    ASSERT_TRUE(ReadProfileData(profile, minimal, "plan.xml"));
    ASSERT_TRUE(profile.plan.has_value());
    // Day 31 is accepted as a start although some months are shorter.
    EXPECT_EQ(profile.plan->startDay, 31);
    EXPECT_EQ(profile.plan->counted, DataPlan::Counted::Both);
    EXPECT_EQ(profile.plan->warnPercent, 80);
}

// What a plan does at its allowance: written only when it is more than the notification, read
// back exactly whatever the command holds, and never the cause of losing the plan.
TEST(ProfileFilePlan, TheAllowanceActionRoundTripsAndNeverCostsThePlan) {
    const std::string fixture = ReadBytes(Fixture("plan_month.xml"));
    const std::size_t from = fixture.find("<plan");
    // Unlike in the test above, this stops before "/>", so the attributes of each case land inside
    // the tag, after the existing ones.
    const std::size_t to = fixture.find("/>", from);
    ASSERT_NE(from, std::string::npos);
    const std::string planLine = fixture.substr(from, to - from);
    // `attributes` begins with a blank because it is appended straight to the plan's last
    // attribute; `command` is the expected value with the XML escapes resolved, so "&amp;&amp;"
    // becomes "&&".
    struct Case {
        const char* attributes;
        DataPlan::AtAllowance action;
        const char* command;
    } const cases[] = {
        {R"( atAllowance="metered")", DataPlan::AtAllowance::MarkMetered, ""},
        {R"( atAllowance="command" command="notify-send &quot;$RATEWICK_PROFILE&quot; &amp;&amp; x &lt;y&gt;")",
         DataPlan::AtAllowance::RunCommand, R"(notify-send "$RATEWICK_PROFILE" && x <y>)"},
        // Unknown to this build, or a command that would not run: the plan only notifies.
        {R"( atAllowance="hibernate")", DataPlan::AtAllowance::Notify, ""},
        {R"( atAllowance="command")", DataPlan::AtAllowance::Notify, ""},
        {R"( atAllowance="command" command="  ")", DataPlan::AtAllowance::Notify, ""},
        {R"( atAllowance="command" command="a&#10;b")", DataPlan::AtAllowance::Notify, ""},
        {R"( command="ls")", DataPlan::AtAllowance::Notify, ""},
    };
    for (const Case& c : cases) {
        const std::string text =
            fixture.substr(0, from) + planLine + c.attributes + fixture.substr(to);
        Profile profile;
        ASSERT_TRUE(ReadProfileData(profile, text, "plan.xml")) << c.attributes;
        ASSERT_TRUE(profile.plan.has_value()) << c.attributes;
        // An action that cannot be used falls back to Notify and its command is emptied, so a lone
        // command="ls" leaves nothing behind in memory.
        EXPECT_EQ(profile.plan->atAllowance, c.action) << c.attributes;
        EXPECT_EQ(profile.plan->allowanceCommand, c.command) << c.attributes;
        // The file written is the file read, with what this build keeps of the action.
        const bool kept = c.action != DataPlan::AtAllowance::Notify;
        // A kept action must be written with the same escapes and in the same place, giving the
        // input again. For the others the attributes vanish: after atAllowance="hibernate" the
        // written file equals the untouched fixture.
        EXPECT_EQ(ProfileFileText(profile),
                  kept ? text : fixture.substr(0, from) + planLine + fixture.substr(to))
            << c.attributes;
    }
}

TEST(ProfileFilePlan, InvalidPlanInMemoryIsNotWritten) {
    Profile profile;
    profile.name = "Office";
    DataPlan plan;
    // The same limit the reader refuses; the writer leaves the element out, so it does not produce
    // a plan that would be dropped on the next load.
    plan.limitBytes = 0;
    profile.plan = plan;
    EXPECT_EQ(ProfileFileText(profile).find("<plan"), std::string::npos);
}

// Entries as the file holds them: negation kept, pattern shared by both signs only once.
TEST(ProfileFilePlan, NegatedEntriesThatDoNotReadAreDropped) {
    const std::string head = "<?xml version=\"1.0\"?>\r\n<Profiles><Profile><name>N</name>";
    const std::string tail = "</Profile></Profiles>";
    // Repeats are judged without the sign and the first one wins, so "10.*.*.*" after "!10.*.*.*"
    // adds nothing and the exclusion stays. A port may have blanks before it or letters after its
    // digits, but it needs at least one digit after "!" and must not pass 65535, while 0 is
    // allowed.
    const std::string text = head +
                             "<ipFilter>!10.*.*.*</ipFilter>"
                             "<ipFilter>10.*.*.*</ipFilter>"   // the same pattern again
                             "<ipFilter>!!10.*.*.*</ipFilter>" // one "!" only
                             "<ipFilter>! 10.*.*.*</ipFilter>" // nothing between
                             "<ipFilter>!</ipFilter>"
                             "<ipFilter>!fc00::/7</ipFilter>"
                             "<portFilter>!53</portFilter>"
                             "<portFilter>53</portFilter>" // the same port again
                             "<portFilter>!</portFilter>"
                             "<portFilter>!x</portFilter>"
                             "<portFilter>!65536</portFilter>"
                             "<portFilter>!0</portFilter>"
                             "<portFilter>443x</portFilter>" // read as atoi reads
                             "<portFilter> !8080</portFilter>" +
                             tail;
    Profile profile;
    ASSERT_TRUE(ReadProfileData(profile, text, "n.xml"));
    // The survivors keep the order of the file: two of the six address entries and four of the
    // eight port entries.
    EXPECT_EQ(TypedIp(profile), (std::vector<std::string>{"!10.*.*.*", "!fc00::/7"}));
    EXPECT_EQ(TypedPorts(profile), (std::vector<std::string>{"!53", "!0", "443", "!8080"}));
}

} // namespace
