#pragma once

#include "apps/AppIdentifier.h"
#include "capture/FlowKey.h"

// Names the application that holds the local socket of one flow. Called on the attribution's
// lookup thread only, one flow at a time; may block briefly (a netlink round trip, a read of
// /proc). A flow whose socket is gone, or that no application can be named for, gets the
// unattributed identity.
class FlowResolver {
  public:
    virtual ~FlowResolver() = default;
    virtual AppIdentifier::Identity Resolve(const FlowKey& flow) = 0;

  protected:
    FlowResolver() = default;
    FlowResolver(const FlowResolver&) = default;
    FlowResolver& operator=(const FlowResolver&) = default;
};
