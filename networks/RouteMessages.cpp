/*
 * Turns raw rtnetlink dump buffers into lists of links, main-table default routes and neighbours.
 * Add walks the messages of one buffer and hands each body of a wanted type to a decoder, which
 * reads the fixed header by offset, then the attributes, and appends at most one entry. The lists
 * grow across calls, so a caller passes in the buffers of a dump one after another while the
 * answer is More. Entries taken before a failure stay in the lists.
 */
#include "networks/RouteMessages.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "networks/NetlinkAttributes.h"
#include "packets/ByteReader.h"

namespace {

using netlink::Align4;
using netlink::Attributes;
using netlink::kMessageHeader;

// Layouts of <linux/rtnetlink.h>, in bytes, read field by field.
constexpr std::size_t kLinkHeader = 16;      // ifinfomsg: family, pad, type u16, index s32, ...
constexpr std::size_t kRouteHeader = 12;     // rtmsg: family, dst_len, src_len, tos, table, ...
constexpr std::size_t kNeighbourHeader = 12; // ndmsg: family, pads, ifindex s32, state u16, ...

std::vector<std::uint8_t> Copy(std::span<const std::uint8_t> value) {
    return {value.begin(), value.end()};
}

// A value under four bytes would read as 0, the same as a real 0, so callers test the size first.
std::uint32_t U32(std::span<const std::uint8_t> value) {
    return ByteReader(value).Host32(0);
}

} // namespace

RouteMessages::Step RouteMessages::Add(std::span<const std::uint8_t> buffer) {
    const ByteReader reader(buffer);
    std::size_t at = 0;
    while (reader.Has(at, kMessageHeader)) {
        const std::uint32_t length = reader.Host32(at);
        // A length below 16 could not even cover its own header, and a length of 0 would keep the
        // walk at the same message for ever.
        if (length < kMessageHeader || !reader.Has(at, length)) {
            return Step::Failed;
        }
        const std::uint16_t type = reader.Host16(at + 4);
        const auto body = reader.Bytes(at + kMessageHeader, length - kMessageHeader);
        switch (type) {
        case NLMSG_DONE:
            return Step::Done;
        case NLMSG_ERROR:
            // The error code is not read, so an acknowledgement, which netlink sends as this type
            // with code 0, ends the walk too.
            return Step::Failed;
        case RTM_NEWLINK:
            AddLink(body);
            break;
        case RTM_NEWROUTE:
            AddRoute(body);
            break;
        case RTM_NEWNEIGH:
            AddNeighbour(body);
            break;
        default:
            break;
        }
        // Messages start on 4-byte boundaries: a length of 30 moves on by 32. When the last
        // message comes without its padding, this passes the buffer's end, hence >= in the test
        // below.
        at += Align4(length);
    }
    // Bytes left over that cannot hold a header: the buffer was cut short.
    return at >= buffer.size() ? Step::More : Step::Failed;
}

void RouteMessages::AddLink(std::span<const std::uint8_t> body) {
    const ByteReader reader(body);
    if (!reader.Has(0, kLinkHeader)) {
        return;
    }
    Link link;
    link.hardwareType = reader.Host16(2);
    link.ifindex = static_cast<std::int32_t>(reader.Host32(4));
    Attributes(reader.From(kLinkHeader), [&](std::uint16_t kind, auto value) {
        if (kind == IFLA_IFNAME) {
            std::string name(value.begin(), value.end());
            // Cuts at the first NUL, which the string would otherwise keep: the five bytes of
            // "eth0" with its terminator become four. A value without a NUL stays whole.
            name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
            link.name = std::move(name);
        }
    });
    links.push_back(std::move(link));
}

void RouteMessages::AddRoute(std::span<const std::uint8_t> body) {
    const ByteReader reader(body);
    if (!reader.Has(0, kRouteHeader)) {
        return;
    }
    const std::uint8_t family = reader.U8(0);
    const std::uint8_t destinationLength = reader.U8(1);
    // The header has one byte for the table; RTA_TABLE, when present, replaces it with the full
    // 32-bit number.
    std::uint32_t table = reader.U8(4);
    const std::uint8_t routeType = reader.U8(7);
    if ((family != AF_INET && family != AF_INET6) || destinationLength != 0 ||
        routeType != RTN_UNICAST) {
        return;
    }
    const std::size_t addressBytes = family == AF_INET ? 4 : 16;
    DefaultRoute route;
    route.family = family;
    // Records that RTA_OIF was seen; a multipath route carries its interfaces inside RTA_MULTIPATH
    // instead, so this stays false.
    bool outgoing = false;
    Attributes(reader.From(kRouteHeader), [&](std::uint16_t kind, auto value) {
        if (kind == RTA_TABLE && value.size() >= 4) {
            table = U32(value);
        } else if (kind == RTA_OIF && value.size() >= 4) {
            route.ifindex = static_cast<std::int32_t>(U32(value));
            outgoing = true;
        } else if (kind == RTA_GATEWAY && value.size() == addressBytes) {
            route.gateway = Copy(value);
        } else if (kind == RTA_PRIORITY && value.size() >= 4) {
            route.metric = U32(value);
        }
    });
    // A default route over several next hops (RTA_MULTIPATH) names no single gateway.
    if (table == RT_TABLE_MAIN && outgoing) {
        routes.push_back(std::move(route));
    }
}

void RouteMessages::AddNeighbour(std::span<const std::uint8_t> body) {
    const ByteReader reader(body);
    if (!reader.Has(0, kNeighbourHeader)) {
        return;
    }
    constexpr std::uint16_t kCurrent =
        NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    Neighbour neighbour;
    neighbour.family = reader.U8(0);
    neighbour.ifindex = static_cast<std::int32_t>(reader.Host32(4));
    const std::uint16_t state = reader.Host16(8);
    // The state is a set of bits, so one shared bit is enough.
    if ((state & kCurrent) == 0) {
        return;
    }
    Attributes(reader.From(kNeighbourHeader), [&](std::uint16_t kind, auto value) {
        if (kind == NDA_DST) {
            neighbour.address = Copy(value);
        } else if (kind == NDA_LLADDR) {
            neighbour.hardware = Copy(value);
        }
    });
    if (!neighbour.address.empty() && !neighbour.hardware.empty()) {
        neighbours.push_back(std::move(neighbour));
    }
}
