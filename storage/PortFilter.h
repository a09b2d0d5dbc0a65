#pragma once

#include <cstdint>

// One entry of a profile's port filter list; port 0 stands for any port.
struct PortFilter final {
    bool include = true;
    std::uint16_t port = 0;
};
