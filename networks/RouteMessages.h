#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The parts of rtnetlink's link, route and neighbour dumps that tell networks apart, decoded
// from the bytes received through bounds-checked reads: a message or attribute that claims more
// bytes than arrived ends the walk, and a short field reads as absent, never past the buffer.
class RouteMessages final {
  public:
    struct Link {
        std::int32_t ifindex = 0;
        std::uint16_t hardwareType = 0; // ARPHRD_*
        std::string name;
    };
    // A unicast route to everything in the main table.
    struct DefaultRoute {
        std::uint8_t family = 0; // AF_INET or AF_INET6
        std::int32_t ifindex = 0;
        std::vector<std::uint8_t> gateway; // network order; empty for a route straight out
        std::uint32_t metric = 0;
    };
    // A neighbour entry whose hardware address is current (reachable, stale, being checked or
    // set by hand); entries still being resolved or failed are left out.
    struct Neighbour {
        std::uint8_t family = 0;
        std::int32_t ifindex = 0;
        std::vector<std::uint8_t> address;  // network order
        std::vector<std::uint8_t> hardware; // as the link carries it
    };

    enum class Step { More, Done, Failed };

    // Adds what one received buffer of a dump holds. Done at the dump's end; Failed on an
    // error message or a message header that does not fit the buffer.
    Step Add(std::span<const std::uint8_t> buffer);

    std::vector<Link> links;
    std::vector<DefaultRoute> routes;
    std::vector<Neighbour> neighbours;

  private:
    void AddLink(std::span<const std::uint8_t> body);
    void AddRoute(std::span<const std::uint8_t> body);
    void AddNeighbour(std::span<const std::uint8_t> body);
};
