#include "storage/ProfileStore.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/ProfileCopy.h"
#include "storage/ProfileFile.h"

namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

// "*.xml" in any letter case, as the pattern matched where profile files first lived.
bool HasXmlExtension(std::string_view name) {
    constexpr std::string_view kExtension = ".xml";
    return name.size() >= kExtension.size() &&
           EqualIgnoringCase(name.substr(name.size() - kExtension.size()), kExtension);
}

// Names of the temporary files that a save writes before it renames them into place.
bool IsSaveTemporary(std::string_view name) {
    constexpr std::string_view kStart = ".ratewick-save-";
    constexpr std::string_view kEnd = ".tmp";
    return name.size() > kStart.size() + kEnd.size() && name.substr(0, kStart.size()) == kStart &&
           name.substr(name.size() - kEnd.size()) == kEnd;
}

// "profiles/" stays as it is; "profiles" gets its separator, so that a file name can follow.
std::string AsPrefix(const std::string& directory) {
    if (directory.empty() || directory.back() == '/') {
        return directory;
    }
    return directory + "/";
}

bool IsRegularFile(int directoryFd, const std::string& name, bool followLinks) {
    struct stat status {};
    const int result =
        ::fstatat(directoryFd, name.c_str(), &status, followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    return result == 0 && S_ISREG(status.st_mode);
}

} // namespace

bool ProfileStore::IsProfileFile(int directoryFd, const std::string& name, unsigned char type) {
    if (!HasXmlExtension(name)) {
        return false;
    }
    return type == DT_REG ||
           ((type == DT_UNKNOWN || type == DT_LNK) && IsRegularFile(directoryFd, name, true));
}

bool ProfileStore::LoadsBefore(const std::string& a, const std::string& b) {
    const int folded = ::strcasecmp(a.c_str(), b.c_str());
    return folded != 0 ? folded < 0 : a < b;
}

bool ProfileStore::LoadProfiles(const std::string& localAddresses, const std::string& directory) {
    const std::string prefix = AsPrefix(directory);
    std::lock_guard<std::mutex> guard(lock);
    profiles.clear();
    loadProblems.clear();
    listedFiles.clear();
    unreadFiles.clear();
    fileNames.clear();
    sources.clear();
    savedFiles.clear();
    directoryListed = true;
    directoryPrefix = prefix;
    listedDirectory.Reset(
        ::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int openError = errno;

    // Regular files named "*.xml" (".xml" itself included: the file of a profile with an empty
    // name); symbolic links count when they lead to a regular file. Temporary files of an
    // interrupted save never end in ".xml"; they are removed here.
    std::vector<std::string> files;
    // The listing reads through a descriptor of its own (closedir closes it), of the directory
    // opened above.
    std::unique_ptr<DIR, DirectoryClose> listing;
    errno = openError;
    if (listedDirectory.Valid()) {
        const int listed = ::fcntl(listedDirectory.Get(), F_DUPFD_CLOEXEC, 0);
        listing.reset(listed >= 0 ? ::fdopendir(listed) : nullptr);
        if (listing == nullptr && listed >= 0) {
            const int failed = errno;
            ::close(listed);
            errno = failed;
        }
    }
    if (listing == nullptr && errno != ENOENT) {
        directoryListed = false;
        loadProblems.push_back(
            ProfileLoadProblem{prefix.empty() ? "./" : prefix, true, SystemErrorText(errno)});
    }
    while (listing != nullptr) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                // A listing that broke off may have missed files: none may be written over.
                directoryListed = false;
                loadProblems.push_back(ProfileLoadProblem{prefix, true, SystemErrorText(errno)});
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        listedFiles.insert(name);
        if (IsSaveTemporary(name)) {
            if (IsRegularFile(listedDirectory.Get(), name, false)) {
                ::unlinkat(listedDirectory.Get(), name.c_str(), 0);
            }
            continue;
        }
        if (IsProfileFile(listedDirectory.Get(), name, entry->d_type)) {
            files.push_back(name);
        }
    }
    std::sort(files.begin(), files.end(), LoadsBefore);

    // Room for every file and a made-up Default: a Profile cannot be moved without the chance of
    // an exception (its XmlReader only copies), so each regrowth would copy every profile read
    // so far, year histories included.
    profiles.reserve(files.size() + 1);
    std::vector<std::string> readFrom; // the file of each profile read, in `profiles` order
    std::vector<ProfileReadResult> readResults; // and what reading it told of the file
    bool haveDefault = false;
    for (const std::string& file : files) {
        Profile fresh;
        ProfileReadResult result;
        ReadProfileFileAt(fresh, listedDirectory.Get(), file, prefix + file, result);
        if (!result.read) {
            // Left exactly as it is; the user is told and may repair it.
            unreadFiles.insert(file);
            loadProblems.push_back(ProfileLoadProblem{prefix + file, false, result.problem});
            continue;
        }
        readFrom.push_back(file);
        readResults.push_back(result);
        profiles.push_back(std::move(fresh));
    }
    std::vector<std::string> names;
    names.reserve(profiles.size());
    for (const Profile& loaded : profiles) {
        names.push_back(loaded.name);
    }
    SeparateSharedNames(names, readFrom);
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        profiles[i].name = std::move(names[i]);
    }
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const std::string& file = readFrom[i];
        const ProfileReadResult& read = readResults[i];
        fileNames.push_back(ReadFile{file, profiles[i].name, read.file});
        sources.push_back(Source{file, profiles[i].name, read.file, read.size, read.modified});
        haveDefault = haveDefault || profiles[i].name == "Default";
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

const FileIdentity* ProfileStore::ReadAs(const std::string& file, const std::string& name) const {
    const auto found = std::find_if(fileNames.begin(), fileNames.end(), [&](const ReadFile& entry) {
        return entry.file == file && entry.name == name;
    });
    return found != fileNames.end() ? &found->identity : nullptr;
}

void ProfileStore::SeparateSharedNames(std::vector<std::string>& names,
                                       const std::vector<std::string>& readFrom) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (names[j] != names[i]) {
                continue;
            }
            const std::string held = names[i];
            const std::size_t other = readFrom[j] == ProfileFileName(held) ? i : j;
            for (unsigned n = 2;; ++n) {
                std::string candidate = held + " (" + std::to_string(n) + ")";
                if (std::find(names.begin(), names.end(), candidate) == names.end()) {
                    names[other] = std::move(candidate);
                    break;
                }
            }
        }
    }
}

std::string ProfileStore::SaveFileName(const std::string& name) const {
    const std::string own = ProfileFileName(name);
    if (unreadFiles.count(own) == 0) {
        if (listedFiles.count(own) == 0) {
            // "Home.XML" holding "Home" stays the file of "Home": a second file "Home.xml"
            // beside it would load as a second profile.
            const std::size_t stem = own.size() - 4;
            for (const ReadFile& read : fileNames) {
                const std::string& file = read.file;
                if (read.name == name && file.size() == own.size() &&
                    file.compare(0, stem, own, 0, stem) == 0 &&
                    EqualIgnoringCase(std::string_view(file).substr(stem),
                                      std::string_view(own).substr(stem))) {
                    return file;
                }
            }
        }
        return own;
    }
    // The profile's own file could not be read: a stand-in that is new, or was read holding
    // this same name (the stand-in of an earlier run). The listing is finite, so one is found.
    for (unsigned index = 1;; ++index) {
        const std::string standIn = StandInFileName(name, index);
        if (unreadFiles.count(standIn) != 0) {
            continue;
        }
        if (listedFiles.count(standIn) == 0 || ReadAs(standIn, name) != nullptr) {
            return standIn;
        }
    }
}

std::vector<ProfileSaveFailure> ProfileStore::SaveProfiles(const std::string& directory) {
    std::vector<ProfileSaveFailure> failures;
    if (!directoryListed) {
        // What is in it is unknown, so anything written could replace a profile's history.
        // The load reported it.
        return failures;
    }
    const std::string prefix = AsPrefix(directory);
    std::vector<ProfileCopy> copies;
    try {
        // Only the copy is made under the lock: a packet waits for memory copies, never for
        // formatting or a disk.
        std::lock_guard<std::mutex> guard(lock);
        copies.reserve(profiles.size());
        for (const Profile& profile : profiles) {
            copies.push_back(CopyOfProfile(profile));
        }
    } catch (const std::bad_alloc&) {
        failures.push_back(ProfileSaveFailure{prefix, SystemErrorText(ENOMEM), ENOMEM});
        return failures;
    }
    // Saves go into the directory the load opened when they go where it listed; another
    // directory is opened for this save alone (and named by its path when it cannot be).
    FileDescriptor other{-1};
    int at = listedDirectory.Get();
    if (prefix != directoryPrefix || !listedDirectory.Valid()) {
        other.Reset(
            ::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        at = other.Valid() ? other.Get() : AT_FDCWD;
    }
    // A file's name as seen from `at`.
    const auto named = [&](const std::string& file) {
        return at == AT_FDCWD ? prefix + file : file;
    };
    for (const ProfileCopy& copy : copies) {
        // A profile that cannot be written is skipped; the others are still written.
        std::string file;
        std::string reason;
        try {
            file = SaveFileName(copy.name);
        } catch (const std::bad_alloc&) {
            failures.push_back(ProfileSaveFailure{prefix, SystemErrorText(ENOMEM), ENOMEM});
            continue;
        }
        int error = 0;
        // A link is written through only to the very file this profile was read from (or the
        // one an earlier save of this run put in its place).
        FileIdentity* readFile = ReadAs(file, copy.name);
        FileIdentity written;
        if (!WriteProfileFileAt(copy, at, prefix, file, reason, error, readFile, &written)) {
            failures.push_back(ProfileSaveFailure{prefix + file, reason, error});
            continue;
        }
        // The next save's link is checked against the file now there. Only for the directory
        // the load listed: the files read are its files.
        if (readFile != nullptr && listedDirectory.Valid() && at == listedDirectory.Get()) {
            *readFile = written;
        }
        if (prefix == directoryPrefix &&
            std::none_of(savedFiles.begin(), savedFiles.end(), [&](const ReadFile& saved) {
                return saved.file == file && saved.name == copy.name;
            })) {
            savedFiles.push_back(ReadFile{file, copy.name, written});
        }
        // Safely written under its own file: the file it was read from, if another and still as
        // it was read, goes, so that the next start does not load the profile twice.
        for (Source& source : sources) {
            if (source.name != copy.name || source.file == file) {
                continue;
            }
            struct stat status {};
            const std::string old = named(source.file);
            if (::fstatat(at, old.c_str(), &status, 0) == 0 &&
                status.st_dev == source.identity.device && status.st_ino == source.identity.inode &&
                status.st_size == source.size && status.st_mtim.tv_sec == source.modified.tv_sec &&
                status.st_mtim.tv_nsec == source.modified.tv_nsec) {
                ::unlinkat(at, old.c_str(), 0);
            }
            source.file = file;
        }
    }
    return failures;
}

std::size_t ProfileStore::DaysWithTraffic(const Profile& profile) {
    std::size_t days = 0;
    for (const YearHistory& year : profile.years) {
        for (const auto& month : year.cells) {
            for (const YearHistory::Cell& cell : month) {
                days += (cell.down > 0.0 || cell.up > 0.0) ? 1 : 0;
            }
        }
    }
    return days;
}

namespace {

// Moves `path` into the folder "removed/" beside the profiles directory `prefix`, under its own
// name or, when that is taken, "name (2).xml" and so on: nothing there is written over.
bool MoveToRemovedFolder(const std::string& prefix, const std::string& file, std::string& error) {
    std::string parent = prefix;
    while (!parent.empty() && parent.back() == '/') {
        parent.pop_back();
    }
    const std::size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string() : parent.substr(0, slash + 1);
    const std::string folder = parent + "removed/";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = SystemErrorText(errno);
        return false;
    }
    const std::string from = prefix + file;
    const std::size_t dot = file.size() >= 4 ? file.size() - 4 : file.size();
    for (unsigned n = 1; n < 1000; ++n) {
        const std::string name =
            n == 1 ? file : file.substr(0, dot) + " (" + std::to_string(n) + ")" + file.substr(dot);
        const std::string to = folder + name;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            error = SystemErrorText(errno);
            return false;
        }
    }
    error = SystemErrorText(EEXIST);
    return false;
}

} // namespace

bool ProfileStore::RemoveProfile(const std::string& name, const FileMover& toTrash,
                                 std::string& error, const ListWatcher& beforeRemoval) {
    // The files that would load this profile again: read from, or written by a save, and
    // still there (a source file replaced by the profile's own file was removed then).
    std::vector<std::string> files;
    const auto consider = [&](const std::string& file) {
        struct stat status {};
        if (std::find(files.begin(), files.end(), file) == files.end() &&
            ::lstat((directoryPrefix + file).c_str(), &status) == 0) {
            files.push_back(file);
        }
    };
    for (const ReadFile& read : fileNames) {
        if (read.name == name) {
            consider(read.file);
        }
    }
    for (const Source& source : sources) {
        if (source.name == name) {
            consider(source.file);
        }
    }
    for (const ReadFile& saved : savedFiles) {
        if (saved.name == name) {
            consider(saved.file);
        }
    }
    for (const std::string& file : files) {
        const std::string path = directoryPrefix + file;
        if (toTrash && toTrash(path)) {
            continue;
        }
        std::string reason;
        if (!MoveToRemovedFolder(directoryPrefix, file, reason)) {
            error = path + ": " + reason;
            return false;
        }
    }
    const auto named = [&](const auto& entry) { return entry.name == name; };
    fileNames.erase(std::remove_if(fileNames.begin(), fileNames.end(), named), fileNames.end());
    sources.erase(std::remove_if(sources.begin(), sources.end(), named), sources.end());
    savedFiles.erase(std::remove_if(savedFiles.begin(), savedFiles.end(), named), savedFiles.end());
    std::lock_guard<std::mutex> guard(lock);
    const auto found = std::find_if(profiles.begin(), profiles.end(), named);
    if (found != profiles.end()) {
        if (beforeRemoval) {
            beforeRemoval(std::as_const(profiles));
        }
        profiles.erase(found);
    }
    return true;
}

std::vector<Profile> ProfileStore::Snapshot() const {
    std::lock_guard<std::mutex> guard(lock);
    return profiles;
}
