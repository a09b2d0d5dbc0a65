/*
 * Asks the kernel for its link and address tables over netlink and condenses the answers into one
 * snapshot, while a second, long-lived socket only signals that something has changed. A read runs
 * three dumps over one short-lived socket: links first, since their flags decide which addresses
 * count, then IPv4, then IPv6. Dump splits each answer into messages and Attributes splits a
 * message into its fields, both passing bounded slices to lambdas that fill a fresh view. Drain
 * discards what the notifications say, so a caller that gets true from it must read again to learn
 * the new state.
 */
#include "capture/AddressMonitor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <netinet/in.h>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Netlink messages are read field by field with memcpy and checked against the bytes received,
// never used in place.
template <class T> bool ReadAt(std::span<const std::uint8_t> bytes, std::size_t at, T& out) {
    // The offset is tested first so that the subtraction cannot wrap. With 20 bytes, a 4-byte
    // field at 18 fails because only 2 remain.
    if (at > bytes.size() || sizeof(T) > bytes.size() - at) {
        return false;
    }
    // Copying puts no alignment demand on the receive buffer, whose elements are plain bytes.
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
}

// Rounds up to the next multiple of 4, the spacing of netlink messages: 20 stays 20, and 21
// becomes (21 + 3) & ~3 = 24.
constexpr std::size_t Align(std::size_t length) {
    return (length + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
}

// The link types of the kernel's IP-in-IP encapsulations, which always ride on another device.
bool IsTunnelType(unsigned short type) {
    return type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_IPGRE ||
           type == ARPHRD_SIT || type == ARPHRD_IP6GRE;
}

// The link kinds (IFLA_INFO_KIND) of devices whose traffic is carried by another device: "tun"
// is both TUN and TAP (OpenVPN, Tailscale, ZeroTier; a virtual machine's TAP sits in a bridge
// and holds no address of the host). Neither "ppp" nor a modem's kindless device is here.
bool IsTunnelKind(std::string_view kind) {
    // Names are compared whole, so a kind that merely begins like one of these does not match.
    constexpr std::array<std::string_view, 17> kinds{
        "tun", "wireguard", "ipip", "gre",   "gretap", "ip6gre", "ip6gretap", "sit",    "ip6tnl",
        "vti", "vti6",      "xfrm", "vxlan", "geneve", "ovpn",   "ovpn-dco",  "l2tpeth"};
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// What the link dump leaves behind for the address dumps, kept per interface index. The default of
// 0 has no IFF_UP bit, so such a link's addresses would not count.
struct Link {
    unsigned flags = 0;
};

// Sends one dump request and calls `each(type, payload)` for every message of the answer.
template <class Each> bool Dump(int fd, std::uint16_t type, std::uint8_t family, Each&& each) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    // NLM_F_DUMP asks for the whole table instead of a single object.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = family;
    if (send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    std::array<std::uint8_t, 32768> buffer{};
    // One answer may span several datagrams, and each may hold several messages. Only NLMSG_DONE
    // ends the dump successfully; running out of bytes just leads to the next recv.
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(got));
        std::size_t at = 0;
        while (at < bytes.size()) {
            nlmsghdr header{};
            // The lower bound keeps the payload length below from wrapping and guarantees that the
            // loop advances; the upper bound keeps the slice inside the bytes received. A message
            // that breaks either fails the whole dump, though `each` has already seen the earlier
            // ones.
            if (!ReadAt(bytes, at, header) || header.nlmsg_len < sizeof header ||
                header.nlmsg_len > bytes.size() - at) {
                return false;
            }
            if (header.nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            each(header.nlmsg_type,
                 bytes.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN));
            // The last message's padding may carry `at` past the end, which the loop condition
            // takes as finished.
            at += Align(header.nlmsg_len);
        }
    }
}

// Calls `each(type, data)` for every route attribute in `bytes`.
template <class Each> void Attributes(std::span<const std::uint8_t> bytes, Each&& each) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        rtattr attribute{};
        // A malformed attribute ends the walk quietly: those before it have been delivered and the
        // caller is not told. A valid one with rta_len 8 yields 4 bytes of data, and the next
        // starts 8 bytes on.
        if (!ReadAt(bytes, at, attribute) || attribute.rta_len < sizeof attribute ||
            attribute.rta_len > bytes.size() - at) {
            return;
        }
        each(attribute.rta_type,
             bytes.subspan(at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
        at += RTA_ALIGN(attribute.rta_len);
    }
}

} // namespace

std::string AddressMonitor::Dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// A view without IPv4 addresses gives an empty string; IPv6 addresses are not listed.
std::string AddressMonitor::View::Text() const {
    std::string text;
    for (const Address& entry : addresses) {
        text += Dotted(entry.address);
        text += ' ';
    }
    return text;
}

bool AddressMonitor::View::Holds(std::uint32_t address) const {
    return std::any_of(addresses.begin(), addresses.end(),
                       [address](const Address& entry) { return entry.address == address; });
}

bool AddressMonitor::View::HoldsAny(std::int32_t ifindex) const {
    return std::any_of(addresses.begin(), addresses.end(),
                       [ifindex](const Address& entry) { return entry.ifindex == ifindex; }) ||
           std::any_of(addresses6.begin(), addresses6.end(),
                       [ifindex](const Address6& entry) { return entry.ifindex == ifindex; });
}

bool AddressMonitor::View::IsLower(std::int32_t ifindex) const {
    return std::find(lowers.begin(), lowers.end(), ifindex) != lowers.end();
}

bool AddressMonitor::View::IsEnslaved(std::int32_t ifindex) const {
    return std::find(enslaved.begin(), enslaved.end(), ifindex) != enslaved.end();
}

bool AddressMonitor::View::IsTunnel(std::int32_t ifindex) const {
    return std::find(tunnels.begin(), tunnels.end(), ifindex) != tunnels.end();
}

AddressMonitor::AddressMonitor() {
    // Non-blocking, because Drain reads until nothing is left and would otherwise hang on the
    // empty queue.
    subscription = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (subscription < 0) {
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Binding with these groups is what starts the notifications. On failure the descriptor goes
    // back to -1, which Drain and the destructor both check.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(subscription, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(subscription);
        subscription = -1;
    }
}

AddressMonitor::~AddressMonitor() {
    if (subscription >= 0) {
        close(subscription);
    }
}

// Only the arrival of a notification matters, not its content, so one longer than the buffer may
// be cut short without harm.
bool AddressMonitor::Drain() {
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
        // Usually reached with EAGAIN once the queue is empty; other errors end the loop too,
        // still reporting what was seen before them.
        return any;
    }
}

bool AddressMonitor::Read(View& view) {
    // Blocking, unlike the subscription, so that Dump can wait for the kernel's answer.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return false;
    }
    std::map<std::int32_t, Link> links;
    // Everything is collected here and moved into `view` at the end, so a failed read leaves the
    // caller's view as it was.
    View fresh;
    // Devices found under a stacked one, held back until all links are known, because the same
    // device may also enter `lowers` through its master.
    std::vector<std::int32_t> stackedOn;
    const bool linksRead =
        Dump(fd, RTM_GETLINK, AF_UNSPEC, [&](std::uint16_t type, std::span<const std::uint8_t> m) {
            ifinfomsg info{};
            if (type != RTM_NEWLINK || !ReadAt(m, 0, info)) {
                return;
            }
            links[info.ifi_index].flags = info.ifi_flags;
            std::uint32_t master = 0;
            std::uint32_t link = 0;
            bool stacked = false; // a VLAN, macvlan or ipvlan device on top of `link`
            bool elsewhere = false;
            bool tunnel = IsTunnelType(info.ifi_type);
            // Attributes follow the fixed header at its aligned size. The min keeps the offset
            // within the message, as subspan requires.
            Attributes(
                m.subspan(std::min(m.size(), NLMSG_ALIGN(sizeof info))),
                [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
                    // A value too short to read leaves the 0 set above, which counts as no master
                    // or no link.
                    if (kind == IFLA_MASTER) {
                        ReadAt(data, 0, master);
                    } else if (kind == IFLA_LINK) {
                        ReadAt(data, 0, link);
                    } else if (kind == IFLA_LINK_NETNSID) {
                        // The mask strips the flag bits, such as the nested marker, that can
                        // accompany the type number.
                        elsewhere = true; // its link is in another namespace
                    } else if ((kind & NLA_TYPE_MASK) == IFLA_LINKINFO) {
                        Attributes(data, [&](std::uint16_t inner,
                                             std::span<const std::uint8_t> value) {
                            if (inner != IFLA_INFO_KIND) {
                                return;
                            }
                            // The length stops at the first NUL or at the end of the value, so the
                            // text need not be terminated.
                            const std::string_view name(
                                reinterpret_cast<const char*>(value.data()),
                                strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
                            stacked = name == "vlan" || name == "macvlan" || name == "macvtap" ||
                                      name == "ipvlan" || name == "ipvtap";
                            // Either sign is enough: a link type already recognised as a tunnel is
                            // not undone by an unlisted kind.
                            tunnel = tunnel || IsTunnelKind(name);
                        });
                    }
                });
            if (master != 0) {
                fresh.lowers.push_back(info.ifi_index);
                fresh.enslaved.push_back(info.ifi_index);
            }
            if (tunnel) {
                fresh.tunnels.push_back(info.ifi_index);
            }
            // IFLA_LINK alone does not prove stacking, since a veth device names its peer there.
            // An index from another namespace could match an unrelated device here, so it is
            // dropped.
            if (stacked && link != 0 && !elsewhere) {
                stackedOn.push_back(static_cast<std::int32_t>(link));
            }
        });
    // Addresses count on interfaces that are up and are not loopback.
    const auto counted = [&links](std::uint32_t ifindex) {
        const auto link = links.find(static_cast<std::int32_t>(ifindex));
        return link != links.end() && (link->second.flags & IFF_UP) != 0 &&
               (link->second.flags & IFF_LOOPBACK) == 0;
    };
    const bool addressesRead =
        linksRead &&
        Dump(fd, RTM_GETADDR, AF_INET, [&](std::uint16_t type, std::span<const std::uint8_t> m) {
            ifaddrmsg info{};
            if (type != RTM_NEWADDR || !ReadAt(m, 0, info) || info.ifa_family != AF_INET) {
                return;
            }
            if (!counted(info.ifa_index)) {
                return;
            }
            // IFA_LOCAL is the interface's own address (it differs from IFA_ADDRESS only on
            // point-to-point links, where IFA_ADDRESS is the peer).
            std::uint32_t local = 0;
            std::uint32_t address = 0;
            bool haveLocal = false;
            bool haveAddress = false;
            Attributes(m.subspan(std::min(m.size(), NLMSG_ALIGN(sizeof info))),
                       [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
                           if (kind == IFA_LOCAL && ReadAt(data, 0, local)) {
                               haveLocal = true;
                           } else if (kind == IFA_ADDRESS && ReadAt(data, 0, address)) {
                               haveAddress = true;
                           }
                       });
            if (!haveLocal && !haveAddress) {
                return;
            }
            // The choice waits until all attributes are read, so their order does not matter.
            const std::uint32_t chosen = haveLocal ? local : address;
            // The kernel sends the address in network order, while View and Dotted work in host
            // order.
            fresh.addresses.push_back({ntohl(chosen), static_cast<std::int32_t>(info.ifa_index)});
        });
    const bool addresses6Read =
        addressesRead &&
        Dump(fd, RTM_GETADDR, AF_INET6, [&](std::uint16_t type, std::span<const std::uint8_t> m) {
            ifaddrmsg info{};
            if (type != RTM_NEWADDR || !ReadAt(m, 0, info) || info.ifa_family != AF_INET6) {
                return;
            }
            if (!counted(info.ifa_index)) {
                return;
            }
            Address6 entry;
            entry.ifindex = static_cast<std::int32_t>(info.ifa_index);
            bool haveLocal = false;
            bool haveAddress = false;
            // IFA_ADDRESS goes into a buffer of its own so that it cannot overwrite an IFA_LOCAL
            // already stored in the entry.
            std::array<std::uint8_t, 16> address{};
            Attributes(m.subspan(std::min(m.size(), NLMSG_ALIGN(sizeof info))),
                       [&](std::uint16_t kind, std::span<const std::uint8_t> data) {
                           if (kind == IFA_LOCAL && ReadAt(data, 0, entry.address)) {
                               haveLocal = true;
                           } else if (kind == IFA_ADDRESS && ReadAt(data, 0, address)) {
                               haveAddress = true;
                           }
                       });
            if (!haveLocal && !haveAddress) {
                return;
            }
            if (!haveLocal) {
                entry.address = address;
            }
            fresh.addresses6.push_back(entry);
        });
    // A failed dump skips the later ones through && instead of returning, so this one close serves
    // success and failure alike.
    close(fd);
    // A host without IPv6 (disabled in the kernel) answers the IPv6 dump with an error: its
    // IPv4 view stands.
    (void)addresses6Read;
    if (!addressesRead) {
        return false;
    }
    // Adds each lower device once. A bridge port with index 2 that also carries two VLANs is
    // already in `lowers`, so both of its entries here are skipped.
    for (const std::int32_t lower : stackedOn) {
        if (!fresh.IsLower(lower)) {
            fresh.lowers.push_back(lower);
        }
    }
    view = std::move(fresh);
    return true;
}
