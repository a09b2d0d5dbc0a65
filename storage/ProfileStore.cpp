#include "ProfileStore.h"

#include <memory>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "ProfileFile.h"

namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

bool HasXmlExtension(std::string_view name) {
    constexpr std::string_view kExtension = ".xml";
    return name.size() >= kExtension.size() &&
           name.substr(name.size() - kExtension.size()) == kExtension;
}

// "profiles/" stays as it is; "profiles" gets its separator, so that a file name can follow.
std::string AsPrefix(const std::string& directory) {
    if (directory.empty() || directory.back() == '/') {
        return directory;
    }
    return directory + "/";
}

// Regular files named "*.xml" (".xml" itself included: the file of a profile with an empty
// name), in the order the directory listing returns them. Temporary files of an interrupted
// save never end in ".xml". Symbolic links count when they lead to a regular file.
std::vector<std::string> ListProfileFiles(const std::string& prefix) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirectoryClose> directory(
        ::opendir(prefix.empty() ? "." : prefix.c_str()));
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        if (!HasXmlExtension(name)) {
            continue;
        }
        if (entry->d_type != DT_REG) {
            struct stat status {};
            const std::string path = prefix + std::string(name);
            if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
                continue;
            }
            if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                continue;
            }
        }
        names.emplace_back(name);
    }
    return names;
}

} // namespace

bool ProfileStore::LoadProfiles(const std::string& localAddresses, const std::string& directory) {
    const std::string prefix = AsPrefix(directory);
    std::lock_guard<std::mutex> guard(lock);
    profiles.clear();

    const std::vector<std::string> files = ListProfileFiles(prefix);
    // Room for every file and a made-up Default: a Profile cannot be moved without the chance of
    // an exception (its XmlReader only copies), so each regrowth would copy every profile read
    // so far, year histories included.
    profiles.reserve(files.size() + 1);
    bool haveDefault = false;
    for (const std::string& file : files) {
        // Every listed file yields exactly one profile, whatever its content gave.
        Profile fresh;
        ReadProfileFile(fresh, prefix + file);
        haveDefault = haveDefault || fresh.name == "Default";
        profiles.push_back(std::move(fresh));
    }

    if (!haveDefault) {
        Profile fallback;
        fallback.name = "Default";
        // The first address of the list (dotted quads, each followed by one blank); empty when
        // the host has none.
        fallback.ip = localAddresses.substr(0, localAddresses.find(' '));
        fallback.AddIpFilter("*.*.*.*", true);
        fallback.AddPortFilter(true, 0);
        profiles.insert(profiles.begin(), std::move(fallback));
    }
    return !files.empty();
}

void ProfileStore::SaveProfiles(const std::string& directory) const {
    const std::string prefix = AsPrefix(directory);
    std::lock_guard<std::mutex> guard(lock);
    for (const Profile& profile : profiles) {
        // A profile that cannot be written is skipped; the others are still written.
        WriteProfileFile(profile, prefix);
    }
}
