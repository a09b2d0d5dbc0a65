#include "RecordCoalescer.h"

#include <algorithm>
#include <cstring>

RecordCoalescer::RecordCoalescer(Sink recordSink, void* sinkContext)
    : sink(recordSink), context(sinkContext) {}

void RecordCoalescer::Open(Slot& slot, const CaptureRecord& frame) {
    slot.record = frame;
    const std::size_t size = std::min(frame.bytes.size(), slot.bytes.size());
    std::memcpy(slot.bytes.data(), frame.bytes.data(), size);
    slot.record.bytes = std::span<const std::uint8_t>(slot.bytes.data(), size);
    slot.alikeEnd = CaptureRecord::AlikeEnd(slot.record);
}

void RecordCoalescer::Add(const CaptureRecord& frame) {
    Gather(frame);
    if (slots[last].record.byTotals) {
        totals = last;
    } else if (totals == last) {
        totals = kSlots; // that record left and a kind not by totals took its slot
    }
}

void RecordCoalescer::Gather(const CaptureRecord& frame) {
    const auto gather = [&](std::size_t index) {
        Slot& slot = slots[index];
        if (!CaptureRecord::AccountAlike(slot.record, frame, slot.alikeEnd)) {
            return false;
        }
        if (std::uint32_t{slot.record.repeat} + frame.repeat > CaptureRecord::kMaxRepeat) {
            // Full: what it holds leaves, and the kind starts again here. The slot's place in
            // the order stays; the order of a kind's own records is kept.
            sink(context, slot.record);
            Open(slot, frame);
        } else {
            slot.record.repeat = static_cast<std::uint16_t>(slot.record.repeat + frame.repeat);
            // Within range: each frame's totals are at most 1/kMaxRepeat of the limit.
            slot.record.wireBytes += frame.wireBytes;
            slot.record.wireDatagrams += frame.wireDatagrams;
        }
        last = index;
        return true;
    };
    if (used > 0 && gather(last)) {
        return;
    }
    for (std::size_t i = 0; i < used; ++i) {
        if (i != last && gather(i)) {
            return;
        }
    }
    if (used < kSlots) {
        last = used++;
        Open(slots[last], frame);
        return;
    }
    sink(context, slots[oldest].record);
    Open(slots[oldest], frame);
    last = oldest;
    oldest = (oldest + 1) % kSlots;
}

bool RecordCoalescer::JoinLastByTotals(std::uint32_t wireBytes, std::uint32_t wireDatagrams) {
    if (totals >= used) {
        return false;
    }
    CaptureRecord& record = slots[totals].record;
    if (record.repeat >= CaptureRecord::kMaxRepeat) {
        return false;
    }
    ++record.repeat;
    record.wireBytes += wireBytes;
    record.wireDatagrams += wireDatagrams;
    last = totals;
    return true;
}

bool RecordCoalescer::JoinLast() {
    if (used == 0) {
        return false;
    }
    // `totals` never names a record that is not by totals, so Add would leave it as it is.
    CaptureRecord& record = slots[last].record;
    if (record.byTotals || record.repeat >= CaptureRecord::kMaxRepeat) {
        return false;
    }
    ++record.repeat;
    return true;
}

void RecordCoalescer::Flush() {
    const std::size_t first = used == kSlots ? oldest : 0;
    for (std::size_t i = 0; i < used; ++i) {
        sink(context, slots[(first + i) % kSlots].record);
    }
    used = 0;
    oldest = 0;
    last = 0;
    totals = kSlots;
}

void RecordCoalescer::FlushThrough(std::uint32_t second) {
    const auto due = [second](const Slot& slot) {
        const auto ahead = static_cast<std::int32_t>(slot.record.second - second);
        return ahead <= 0 || ahead > kSecondsAhead;
    };
    // Called on every wake-up of the capture process; most find nothing due.
    if (std::none_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(used), due)) {
        return;
    }
    // The slots in the order they were opened, then the kept ones moved to the front in that
    // order, so that the oldest is slot 0 again and `used` counts them.
    const std::size_t first = used == kSlots ? oldest : 0;
    std::array<std::size_t, kSlots> order{};
    for (std::size_t i = 0; i < used; ++i) {
        order[i] = (first + i) % kSlots;
    }
    std::size_t kept = 0;
    std::array<Slot, kSlots> keep{};
    for (std::size_t i = 0; i < used; ++i) {
        Slot& slot = slots[order[i]];
        if (due(slot)) {
            sink(context, slot.record);
        } else {
            // The copy's bytes are its own: the slot they came from may be refilled below.
            Slot& copy = keep[kept++];
            copy = slot;
            copy.record.bytes =
                std::span<const std::uint8_t>(copy.bytes.data(), slot.record.bytes.size());
        }
    }
    for (std::size_t i = 0; i < kept; ++i) {
        Open(slots[i], keep[i].record);
    }
    used = kept;
    oldest = 0;
    last = 0;
    totals = kSlots;
}
