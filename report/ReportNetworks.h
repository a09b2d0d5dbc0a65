#pragma once

#include <optional>
#include <vector>

#include "nettotals/NetworkDayRow.h"
#include "nettotals/NetworkTotal.h"
#include "nettotals/NetworkTotalsResult.h"
#include "report/ReportFields.h"
#include "storage/CalendarDay.h"

class NetworkTotalsStore;

// The host's per-network figures as a report shows them (`--by network`), read from the
// network totals store before anything is written. Every stored day is read once; the figures
// are made from those rows. Totals are largest first (equal ones by network id).
struct ReportNetworks final {
    std::vector<NetworkDayRow> days;     // CSV: each day listed, by day and then network id
    std::vector<NetworkTotal> listed;    // JSON: over the days listed; text: over --from to --to
    std::vector<NetworkTotal> today;     // text
    std::vector<NetworkTotal> thisMonth; // text: from the month's first day to today
    std::vector<NetworkTotal> whole;     // Prometheus: the whole saved history
    // The first and last day any network has; empty when none has any.
    std::optional<ReportRange> span;
};

// Reads every stored row of `store` (open) and fills `networks`; `listed` is filled for the
// days the report lists, which the caller sets with SetListed once it knows them (the span of
// the stored rows may widen them).
NetworkTotalsResult ReadReportNetworks(const NetworkTotalsStore& store, CalendarDay today,
                                       ReportNetworks& networks);
// Fills `days` and `listed` for the days from `listed.first` to `listed.last`.
void SetListed(ReportNetworks& networks, ReportRange listed);
