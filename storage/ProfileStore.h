#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Profile.h"

// All profiles of a run, in load order, and their files under the profiles directory.
class ProfileStore final {
  public:
    // The profile lock: guards `profiles` and every profile in it (filters, texts, day cells).
    // Lock order: this lock first, then the rate meter's counter lock.
    mutable std::mutex lock;
    std::vector<Profile> profiles;

    // Fills the store from `directory` (listing order, one profile per "*.xml" file) and puts a
    // "Default" profile first when none was loaded, bound to the first address of
    // `localAddresses` (dotted quads, each followed by one blank; may be empty). Takes the lock.
    // True when at least one profile file was listed.
    bool LoadProfiles(const std::string& localAddresses,
                      const std::string& directory = "profiles/");
    // Writes every profile to its file in `directory`, in store order, under the lock. A file
    // that cannot be written is skipped; the others are still written.
    void SaveProfiles(const std::string& directory = "profiles/") const;
};
