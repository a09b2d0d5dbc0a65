#pragma once

#include <functional>
#include <string>
#include <vector>

#include "networks/NetworkIdentity.h"
#include "networks/RouteMessages.h"

// The networks the host is on where NetworkManager does not run, read from rtnetlink without
// privilege: for each interface with a default route in the main table, the gateway's hardware
// address from the neighbour table. The same gateway behind the same interface is the same
// network whatever address DHCP hands out; another gateway is another network.
//
// Subscribes to link, route and neighbour changes when made; a change shows up on Descriptor,
// and the next Read sees it. Owns the subscription socket; one thread at a time.
class GatewayNetworks final {
  public:
    GatewayNetworks();
    ~GatewayNetworks();
    GatewayNetworks(const GatewayNetworks&) = delete;
    GatewayNetworks& operator=(const GatewayNetworks&) = delete;

    // The subscription socket (poll it for POLLIN), or -1 when it could not be opened.
    int Descriptor() const { return subscription; }
    // Reads every pending notification; true when there was any (Read again).
    bool Drain();

    // The networks of the calling thread's network namespace, one per interface, in interface
    // order; a wireless interface's carries the SSID nl80211 reports (and type WiFi), its id
    // staying the gateway's. False when the kernel could not be asked; `networks` is then left as
    // it was.
    static bool Read(std::vector<NetworkIdentity>& networks);

    // What a device is, by its name (Read asks sysfs's uevent file).
    using TypeOf = std::function<NetworkIdentity::Type(const std::string& interfaceName,
                                                       std::uint16_t hardwareType)>;
    // The networks the decoded dumps show. An interface's IPv4 default route of lowest metric
    // wins over its IPv6 ones. A gateway whose hardware address is not yet known gives no
    // network (it shows up once the host has talked to it); a default route straight out of a
    // device without a link layer (a modem, PPP) names the device itself.
    static std::vector<NetworkIdentity> Identify(const RouteMessages& dumps, const TypeOf& typeOf);

    // "02:00:5e:10:00:01": lowercase hexadecimal, colon-separated.
    static std::string HardwareText(const std::vector<std::uint8_t>& hardware);

  private:
    int subscription = -1;
};
