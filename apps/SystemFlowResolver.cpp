/*
 * Resolves a flow in three dependent steps: the socket lookup gives uid, inode and cgroup id, the
 * hierarchy turns that id into a path, and the identifier judges path, uid and inode together. A
 * failed first step ends with a default Identity.
 */
#include "apps/SystemFlowResolver.h"

#include <optional>

SystemFlowResolver::SystemFlowResolver(const std::string& cgroupMount, std::uint32_t ownUid)
    : hierarchy(cgroupMount), identifier(cgroupMount, ownUid) {}

AppIdentifier::Identity SystemFlowResolver::Resolve(const FlowKey& flow) {
    if (!flow.CanLookUp()) {
        return {};
    }
    SocketOwnerLookup::Flow asked;
    // 6 is TCP's IP protocol number; any other that passes CanLookUp is asked about as UDP.
    asked.protocol =
        flow.protocol == 6 ? SocketOwnerLookup::Protocol::Tcp : SocketOwnerLookup::Protocol::Udp;
    asked.family = flow.family == FlowKey::Family::Ipv6 ? SocketOwnerLookup::Family::Ipv6
                                                        : SocketOwnerLookup::Family::Ipv4;
    asked.localAddress = flow.localAddress;
    asked.localPort = flow.localPort;
    asked.remoteAddress = flow.remoteAddress;
    asked.remotePort = flow.remotePort;
    const SocketOwnerLookup::Owner owner = lookup.Find(asked);
    if (!owner.found) {
        return {};
    }
    // Without a cgroup id the identifier still runs, on uid and inode alone.
    const std::optional<std::string> path =
        owner.cgroupId != 0 ? hierarchy.PathOf(owner.cgroupId) : std::nullopt;
    return identifier.Identify(path, owner.uid, owner.inode);
}
