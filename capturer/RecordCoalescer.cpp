#include "capturer/RecordCoalescer.h"

#include <algorithm>
#include <cstring>

RecordCoalescer::RecordCoalescer(Sink& recordSink) : sink(recordSink) {}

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
            sink.Take(slot.record);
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
    sink.Take(slots[oldest].record);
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
        sink.Take(slots[(first + i) % kSlots].record);
    }
    used = 0;
    oldest = 0;
    last = 0;
    totals = kSlots;
}
