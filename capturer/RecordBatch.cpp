#include "RecordBatch.h"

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
    framesSinceEnd = framesSinceEnd || record.kind == CaptureRecord::Kind::Frame;
    if (record.kind == CaptureRecord::Kind::SecondEnd) {
        framesSinceEnd = false;
    }
    used += record.Encode(std::span<std::uint8_t>(buffer.get() + used, kSize - used));
}

void RecordBatch::Write() {
    if (used > 0 && !broken) {
        broken = !WriteAll(fd, buffer.get(), used);
    }
    used = 0;
}
