#include "LocalNetworks.h"

#include <algorithm>

std::vector<std::string> LocalNetworks::Entries() {
    std::vector<std::string> entries{"!10.*.*.*"};
    for (int second = 16; second <= 31; ++second) {
        entries.push_back("!172." + std::to_string(second) + ".*.*");
    }
    entries.push_back("!192.168.*.*");
    entries.push_back("!169.254.*.*");
    for (int first = 224; first <= 239; ++first) {
        entries.push_back("!" + std::to_string(first) + ".*.*.*");
    }
    entries.push_back("!255.255.255.255");
    entries.push_back("!fe80::/10");
    entries.push_back("!fc00::/7");
    entries.push_back("!ff00::/8");
    return entries;
}

std::size_t LocalNetworks::PutInFront(Profile& profile) {
    std::vector<IpFilter> list;
    const auto listed = [&](const IpFilter& entry) {
        const auto same = [&](const IpFilter& other) { return other.text == entry.text; };
        return std::any_of(list.begin(), list.end(), same) ||
               std::any_of(profile.ipFilters.begin(), profile.ipFilters.end(), same);
    };
    for (const std::string& text : Entries()) {
        IpFilter entry;
        if (Profile::ReadIpFilterText(text, entry) && !listed(entry)) {
            list.push_back(std::move(entry));
        }
    }
    const std::size_t added = list.size();
    list.insert(list.end(), profile.ipFilters.begin(), profile.ipFilters.end());
    profile.ipFilters = std::move(list);
    return added;
}
