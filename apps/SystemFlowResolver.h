#pragma once

#include <cstdint>
#include <string>

#include "apps/AppIdentifier.h"
#include "apps/CgroupHierarchy.h"
#include "apps/FlowResolver.h"
#include "apps/SocketOwnerLookup.h"

// The resolver of the running program: the socket diagnostics give the flow's socket owner and
// cgroup, the cgroup hierarchy its path, and AppIdentifier the application. Owns its netlink
// socket, which belongs to the network namespace of the thread that constructs this object.
class SystemFlowResolver final : public FlowResolver {
  public:
    // `cgroupMount`: CgroupHierarchy::FindMount(); `ownUid`: the user whose processes may be
    // looked into.
    SystemFlowResolver(const std::string& cgroupMount, std::uint32_t ownUid);

    AppIdentifier::Identity Resolve(const FlowKey& flow) override;

    // The socket diagnostics' open error, empty when lookups can be made.
    const std::string& OpenError() const { return lookup.OpenError(); }

  private:
    SocketOwnerLookup lookup;
    CgroupHierarchy hierarchy;
    AppIdentifier identifier;
};
