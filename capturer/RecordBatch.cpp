#include "capturer/RecordBatch.h"

#include <cerrno>
#include <span>
#include <unistd.h>

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

RecordBatch::RecordBatch(int output) : fd(output) {}

void RecordBatch::Take(const CaptureRecord& record) {
    if (kSize - used < record.EncodedSize()) {
        Write();
    }
    // Seconds compared as the difference of 32-bit seconds, so that the turn of the counter
    // changes nothing.
    const auto before = [](std::uint32_t a, std::uint32_t b) {
        return static_cast<std::int32_t>(a - b) < 0;
    };
    if (record.kind == CaptureRecord::Kind::Frame) {
        if (!framesSinceEnd || before(latestFrameSecond, record.second)) {
            latestFrameSecond = record.second;
        }
        framesSinceEnd = true;
    } else if (record.kind == CaptureRecord::Kind::SecondEnd) {
        // Frames of a later second than the one ended (handed over with it, before their own
        // second ended) still wait for their second's end record.
        framesSinceEnd = framesSinceEnd && before(record.length, latestFrameSecond);
    }
    used += record.Encode(std::span<std::uint8_t>(buffer.get() + used, kSize - used));
}

void RecordBatch::Write() {
    if (used > 0 && !broken) {
        broken = !WriteAll(fd, buffer.get(), used);
    }
    used = 0;
}
