#pragma once

#include <filesystem>
#include <string>

#include <stdlib.h>

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
class TempDirectory final {
  public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ratewick-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() {
        std::error_code ignored;
        if (!path.empty()) {
            std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
            std::filesystem::remove_all(path, ignored);
        }
    }

    // The directory with a trailing "/", ready to be used as a prefix.
    std::string Prefix() const { return path + "/"; }
    const std::string& Path() const { return path; }

  private:
    std::string path;
};
