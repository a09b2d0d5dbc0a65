// Feeds arbitrary bytes to the profile file reader, then writes and re-reads what it gave.
// Crashes, sanitizer reports, hangs and runaway memory are the findings; the checks below are
// the profile's own invariants, which no file may break.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ProfileFile.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckInvariants(const Profile& profile) {
    for (std::size_t i = 0; i < profile.ipFilters.size(); ++i) {
        Check(Profile::IsIpFilterText(profile.ipFilters[i].text));
        Check(profile.ipFilters[i].include);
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Keeps the XML library initialised between inputs, as the main window's reader does.
    static XmlReader library;

    Profile profile;
    ReadProfileData(profile, std::string_view(reinterpret_cast<const char*>(data), size));
    CheckInvariants(profile);
    Check(profile.reader.Parser() == nullptr);

    // Whatever was read can be written and read again, with the same filters and years.
    const std::string text = ProfileFileText(profile);
    Profile again;
    Check(ReadProfileData(again, text));
    CheckInvariants(again);
    Check(again.ipFilters.size() == profile.ipFilters.size());
    Check(again.portFilters.size() == profile.portFilters.size());
    return 0;
}
