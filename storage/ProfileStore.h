#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "storage/FileDescriptor.h"
#include "storage/FileIdentity.h"
#include "storage/Profile.h"
#include "storage/ProfileLoadProblem.h"
#include "storage/ProfileSaveFailure.h"

// All profiles of a run, in load order, and their files under the profiles directory.
//
// A file the load could not read whole is never written over: no profile is made of it and no
// profile's file takes its name (a profile whose own file it would be is saved under a
// stand-in name instead). A directory that cannot be listed is not written to at all.
//
// One file per profile, one profile per file: a profile read from a file that is not the one
// its name gives (a copy made by hand, "Home (copy).xml" holding "Home") is saved under its own
// name, and the file it came from is then removed, if it is still as it was read; of two files
// that hold the same name, the later loads with a name of its own ("Home (2)"), so no history
// is written over another.
class ProfileStore final {
  public:
    // Every profile, in load order. Guarded by the profile lock whenever another thread may
    // account (once capture has started): then read it through Read or Snapshot and change it
    // through Edit. Touched directly only while no other thread runs (set-up, tests).
    std::vector<Profile> profiles;

    // Runs `read(const std::vector<Profile>&)` under the profile lock and returns what it
    // returns. Keep it short: every captured datagram waits for it.
    template <class Reader> decltype(auto) Read(Reader&& read) const {
        std::lock_guard<std::mutex> guard(lock);
        return read(std::as_const(profiles));
    }
    // Runs `edit(std::vector<Profile>&)` under the profile lock and returns what it returns;
    // the change is whole before the next datagram is accounted.
    template <class Editor> decltype(auto) Edit(Editor&& edit) {
        std::lock_guard<std::mutex> guard(lock);
        return edit(profiles);
    }
    // A copy of every profile, taken under the lock: what a window shows without holding it.
    std::vector<Profile> Snapshot() const;

    // Fills the store from `directory` (one profile per "*.xml" file, any letter case of the
    // extension, in the order of the file names compared without letter case) and puts a
    // "Default" profile first when none was loaded, bound to the first address of
    // `localAddresses` (dotted quads, each followed by one blank; may be empty). Removes the
    // temporary files of saves that were interrupted (the caller holds the directory for this
    // process alone). Takes the lock. True when at least one profile file was listed.
    bool LoadProfiles(const std::string& localAddresses,
                      const std::string& directory = "profiles/");
    // Files (or the directory) that the last load could not read, in load order.
    const std::vector<ProfileLoadProblem>& LoadProblems() const { return loadProblems; }

    // Writes every profile to its file in `directory`, in store order. The profiles are copied
    // under the lock and written without it, so that counting never waits for a disk. A file
    // that cannot be written is skipped and reported; the others are still written.
    std::vector<ProfileSaveFailure> SaveProfiles(const std::string& directory = "profiles/");

    // Moves one file out of the profiles directory to where the user can get it back (the
    // desktop's Trash); false when it could not.
    using FileMover = std::function<bool(const std::string& path)>;
    // Takes the first profile named `name` out of the store for good: every file in the
    // profiles directory that holds it (the one it was read from, the one a save of this run
    // wrote) goes first, to `toTrash`, or where that fails to the folder "removed/" beside the
    // profiles directory, so that the next start does not load it again and its history can be
    // got back. When a file can stay neither way, the profile stays in the store and `error`
    // says why. No later save writes the profile, as the store no longer holds it. Takes the
    // lock; UI thread, like loads and saves. `beforeRemoval`, when given, runs under the lock
    // with the list as it stands just before the profile leaves it (whatever is kept by
    // position must be named then, as the positions after it shift).
    using ListWatcher = std::function<void(const std::vector<Profile>& list)>;
    bool RemoveProfile(const std::string& name, const FileMover& toTrash, std::string& error,
                       const ListWatcher& beforeRemoval = {});
    // The days of `profile`'s history with any traffic; the caller holds the lock.
    static std::size_t DaysWithTraffic(const Profile& profile);

    // The file name (no directory) that a profile named `name` is saved under.
    std::string SaveFileName(const std::string& name) const;

    // Of several profiles read with one name (`names[i]` read from the file `readFrom[i]`), the
    // one read from that name's own file keeps it (or the first); each other one becomes
    // "Name (2)", "Name (3)", ..., a name no other holds, so that no two histories ever go to
    // one file and none is written over. The window's load and the report name them alike.
    static void SeparateSharedNames(std::vector<std::string>& names,
                                    const std::vector<std::string>& readFrom);

    // Whether the entry `name` of the directory open as `directoryFd`, of type `type` (the
    // listing's d_type), is a profile file: "*.xml" in any letter case (".xml" itself included:
    // the file of a profile with an empty name), a regular file or a symbolic link to one. The
    // window's load and the report take the same files.
    static bool IsProfileFile(int directoryFd, const std::string& name, unsigned char type);
    // The order in which profile files are loaded: names compared without letter case (ASCII),
    // then byte for byte, so that it is the same on every machine and file system.
    static bool LoadsBefore(const std::string& a, const std::string& b);

  private:
    // The profile lock: guards `profiles` and every profile in it (filters, texts, day cells).
    // Lock order: this lock first, then the rate meter's counter lock.
    mutable std::mutex lock;

    // Load state, read and written on the user-interface thread only (loads and saves run
    // there), so not under `lock`.
    std::vector<ProfileLoadProblem> loadProblems;
    // Every entry the load listed ("." and ".." aside) and, of those, the profile files it could
    // not read.
    std::set<std::string> listedFiles;
    std::set<std::string> unreadFiles;
    // Each profile file that was read: its name in the directory, the profile's name read
    // from it, and the file itself as the descriptor it was read through told (at the end of
    // any links; after each save into the directory the load listed, the file that save put
    // in its place). A save writes through a link only to that very file.
    struct ReadFile {
        std::string file;
        std::string name;
        FileIdentity identity;
    };
    std::vector<ReadFile> fileNames;
    // The file read in this run as `file` holding the profile named `name`; null when none was.
    const FileIdentity* ReadAs(const std::string& file, const std::string& name) const;
    FileIdentity* ReadAs(const std::string& file, const std::string& name) {
        return const_cast<FileIdentity*>(std::as_const(*this).ReadAs(file, name));
    }
    // A file read as a profile whose own file is another: removed once that profile is saved
    // under its own file, if it is still as it was read (device, inode, size, modification).
    struct Source {
        std::string file;
        std::string name;
        FileIdentity identity;
        off_t size = 0;
        timespec modified{};
    };
    std::vector<Source> sources;
    // Files a save of this run wrote into the directory the load listed, with the profile's
    // name, so that a profile removed later takes its file along.
    std::vector<ReadFile> savedFiles;
    // False when the directory exists but could not be listed: nothing is written into it.
    bool directoryListed = true;
    // The directory the load listed, opened once (invalid when it did not exist then), and
    // the prefix it was named by: saves to that prefix go into this directory, even if its
    // path names another later (a link or a rename of a path component). UI thread only.
    FileDescriptor listedDirectory{-1};
    std::string directoryPrefix;
};
