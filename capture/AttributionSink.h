#pragma once

#include <cstdint>

#include "capture/FlowKey.h"
#include "storage/CalendarDay.h"

// Receives, from the profiles' accounting, what each profile counted of each datagram, so that
// the profile's day totals can be split by the application that sent or received it.
//
// Called on the capture thread with the profile lock held (the same hold in which the bytes
// were added to the profile's day totals), once per profile that counted a datagram; so an
// implementation sees the counting in the order it happened and needs no lock of its own for
// it. It must not block and must not allocate.
class AttributionSink {
  public:
    virtual ~AttributionSink() = default;

    // `profile`: the profile's position in the profile list; `flow`: the datagram's flow as seen
    // from that profile's side (its local end is the profile's address when the profile is
    // bound to one); `bytes`: exactly what the profile's day total of `day` got, as a download
    // when `isDown`.
    virtual void Count(std::size_t profile, const FlowKey& flow, std::uint32_t bytes, bool isDown,
                       CalendarDay day) = 0;

  protected:
    AttributionSink() = default;
    AttributionSink(const AttributionSink&) = default;
    AttributionSink& operator=(const AttributionSink&) = default;
};
