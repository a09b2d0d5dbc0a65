#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "networks/KnownNetworks.h"
#include "networks/NetworkIdentity.h"

class ProfileStore;

// Keeps the profiles bound to a network (Profile::BoundToNetwork) on the interfaces through
// which the host is on that network now, so that the accounting tests a datagram's interface
// as it tests a bound address, with nothing to look up per datagram.
namespace NetworkBinding {

// `current`: every network the host is connected to now, each with the interface it is on
// (NetworkIdentity::ifindex; 0, unknown, binds nothing), as a whole list each time. Each profile
// bound to one of them gets its interfaces (in the list's order, each once); every other
// network-bound profile gets none and counts nothing until its network is back. Call it at the
// start and whenever the networks change; addresses coming and going on those interfaces need
// no call. Takes the profile lock once. True when any profile's interfaces changed.
bool Follow(ProfileStore& profiles, std::span<const NetworkIdentity> current);

// A network a profile may be bound to, as the windows offer it.
struct Choice {
    std::string id;   // NetworkIdentity::id
    std::string name; // what the user sees
    // The interfaces through which the host is on it now (each once); empty when it is not.
    std::vector<std::int32_t> interfaces;
    // NetworkManager counts it metered now (NetworkIdentity::IsMetered on any interface).
    bool metered = false;
    bool Connected() const { return !interfaces.empty(); }
    bool operator==(const Choice&) const = default;
};

// The networks to offer: those the host is on now first, in `current`'s order, then the other
// networks of `known` in its order; each id once. A current network is named by its own name
// (NetworkIdentity::name), else by its entry in `known`, else by its id; a known one by its
// entry.
std::vector<Choice> Choices(std::span<const NetworkIdentity> current,
                            std::span<const KnownNetworks::Entry> known);

// The name of network `id` among `choices`; `id` itself when it is none of them.
std::string NameOf(std::span<const Choice> choices, const std::string& id);

} // namespace NetworkBinding
