#pragma once

#include <string>

// Two private network namespaces made for one test and joined by a veth pair:
//   near: loopback up, veth "rwk0" with 198.18.0.1/24 (the metered host)
//   far:  loopback up, veth "rwk1" with 198.18.0.2/24 (the other end)
// IPv6 is off in both unless Create is asked for it; then it is on, quiet and predictable:
//   near: rwk0 02:00:00:00:00:01, fd00:198:18::1/64 and fe80::1/64
//   far:  rwk1 02:00:00:00:00:02, fd00:198:18::2/64 and fe80::2/64
// added without duplicate address detection, no addresses of the kernel's own making, no router
// solicitations or advertisements, and permanent neighbour entries for each other's addresses,
// so that neither end sends neighbour discovery unless a test does. The multicast listener
// reports of bringing the link up are over when Create returns.
// Only addresses from 198.18.0.0/15 and fd00:198:18::/48 are used, and nothing routes out of the
// pair, so no test packet can leave it. The namespaces die with their last socket and descriptor.
//
// Create moves the calling thread into `near`; the destructor moves it back to the namespace it
// came from. Sockets belong to the namespace of the thread that created them, so a test makes
// its far-end sockets inside InFar.
class NetworkNamespaces final {
  public:
    static constexpr const char* kNearAddress = "198.18.0.1";
    static constexpr const char* kFarAddress = "198.18.0.2";
    static constexpr const char* kNearAddress6 = "fd00:198:18::1";
    static constexpr const char* kFarAddress6 = "fd00:198:18::2";

    NetworkNamespaces() = default;
    ~NetworkNamespaces();
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    // Why a capture test cannot run here (no CAP_NET_RAW or CAP_SYS_ADMIN), or empty.
    static std::string MissingPrivilege();

    // False with the reason in `why` when a step fails. `ipv6`: IPv6 on, as above.
    bool Create(std::string& why, bool ipv6 = false);

    // Runs `command` through the shell in the namespace of the calling thread; true on exit 0.
    static bool Run(const std::string& command);
    // Runs a shell command inside the far namespace.
    bool RunFar(const std::string& command);

    // Moves the calling thread into the far or the near namespace.
    bool EnterFar();
    bool EnterNear();

    // Runs `body` with the calling thread in the far namespace, then returns to near.
    template <class Body> auto InFar(Body&& body) {
        EnterFar();
        struct Back {
            NetworkNamespaces* pair;
            ~Back() { pair->EnterNear(); }
        } back{this};
        return body();
    }

  private:
    int originalFd = -1;
    int nearFd = -1;
    int farFd = -1;
};
