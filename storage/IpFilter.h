#pragma once

#include <array>
#include <cstdint>
#include <string>

// One entry of a profile's IP filter list. `octets` is always what Profile::ParseIpPattern
// gives for `text`: -1 stands for a "*" field, otherwise 0..255.
struct IpFilter final {
    bool include = true;
    std::string text;
    std::array<std::int16_t, 4> octets{-1, -1, -1, -1};
};
