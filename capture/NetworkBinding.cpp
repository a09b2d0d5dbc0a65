/*
 * Matches networks by id: the host's current ones against the profiles, and against the known ones
 * to build a list of choices. Follow rewrites the profiles' interface lists inside the store's
 * Edit callback, while Choices and NameOf work only on the lists passed in. The searches are
 * linear, and input order decides result order.
 */
#include "capture/NetworkBinding.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "storage/ProfileStore.h"

namespace NetworkBinding {

bool Follow(ProfileStore& profiles, std::span<const NetworkIdentity> current) {
    return profiles.Edit([current](std::vector<Profile>& list) {
        bool changed = false;
        std::vector<std::int32_t> interfaces;
        for (Profile& profile : list) {
            // Emptied for each profile, so one whose network is gone ends with an empty list and
            // loses its old interfaces below.
            interfaces.clear();
            if (profile.BoundToNetwork()) {
                for (const NetworkIdentity& network : current) {
                    if (network.id == profile.network && network.ifindex > 0 &&
                        std::find(interfaces.begin(), interfaces.end(), network.ifindex) ==
                            interfaces.end()) {
                        interfaces.push_back(network.ifindex);
                    }
                }
            }
            // Order counts here: {3, 5} turning into {5, 3} is reported as a change.
            if (interfaces != profile.networkInterfaces) {
                profile.networkInterfaces = interfaces;
                changed = true;
            }
        }
        return changed;
    });
}

std::vector<Choice> Choices(std::span<const NetworkIdentity> current,
                            std::span<const KnownNetworks::Entry> known) {
    std::vector<Choice> choices;
    const auto find = [&choices](const std::string& id) {
        return std::find_if(choices.begin(), choices.end(),
                            [&id](const Choice& choice) { return choice.id == id; });
    };
    for (const NetworkIdentity& network : current) {
        if (network.id.empty()) {
            continue;
        }
        auto at = find(network.id);
        if (at == choices.end()) {
            std::string name = network.name;
            if (name.empty()) {
                const auto entry = std::find_if(
                    known.begin(), known.end(),
                    [&network](const KnownNetworks::Entry& e) { return e.id == network.id; });
                name = entry != known.end() ? entry->name : network.id;
            }
            choices.push_back({network.id, std::move(name), {}});
            // push_back may reallocate and invalidate `at`, so it is taken again from the new last
            // element.
            at = choices.end() - 1;
        }
        // Entries sharing an id merge: interface 2 unmetered and interface 3 metered give one
        // choice with {2, 3}, metered.
        at->metered = at->metered || network.IsMetered();
        if (network.ifindex > 0 && std::find(at->interfaces.begin(), at->interfaces.end(),
                                             network.ifindex) == at->interfaces.end()) {
            at->interfaces.push_back(network.ifindex);
        }
    }
    for (const KnownNetworks::Entry& entry : known) {
        // Choices added here have no interfaces, so Connected() is false for them.
        if (!entry.id.empty() && find(entry.id) == choices.end()) {
            choices.push_back({entry.id, entry.name, {}});
        }
    }
    return choices;
}

std::string NameOf(std::span<const Choice> choices, const std::string& id) {
    const auto at = std::find_if(choices.begin(), choices.end(),
                                 [&id](const Choice& choice) { return choice.id == id; });
    return at != choices.end() ? at->name : id;
}

} // namespace NetworkBinding
