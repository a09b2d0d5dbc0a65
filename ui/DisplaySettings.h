#pragma once

#include <atomic>
#include <cstdint>

// The main window's display settings for the current run (kept between runs through
// SettingsFile by the main window). Written by the Options window on the UI thread; `rateDivisor`
// is also read on the rate meter's thread.
struct DisplaySettings final {
    // Bytes per displayed unit: 1, 1000, 1000000 or 1000000000.
    std::atomic<std::uint32_t> rateDivisor{1000};
    // Graph samples per series, 0 to 60.
    std::atomic<std::uint32_t> graphHistory{30};
};
