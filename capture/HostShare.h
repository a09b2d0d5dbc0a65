#pragma once

#include <cstdint>

// What one datagram is for the profiles bound to every address of the host
// (Profile::BoundToAllAddresses): whether they count it (it belongs to one of the host's
// addresses that is not a tunnel's, and was not seen on a tunnel), and its direction from the
// host's side (a download when it is addressed to any local address, so one between two local
// addresses is a download). A caller that finds several owners for one datagram passes it with
// one of them only, so such a profile counts each datagram once. `ifindex`: the interface the
// frame was seen on, by which the host's traffic is split by network (NetworkSink).
struct HostShare {
    bool counts = false;
    bool isDown = false;
    std::int32_t ifindex = 0;
};
