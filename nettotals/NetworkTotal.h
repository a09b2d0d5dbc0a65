#pragma once

#include <cstdint>
#include <string>

// One network's traffic over a range of days, in bytes. Sums that would pass UINT64_MAX stay at
// UINT64_MAX.
struct NetworkTotal final {
    std::string network;
    std::string name; // the name saved for its latest day in the range
    std::uint64_t download = 0;
    std::uint64_t upload = 0;

    // Download and upload together, saturating like the sums.
    std::uint64_t Total() const {
        return download > UINT64_MAX - upload ? UINT64_MAX : download + upload;
    }
    bool operator==(const NetworkTotal&) const = default;
};
