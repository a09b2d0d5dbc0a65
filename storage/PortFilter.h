#pragma once

#include <cstdint>
#include <string>

// One entry of a profile's port filter list; port 0 stands for any port. An entry with
// `include` false leaves the far ends on that port out.
struct PortFilter final {
    bool include = true;
    std::uint16_t port = 0;

    // The entry as typed and as the profile file holds it: "!53" when it leaves out.
    std::string Typed() const { return (include ? "" : "!") + std::to_string(port); }
};
