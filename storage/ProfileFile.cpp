#include "ProfileFile.h"

#include <cstring>
#include <string>

#include "ProfileFileInternal.h"

std::string SystemErrorText(int error) {
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

namespace ProfileFileInternal {

std::string ErrorText(int error) {
    return SystemErrorText(error);
}

} // namespace ProfileFileInternal

ProfileCopy CopyOfProfile(const Profile& profile) {
    ProfileCopy copy;
    copy.name = profile.name;
    copy.ip = profile.ip;
    copy.ipFilters = profile.ipFilters;
    copy.portFilters = profile.portFilters;
    copy.years = profile.years;
    copy.plan = profile.plan;
    return copy;
}
