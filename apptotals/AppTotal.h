#pragma once

#include <cstdint>
#include <string>

// One application's traffic of one profile over a range of days, in bytes. Sums that would pass
// UINT64_MAX stay at UINT64_MAX.
struct AppTotal final {
    std::string app;
    std::string name; // the display name saved for its latest day in the range
    std::uint64_t download = 0;
    std::uint64_t upload = 0;

    // Download and upload together, saturating like the sums.
    std::uint64_t Total() const {
        return download > UINT64_MAX - upload ? UINT64_MAX : download + upload;
    }
    bool operator==(const AppTotal&) const = default;
};
