#pragma once

#include <cstdint>
#include <string>

// Which network one interface is on, as far as the host can tell without privilege: through
// NetworkManager's active connection where it runs, else through the default gateway's hardware
// address. A plain value; whoever reads the networks fills it in.
struct NetworkIdentity final {
    enum class Type { Unknown, WiFi, Ethernet, Mobile, Bluetooth, Vpn };
    // NetworkManager's own values (NMMetered): the guesses come from the connection's kind
    // (mobile broadband, tethering) or from an Android hotspot's announcement.
    enum class Metered { Unknown, Yes, No, GuessYes, GuessNo };

    // Stable across connections and restarts: "nm/<connection UUID>" for a NetworkManager
    // connection, "gateway/<interface>/<gateway MAC>" for the fallback. Never empty once read.
    std::string id;
    // What the user sees: the connection's name; empty for a fallback network, whose name
    // ("Network 1", ...) is kept by KnownNetworks.
    std::string name;
    Type type = Type::Unknown;
    // The Wi-Fi network's name as its access point sends it (raw bytes); empty when none.
    std::string ssid;
    Metered metered = Metered::Unknown;
    std::int32_t ifindex = 0; // 0 when not known
    std::string interfaceName;

    // Whether traffic here costs by the byte, set by the user or guessed.
    bool IsMetered() const { return metered == Metered::Yes || metered == Metered::GuessYes; }
    bool operator==(const NetworkIdentity&) const = default;
};
