/*
 * Holds the fixed list of left-out ranges and merges it into a profile ahead of the user's own
 * entries, skipping patterns already there.
 */
#include "storage/LocalNetworks.h"

#include <algorithm>

std::vector<std::string> LocalNetworks::Entries() {
    return {"!10.0.0.0/8",     "!172.16.0.0/12", "!192.168.0.0/16",
            "!169.254.0.0/16", "!224.0.0.0/4",   "!255.255.255.255",
            "!fe80::/10",      "!fc00::/7",      "!ff00::/8"};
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
    // Counted before the user's entries join the list.
    const std::size_t added = list.size();
    list.insert(list.end(), profile.ipFilters.begin(), profile.ipFilters.end());
    profile.ipFilters = std::move(list);
    return added;
}
