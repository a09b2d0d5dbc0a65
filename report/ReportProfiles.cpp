#include "report/ReportProfiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

#include "storage/Profile.h"
#include "storage/ProfileFile.h"
#include "storage/ProfileStore.h"
#include "storage/XmlReader.h"

namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Threads that parse files at once, the calling one included. Parsing is nearly all of a
// report's time; more than this gains little on a desktop and costs a parser's memory each.
constexpr unsigned kMaxReaders = 4;

// What reading one file gave: its profile, or why there is none.
struct FileRead {
    std::optional<ProfileCopy> profile;
    std::string problem;
};

// A profile to read one file into. Making and dropping a Profile starts and ends the XML
// library through its reader, which only counts those calls, without a lock of its own; the
// lock here serialises them across the reading threads (the library stays initialised
// throughout, held by the caller). Each reader has a parser of its own, so parses run in
// parallel.
class LockedProfile final {
  public:
    explicit LockedProfile(std::mutex& libraryCount) : libraryCount(libraryCount) {
        const std::lock_guard lock(libraryCount);
        profile.emplace();
    }
    LockedProfile(const LockedProfile&) = delete;
    LockedProfile& operator=(const LockedProfile&) = delete;
    ~LockedProfile() {
        const std::lock_guard lock(libraryCount);
        profile.reset();
    }

    Profile& Get() { return *profile; }

  private:
    std::mutex& libraryCount;
    std::optional<Profile> profile;
};

// Reads `files` of the directory `prefix` on up to kMaxReaders threads; the results are in the
// order of `files`, whichever thread read each.
std::vector<FileRead> ReadFiles(const std::string& prefix, const std::vector<std::string>& files) {
    // Keeps the XML library initialised across the files: otherwise each profile's reader would
    // start it and tear it down again, and starting it builds tables that cost more than
    // reading a year of history.
    const XmlReader library;
    std::vector<FileRead> reads(files.size());
    std::mutex libraryCount; // guards the library's start and end counter (LockedProfile)
    std::atomic<std::size_t> next{0};
    const auto readFiles = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            FileRead& read = reads[i];
            try {
                LockedProfile profile(libraryCount);
                ProfileReadResult result;
                ReadProfileFile(profile.Get(), prefix + files[i], result);
                if (result.read) {
                    read.profile = CopyOfProfile(profile.Get());
                } else {
                    read.problem = result.problem;
                }
            } catch (const std::bad_alloc&) {
                read.problem = SystemErrorText(ENOMEM);
            }
        }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t readers = std::min<std::size_t>({cores, kMaxReaders, files.size()});
    {
        // Declared after everything the threads use, so they are joined before it goes.
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < readers; ++i) {
            try {
                helpers.emplace_back(readFiles);
            } catch (const std::system_error&) {
                break; // fewer threads read the same files
            }
        }
        readFiles();
    }
    return reads;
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
        // The files the window would load, in its order, so that a report names and orders the
        // profiles as the window does.
        const std::string name = entry->d_name;
        if (ProfileStore::IsProfileFile(::dirfd(listing.get()), name, entry->d_type)) {
            files.push_back(name);
        }
    }
    result.listed = true;
    std::sort(files.begin(), files.end(), ProfileStore::LoadsBefore);

    std::vector<std::string> readFrom;
    result.profiles.reserve(files.size());
    std::vector<FileRead> reads = ReadFiles(prefix, files);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!reads[i].profile) {
            result.problems.push_back(prefix + files[i] + ": " + reads[i].problem);
            continue;
        }
        result.profiles.push_back(std::move(*reads[i].profile));
        readFrom.push_back(files[i]);
        struct stat status {};
        if (::fstatat(::dirfd(listing.get()), files[i].c_str(), &status, 0) == 0) {
            result.lastSaved =
                std::max(result.lastSaved.value_or(status.st_mtime), status.st_mtime);
        }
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
