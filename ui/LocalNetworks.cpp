/*
 * Spells out the address ranges as filter texts, built afresh on each call.
 */
#include "LocalNetworks.h"

// Gives 39 entries: 1, then 16 (172.16 to 172.31), 2, 16 (224 to 239), 1 and 3 for IPv6.
std::vector<std::string> LocalNetworks::Entries() {
    std::vector<std::string> entries = {"10.*.*.*"};
    for (int second = 16; second <= 31; ++second) {
        entries.push_back("172." + std::to_string(second) + ".*.*");
    }
    entries.push_back("192.168.*.*");
    entries.push_back("169.254.*.*");
    for (int first = 224; first <= 239; ++first) {
        entries.push_back(std::to_string(first) + ".*.*.*");
    }
    entries.push_back("255.255.255.255");
    for (const char* prefix : {"fe80::/10", "fc00::/7", "ff00::/8"}) {
        entries.emplace_back(prefix);
    }
    return entries;
}
