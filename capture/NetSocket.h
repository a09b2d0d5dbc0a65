#pragma once

#include <string>

// The host's own IPv4 addresses and host-name lookups, the two questions the windows' process
// asks of the network. Holds no socket and no state; the questions are virtual so that tests
// can answer for the host. Nothing throws.
class NetSocket {
  public:
    NetSocket() = default;
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;
    virtual ~NetSocket() = default;

    // First IPv4 answer of getaddrinfo as a dotted quad; empty when the lookup fails.
    virtual std::string AddressOf(const std::string& hostName);
    // Every IPv4 address of every interface that is up and not a loopback interface, in the
    // kernel's order, each followed by one blank; empty when there is none or the listing fails.
    virtual std::string LocalAddresses();
};
