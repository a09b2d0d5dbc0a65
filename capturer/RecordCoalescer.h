#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "packets/CaptureRecord.h"

// Gathers the frames that account alike (CaptureRecord::AccountAlike: of the same second of
// arrival among other things) into one record each, so that a flood or a bulk transfer crosses
// the pipe, and is accounted, once per kind of frame and second rather than once per frame. Up to
// kSlots kinds are gathered at once (a transfer's data and its acknowledgements, a few flows beside
// them); a frame of a further kind sends the oldest kind on first. Totals do not depend on the
// order of frames within a block, so records of different kinds may leave in another order than
// their frames came; the gathered records themselves leave oldest first. Allocates nothing after
// construction; the sink is called with records whose bytes live in this object.
class RecordCoalescer final {
  public:
    // Where gathered records go, once per record (never per frame). The record and its bytes
    // are lent for the call only.
    class Sink {
      public:
        virtual void Take(const CaptureRecord& record) = 0;

      protected:
        Sink() = default;
        Sink(const Sink&) = default;
        Sink& operator=(const Sink&) = default;
        ~Sink() = default;
    };
    static constexpr std::size_t kSlots = 8;

    // Borrows `sink`, which must outlive the coalescer.
    explicit RecordCoalescer(Sink& sink);
    RecordCoalescer(const RecordCoalescer&) = delete;
    RecordCoalescer& operator=(const RecordCoalescer&) = delete;

    // One captured frame record (repeat 1, or more when already gathered elsewhere).
    void Add(const CaptureRecord& frame);
    // Sends every gathered record, oldest first, and empties the slots.
    void Flush();
    // The gathered record by totals that a frame joined or opened last; null when there is
    // none. A transfer's super-packets join it between the acknowledgements sent beside them.
    const CaptureRecord* LastByTotals() const {
        return totals < used ? &slots[totals].record : nullptr;
    }
    // Adds one frame that accounts like LastByTotals(), by its totals, when that record has
    // room for one more frame; false otherwise (nothing changed).
    bool JoinLastByTotals(std::uint32_t wireBytes, std::uint32_t wireDatagrams);
    // The gathered record that Add compares a frame with first (the one the last frame joined
    // or opened); null when none is. The datagrams of a
    // flood join it one after another.
    const CaptureRecord* Last() const { return used < 1 ? nullptr : &slots[last].record; }
    // Adds one frame of repeat 1 that accounts like Last(), which is not by totals, when that
    // record has room for one more frame; false otherwise (nothing changed). What Add does
    // with such a frame, without comparing or copying its bytes.
    bool JoinLast();
    // Whether any record is gathered.
    bool Holding() const { return used > 0; }

  private:
    struct Slot {
        CaptureRecord record;
        std::size_t alikeEnd = 0; // CaptureRecord::AlikeEnd(record)
        std::array<std::uint8_t, CaptureRecord::kMaxCaptured> bytes{};
    };
    void Open(Slot& slot, const CaptureRecord& frame);
    void Gather(const CaptureRecord& frame);

    Sink& sink;
    std::array<Slot, kSlots> slots{};
    std::size_t used = 0;        // slots holding a record, filled from 0
    std::size_t oldest = 0;      // once all are used: the slot opened first, the next one sent on
    std::size_t last = 0;        // slot of the last frame, asked first
    std::size_t totals = kSlots; // slot of the last frame by totals; kSlots when none
};
