// Feeds arbitrary bytes to the profile file reader, then writes and re-reads what it gave.
// Crashes, sanitizer reports, hangs and runaway memory are the findings; the checks below are
// the profile's own invariants, which no file may break, and the round trip: whatever was read
// is written and read back with the same name, address, filters, plan and day cells.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/ProfileFile.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckInvariants(const Profile& profile) {
    for (std::size_t i = 0; i < profile.ipFilters.size(); ++i) {
        // The pattern alone: a leading "!" lives in `include`.
        Check(Profile::IsIpFilterText(profile.ipFilters[i].text));
        Check(profile.ipFilters[i].text.rfind('!', 0) != 0);
        for (std::size_t j = 0; j < i; ++j) {
            Check(profile.ipFilters[i].text != profile.ipFilters[j].text);
        }
    }
    for (std::size_t i = 0; i < profile.portFilters.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            Check(profile.portFilters[i].port != profile.portFilters[j].port);
        }
    }
    for (std::size_t i = 0; i < profile.years.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            Check(profile.years[i].year != profile.years[j].year);
        }
    }
    // A plan that is read is a valid one; an invalid one is dropped.
    Check(!profile.plan || profile.plan->IsValid());
    // Whatever a file gives can be saved: no text XML cannot carry is ever read.
    Check(Profile::IsSaveableText(profile.name));
    Check(Profile::IsSaveableText(profile.ip));
    // A network binding that is read is one this build can follow.
    Check(profile.network.empty() || Profile::IsNetworkId(profile.network));
}

// Same filter entries, in the same order, with the same texts and flags.
bool SameFilters(const Profile& a, const Profile& b) {
    return std::equal(a.ipFilters.begin(), a.ipFilters.end(), b.ipFilters.begin(),
                      b.ipFilters.end(),
                      [](const IpFilter& x, const IpFilter& y) {
                          return x.text == y.text && x.include == y.include && x.octets == y.octets;
                      }) &&
           std::equal(a.portFilters.begin(), a.portFilters.end(), b.portFilters.begin(),
                      b.portFilters.end(), [](const PortFilter& x, const PortFilter& y) {
                          return x.port == y.port && x.include == y.include;
                      });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Keeps the XML library initialised between inputs, as the main window's reader does.
    static XmlReader library;

    Profile profile;
    ProfileReadResult first;
    ReadProfileData(profile, std::string_view(reinterpret_cast<const char*>(data), size), "",
                    first);
    CheckInvariants(profile);
    Check(profile.reader.Parser() == nullptr);
    Check(first.read == first.problem.empty());

    // Whatever was read is written and read again: the same name, address and filters byte for
    // byte, and the same file text, which holds every day cell with its count.
    const std::string text = ProfileFileText(profile);
    Profile again;
    ProfileReadResult second;
    Check(ReadProfileData(again, text, "", second));
    Check(second.read);
    CheckInvariants(again);
    Check(again.name == profile.name);
    Check(again.ip == profile.ip);
    Check(again.network == profile.network);
    Check(SameFilters(again, profile));
    Check(again.plan == profile.plan);
    Check(ProfileFileText(again) == text);
    // A written count reads back to one value for good: a second round changes nothing.
    Profile third;
    Check(ReadProfileData(third, ProfileFileText(again)));
    for (std::size_t y = 0; y < again.years.size() && y < third.years.size(); ++y) {
        for (int m = 0; m < YearHistory::kMonths; ++m) {
            for (int d = 0; d < YearHistory::kDays; ++d) {
                const YearHistory::Cell& a = again.years[y].cells[m][d];
                const YearHistory::Cell& b = third.years[y].cells[m][d];
                Check(a.down == b.down && a.up == b.up);
            }
        }
    }
    Check(again.years.size() == third.years.size());
    return 0;
}
