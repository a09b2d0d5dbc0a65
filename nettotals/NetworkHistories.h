#pragma once

#include <string>
#include <vector>

#include "nettotals/NetworkDayRow.h"
#include "storage/Profile.h"

// The networks' day totals shaped as profiles, for the windows that show day totals by
// profile (the History window): one Profile per network, named "Network: <name>" (the name of
// its latest day, or its id when it has none; a name two networks share gets the id after it),
// with its day totals in `years` (by year, ascending), no address and no plan. Read only: these
// profiles are never counted into or saved.
inline constexpr const char* kNetworkHistoryPrefix = "Network: ";
std::vector<Profile> NetworkHistories(const std::vector<NetworkDayRow>& rows);
