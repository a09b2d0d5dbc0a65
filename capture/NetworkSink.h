#pragma once

#include <cstdint>

#include "storage/CalendarDay.h"

// Receives, from the profiles' accounting, every datagram that a profile bound to every address
// of the host would count (HostShare::counts), unfiltered, with the interface it crossed, so
// that the host's traffic can be split by the network each interface is on.
//
// Called on the capture thread with the profile lock held (once per accounting step, whatever
// the profiles), so an implementation needs no lock of its own as long as whoever changes or
// reads its state takes the profile lock too. It must not block and must not allocate.
class NetworkSink {
  public:
    virtual ~NetworkSink() = default;

    // `ifindex`: the interface the frame was seen on; `bytes`: the wire datagrams' IP bytes, a
    // download when `isDown`, on the local calendar `day` of their capture.
    virtual void Count(std::int32_t ifindex, std::uint64_t bytes, bool isDown, CalendarDay day) = 0;

  protected:
    NetworkSink() = default;
    NetworkSink(const NetworkSink&) = default;
    NetworkSink& operator=(const NetworkSink&) = default;
};
