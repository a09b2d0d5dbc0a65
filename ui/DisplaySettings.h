#pragma once

#include <atomic>
#include <cstdint>

// The main window's display settings, kept in memory for the current run only. Written by the
// Options window on the UI thread; `rateDivisor` is also read on the rate meter's thread.
struct DisplaySettings final {
    // Bytes per displayed unit: 1, 1000, 1000000 or 1000000000.
    std::atomic<std::uint32_t> rateDivisor{1000};
    // Graph samples per series, 0 to 60.
    std::atomic<std::uint32_t> graphHistory{30};
};
