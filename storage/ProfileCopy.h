#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/DataPlan.h"
#include "storage/IpFilter.h"
#include "storage/PortFilter.h"
#include "storage/YearHistory.h"

// The saved part of a profile, taken under the profile lock so that the file can be formatted
// and written without it. Plain values only: copying one costs a few allocations and a copy of
// the day cells, and no XML library call.
struct ProfileCopy final {
    std::string name;
    std::string ip;
    std::string network;
    std::vector<IpFilter> ipFilters;
    std::vector<PortFilter> portFilters;
    std::vector<YearHistory> years;
    std::optional<DataPlan> plan;
};
