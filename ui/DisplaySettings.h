#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// The main window's display settings for the current run (kept between runs through
// SettingsFile by the main window). Written by the Options window on the UI thread; `rateDivisor`
// is also read on the rate meter's thread.
struct DisplaySettings final {
    // The legal values of rateDivisor, in the order of the Options window's data-rate selector.
    static constexpr std::array<std::uint32_t, 4> kRateDivisors = {1u, 1000u, 1000000u,
                                                                   1000000000u};
    // graphHistory moves in steps of this many samples (one slider position) up to the maximum.
    static constexpr std::uint32_t kGraphStep = 10;
    static constexpr std::uint32_t kGraphHistoryMax = 60;

    // Bytes per displayed unit: one of kRateDivisors.
    std::atomic<std::uint32_t> rateDivisor{1000};
    // Graph samples per series, 0 to 60.
    std::atomic<std::uint32_t> graphHistory{30};
};
