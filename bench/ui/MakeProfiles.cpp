// Writes `count` profiles with a full year of day totals each into `directory`, for the
// start-up benchmarks of the application. Usage: make_profiles DIRECTORY COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/Profile.h"
#include "storage/ProfileStore.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIRECTORY COUNT\n", argv[0]);
        return 2;
    }
    std::string directory = argv[1];
    if (directory.empty() || directory.back() != '/') {
        directory += '/';
    }
    const int count = std::atoi(argv[2]);
    ProfileStore store;
    for (int i = 0; i < count; ++i) {
        Profile profile;
        profile.name = i == 0 ? "Default" : "Profile" + std::to_string(i);
        profile.ip = "192.0.2." + std::to_string(1 + i % 250);
        profile.AddIpFilter("*.*.*.*", true);
        profile.AddPortFilter(true, 0);
        profile.AddPortFilter(false, 1000 + i);
        YearHistory year;
        year.year = 2025;
        for (auto& month : year.cells) {
            for (auto& cell : month) {
                cell.down = 1.0e9 + i * 12345.0;
                cell.up = 2.5e8 + i * 678.0;
            }
        }
        profile.years.push_back(year);
        store.profiles.push_back(profile);
    }
    store.SaveProfiles(directory);
    return 0;
}
