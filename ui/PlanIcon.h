#pragma once

#include <QColor>
#include <QIcon>
#include <QRect>

#include "storage/DataPlan.h"

// The tray icon of a profile with a data plan: the application icon with a thin bar along its
// bottom edge, filled as far as the allowance is used, green below the warning level, amber
// from it, red once the allowance is used up. Drawn for every tray size at device pixel ratios
// 1 and 2, so that no tray scales a bar it was not drawn for.
class PlanIcon final {
  public:
    enum class Level { Normal, Warning, Over };

    // What the icon shows. The use is in whole percent of the allowance (0..100; anything over
    // the allowance shows full): the smallest step a 96-device-pixel bar shows, so the icon is
    // redrawn at most a hundred times a period, never for a change that cannot be seen.
    struct State final {
        int percent = 0;
        Level level = Level::Normal;
        bool operator==(const State&) const = default;
    };

    // The logical sizes drawn (a tray asks for one of these; 64 for large panels).
    static constexpr int kSizes[] = {16, 22, 24, 32, 48, 64};

    // `usedBytes` against a valid plan's allowance and warning level.
    static State StateOf(double usedBytes, const DataPlan& plan);
    // `base` (the application icon) with the bar of `state`.
    static QIcon Draw(const QIcon& base, State state);

    // The bar's track (the whole bottom strip) in an icon `devicePixels` wide and high.
    static QRect TrackRect(int devicePixels);
    // How many device pixels of the track are filled for `percent`: at least one for any use
    // above 0, the whole track at 100.
    static int FilledWidth(int devicePixels, int percent);
    static QColor BarColour(Level level);
    static QColor TrackColour();
};
