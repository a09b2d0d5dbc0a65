/*
 * Works out which network lies behind each default route from rtnetlink data. Read sends its dump
 * requests over a socket of its own, gathers the answers in RouteMessages and has Identify join
 * routes, links and neighbours into ids such as "gateway/eth0/02:00:5e:10:00:01"; then it adds the
 * SSIDs. The subscription socket only tells that something changed: Drain empties it and discards
 * the contents, and the caller follows a true result with a new Read. Identify reaches the system
 * only through the typeOf it is given.
 */
#include "networks/GatewayNetworks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

#include "networks/WirelessSsids.h"
#include "storage/FileDescriptor.h"

namespace {

// Sends one dump request of `type` for `family` and adds every answer to `dumps`.
bool Dump(int fd, std::uint16_t type, std::uint8_t family, std::uint32_t sequence,
          RouteMessages& dumps) {
    // nlmsghdr (16 bytes) and rtgenmsg (1 byte, padded to 4), in host order as netlink wants.
    std::array<std::uint8_t, 20> request{};
    // The length counts header, body and padding, so it is 20. The fields go to offsets 0, 4, 6
    // and 8, the port id at 12 stays zero, and the family is the first body byte, at 16.
    const std::uint32_t length = request.size();
    const std::uint16_t flags = NLM_F_REQUEST | NLM_F_DUMP;
    std::memcpy(request.data(), &length, 4);
    std::memcpy(request.data() + 4, &type, 2);
    std::memcpy(request.data() + 6, &flags, 2);
    std::memcpy(request.data() + 8, &sequence, 4);
    request[16] = family;
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    // The kernel splits a long dump over several datagrams. recv drops whatever part of a datagram
    // does not fit, so the buffer has to be large.
    std::array<std::uint8_t, 32768> buffer{};
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        // The loop must run until the dump is complete: datagrams left in the socket would be
        // taken for the answer to the next request on it.
        switch (dumps.Add({buffer.data(), static_cast<std::size_t>(got)})) {
        case RouteMessages::Step::Done:
            return true;
        case RouteMessages::Step::Failed:
            return false;
        case RouteMessages::Step::More:
            break;
        }
    }
}

// The kernel's own word for a device (DEVTYPE in its uevent file), or an Ethernet-like link
// type: sysfs shows the devices of the namespace that mounted it, which is the host's own
// outside tests.
NetworkIdentity::Type TypeFromSysfs(const std::string& name, std::uint16_t hardwareType) {
    std::string text;
    // The name becomes part of a path, so names that would lead out of /sys/class/net are not
    // looked up.
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
        FileDescriptor file(
            ::open(("/sys/class/net/" + name + "/uevent").c_str(), O_RDONLY | O_CLOEXEC));
        // If the file cannot be opened, the text stays empty and the hardware type alone decides.
        if (file.Valid()) {
            file.ReadAll(text, 4096);
        }
    }
    const auto has = [&text](const char* line) { return text.find(line) != std::string::npos; };
    // The newline ties the match to the end of the value, so a longer value that starts with
    // "wlan" does not match. The DEVTYPE tests come first because Wi-Fi interfaces usually report
    // ARPHRD_ETHER too and would pass for Ethernet.
    if (has("DEVTYPE=wlan\n")) {
        return NetworkIdentity::Type::WiFi;
    }
    if (has("DEVTYPE=bluetooth\n")) {
        return NetworkIdentity::Type::Bluetooth;
    }
    if (has("DEVTYPE=wwan\n")) {
        return NetworkIdentity::Type::Mobile;
    }
    if (hardwareType == ARPHRD_ETHER) {
        return NetworkIdentity::Type::Ethernet;
    }
    if (hardwareType == ARPHRD_PPP) {
        return NetworkIdentity::Type::Mobile;
    }
    return NetworkIdentity::Type::Unknown;
}

} // namespace

GatewayNetworks::GatewayNetworks() {
    // Non-blocking, because Drain reads until nothing is left and its last recv would otherwise
    // hang.
    subscription = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (subscription < 0) {
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // These groups cover what Read dumps: links, neighbours and the routes of both families.
    local.nl_groups = RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // A socket that joined no group would never become readable, so it is closed and Descriptor
    // gives -1.
    if (bind(subscription, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(subscription);
        subscription = -1;
    }
}

GatewayNetworks::~GatewayNetworks() {
    if (subscription >= 0) {
        close(subscription);
    }
}

// The notifications are not decoded, so it does no harm that a long one is cut to the buffer. They
// must be taken out all the same, or poll would report the socket again at once.
bool GatewayNetworks::Drain() {
    if (subscription < 0) {
        return false;
    }
    bool any = false;
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
        const ssize_t got = recv(subscription, buffer.data(), buffer.size(), 0);
        if (got > 0) {
            any = true;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // ENOBUFS: notifications were lost; a fresh Read covers them.
        if (got < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        // Reached when the queue is empty (EAGAIN) or on another error. Datagrams taken before
        // that still count, so the caller does not miss them.
        return any;
    }
}

bool GatewayNetworks::Read(std::vector<NetworkIdentity>& networks) {
    // A socket apart from the subscription keeps notifications out of the dump answers. It blocks,
    // so Dump can simply wait for each datagram.
    FileDescriptor fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.Valid()) {
        return false;
    }
    RouteMessages dumps;
    // The requests run one after the other, as Dump reads each answer to its end. The first
    // failure returns before `networks` is touched.
    if (!Dump(fd.Get(), RTM_GETLINK, AF_UNSPEC, 1, dumps) ||
        !Dump(fd.Get(), RTM_GETROUTE, AF_INET, 2, dumps) ||
        !Dump(fd.Get(), RTM_GETNEIGH, AF_INET, 3, dumps)) {
        return false;
    }
    // A host without IPv6 answers these with an error; its IPv4 view stands.
    RouteMessages dumps6;
    // The IPv6 answers are merged only when both dumps are complete. Routes without their
    // neighbours, or a dump that broke off, never mix with the IPv4 data.
    if (Dump(fd.Get(), RTM_GETROUTE, AF_INET6, 4, dumps6) &&
        Dump(fd.Get(), RTM_GETNEIGH, AF_INET6, 5, dumps6)) {
        dumps.routes.insert(dumps.routes.end(), dumps6.routes.begin(), dumps6.routes.end());
        dumps.neighbours.insert(dumps.neighbours.end(), dumps6.neighbours.begin(),
                                dumps6.neighbours.end());
    }
    networks = Identify(dumps, TypeFromSysfs);
    WirelessSsids ssids;
    for (NetworkIdentity& network : networks) {
        network.ssid = ssids.Of(network.ifindex);
        // An SSID shows that the interface is wireless, even when its uevent file could not be
        // read.
        if (!network.ssid.empty()) {
            network.type = NetworkIdentity::Type::WiFi;
        }
    }
    return true;
}

std::vector<NetworkIdentity> GatewayNetworks::Identify(const RouteMessages& dumps,
                                                       const TypeOf& typeOf) {
    // Per interface, the route that names its network: IPv4 before IPv6, then lowest metric.
    std::map<std::int32_t, const RouteMessages::DefaultRoute*> chosen;
    for (const RouteMessages::DefaultRoute& route : dumps.routes) {
        // A new interface starts with a null pointer here, which the test below takes as "no route
        // yet". The pointers lead into dumps.routes, which does not change during the call.
        const RouteMessages::DefaultRoute*& best = chosen[route.ifindex];
        const auto rank = [](const RouteMessages::DefaultRoute& r) {
            return std::pair(r.family == AF_INET ? 0 : 1, r.metric);
        };
        // Pairs compare family first: IPv4 with metric 600 is (0, 600) and beats IPv6 with metric
        // 100, which is (1, 100). On a tie the route listed first stays.
        if (best == nullptr || rank(route) < rank(*best)) {
            best = &route;
        }
    }
    std::vector<NetworkIdentity> networks;
    for (const auto& [ifindex, route] : chosen) {
        const auto link =
            std::find_if(dumps.links.begin(), dumps.links.end(),
                         [ifindex](const RouteMessages::Link& l) { return l.ifindex == ifindex; });
        // The dumps are taken one after the other, so a route may belong to an interface that is
        // not in the link dump. Without a name there is nothing to build an id from.
        if (link == dumps.links.end() || link->name.empty()) {
            continue;
        }
        NetworkIdentity network;
        network.ifindex = ifindex;
        network.interfaceName = link->name;
        network.type = typeOf(link->name, link->hardwareType);
        if (route->gateway.empty()) {
            if (link->hardwareType == ARPHRD_ETHER) {
                continue; // on a shared link, the device alone says nothing about the network
            }
            network.id = "link/" + link->name;
        } else {
            // The address alone is not enough: a link-local gateway such as fe80::1 can exist on
            // several interfaces at once, each time as another router.
            const auto neighbour = std::find_if(dumps.neighbours.begin(), dumps.neighbours.end(),
                                                [route](const RouteMessages::Neighbour& n) {
                                                    return n.family == route->family &&
                                                           n.ifindex == route->ifindex &&
                                                           n.address == route->gateway;
                                                });
            if (neighbour == dumps.neighbours.end()) {
                continue;
            }
            // The interface name is part of the id, so one router reached by cable and by Wi-Fi
            // gives two networks.
            network.id = "gateway/" + link->name + "/" + HardwareText(neighbour->hardware);
        }
        networks.push_back(std::move(network));
    }
    return networks;
}

std::string GatewayNetworks::HardwareText(const std::vector<std::uint8_t>& hardware) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first: 0x5e becomes '5' and 'e'. The colon goes before
    // every byte but the first, so none trails, and an empty address gives an empty string.
    for (const std::uint8_t byte : hardware) {
        if (!text.empty()) {
            text += ':';
        }
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0f];
    }
    return text;
}
