#pragma once

#include <string>
#include <vector>

// The far ends a provider does not bill: the private IPv4 ranges (10/8, 172.16/12,
// 192.168/16), link-local 169.254/16, multicast 224/4 and the limited broadcast, and IPv6
// link-local (fe80::/10), unique-local (fc00::/7) and multicast (ff00::/8). As IP filter texts
// (without the leading "!" that leaves them out): an IPv4 pattern names whole octets, so a
// range on a bit boundary inside an octet is one entry per value of that octet (172.16 to
// 172.31, 224 to 239).
class LocalNetworks final {
  public:
    static std::vector<std::string> Entries();
};
