#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "capturer/RecordCoalescer.h"
#include "packets/CaptureRecord.h"

// The records the capture program has made but not yet written, and their writing to its
// output (the pipe to the windows' process) with as few system calls as a wake-up allows: all
// it holds in one write (more only when a block of many kinds of frames makes more records than
// it holds). The sink of the program's RecordCoalescer.
//
// Owns its buffer, allocated once and not filled in advance: only as much of it becomes
// resident as the busiest wake-up writes. Borrows the descriptor. Its only system call is
// write(2), and only from Write() or a Take() that finds the buffer full.
class RecordBatch final : public RecordCoalescer::Sink {
  public:
    static constexpr std::size_t kSize = 256u << 10;

    explicit RecordBatch(int fd);
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

    // Appends `record`, writing what is held first when it does not fit.
    void Take(const CaptureRecord& record) override;
    // Writes everything held (nothing once the reader is gone) and empties the batch.
    void Write();

    bool Empty() const { return used == 0; }
    // The reader is gone (EPIPE) or the output failed: nothing more is written.
    bool Broken() const { return broken; }
    // Frame records were taken whose second no second-end record has ended yet.
    bool FramesSinceEnd() const { return framesSinceEnd; }

  private:
    int fd;
    std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
    std::size_t used = 0;
    bool broken = false;
    bool framesSinceEnd = false;
    // The latest second of the frame records taken since framesSinceEnd was last false.
    std::uint32_t latestFrameSecond = 0;
};

// Writes all of `data` to `fd`, again after EINTR; false on any other failure.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size);
