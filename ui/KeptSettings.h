#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QPoint>

// What the main window keeps from one run to the next. The defaults are the design's start:
// kilobytes, 30 graph samples, no remembered place, not in the tray.
struct KeptSettings final {
    // Bytes per displayed unit: 1, 1000, 1000000 or 1000000000.
    std::uint32_t rateDivisor = 1000;
    // Graph samples per series: 0 to 60 in steps of 10.
    std::uint32_t graphHistory = 30;
    // The window's client area (inside the frame) top-left corner in virtual-desktop pixels,
    // as last shown.
    std::optional<QPoint> place;
    // The run ended with the window in the tray: the next one starts there too.
    bool inTray = false;
    // The selected profile's name (its bytes); empty: the first profile.
    std::string selectedProfile;
    // The question "start at login?" has been answered (no, or yes and done): it is not asked
    // again, whatever the autostart entry becomes later.
    bool startAtLoginOffered = false;

    bool operator==(const KeptSettings&) const = default;
};
