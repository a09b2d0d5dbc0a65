#include "ReportProfiles.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include "Profile.h"
#include "ProfileFile.h"
#include "ProfileStore.h"

namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Which files are profiles and their order follow the program's load, so that a report names
// and orders the profiles as the window does.
bool HasXmlExtension(std::string_view name) {
    return name.size() >= 4 && ::strncasecmp(name.data() + name.size() - 4, ".xml", 4) == 0;
}

bool FileNameBefore(const std::string& a, const std::string& b) {
    const int folded = ::strcasecmp(a.c_str(), b.c_str());
    return folded != 0 ? folded < 0 : a < b;
}

bool IsRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

ReportProfiles ReportProfiles::Read(const std::string& directory) {
    ReportProfiles result;
    const std::string prefix = directory.empty()         ? "./"
                               : directory.back() == '/' ? directory
                                                         : directory + "/";
    std::unique_ptr<DIR, DirectoryClose> listing(::opendir(prefix.c_str()));
    if (listing == nullptr) {
        result.problems.push_back(prefix + ": " + SystemErrorText(errno));
        return result;
    }
    std::vector<std::string> files;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                result.problems.push_back(prefix + ": " + SystemErrorText(errno));
                return result;
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !HasXmlExtension(name)) {
            continue;
        }
        if (entry->d_type != DT_REG && ((entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) ||
                                        !IsRegularFile(prefix + name))) {
            continue;
        }
        files.push_back(name);
    }
    result.listed = true;
    std::sort(files.begin(), files.end(), FileNameBefore);

    std::vector<std::string> readFrom;
    result.profiles.reserve(files.size());
    for (const std::string& file : files) {
        Profile profile;
        ProfileReadResult read;
        ReadProfileFile(profile, prefix + file, read);
        if (!read.read) {
            result.problems.push_back(prefix + file + ": " + read.problem);
            continue;
        }
        result.profiles.push_back(CopyOfProfile(profile));
        readFrom.push_back(file);
    }
    // Of several files holding one name, each but one gets a name of its own, as the window
    // shows them.
    std::vector<ProfileCopy>& profiles = result.profiles;
    std::vector<std::string> names;
    names.reserve(profiles.size());
    for (const ProfileCopy& read : profiles) {
        names.push_back(read.name);
    }
    ProfileStore::SeparateSharedNames(names, readFrom);
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        profiles[i].name = std::move(names[i]);
    }
    return result;
}
