#pragma once

#include <string>
#include <vector>

#include "storage/CalendarDay.h"

// The NetworkManager connections Ratewick marked metered at a plan's allowance, each with what
// it must be set back to and when, so that the mark is undone at the next period, when the
// plan or its action goes away or the profile does, also after a restart. State, not settings:
// kept in ${XDG_STATE_HOME:-~/.local/state}/ratewick/metered-marks, rewritten atomically after
// every change.
class MeteredMarks final {
  public:
    struct Mark final {
        std::string uuid;    // the connection's UUID
        int previous = 0;    // its "connection.metered" before (0 unknown, 2 no; never 1)
        std::string profile; // whose allowance it was
        CalendarDay periodFirst{};
        bool operator==(const Mark&) const = default;
    };

    // The mark on connection `uuid`, or null.
    const Mark* Find(const std::string& uuid) const;
    // Adds `mark`, replacing one on the same connection.
    void Add(const Mark& mark);
    // False when there was none.
    bool Remove(const std::string& uuid);

    static std::string DefaultPath();
    // Reads `path` (missing: no marks). Lines that do not read are skipped and the rest kept,
    // so a damaged line costs at most the undoing of its own mark; false with `reason` when the
    // file could not be read at all (no marks then).
    bool Load(const std::string& path, std::string& reason);
    bool Save(const std::string& path, std::string& reason) const;

    std::vector<Mark> marks;
};
