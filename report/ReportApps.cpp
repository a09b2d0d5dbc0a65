/*
 * Reads the application totals that one kind of report needs into one ProfileApps per profile, in
 * the order of `profiles`. ReadProfileApps picks the lists to fill by `figures` and leaves the
 * others empty. Ranges are cut to the storable days before the store is asked, mostly in
 * TotalsOver. The first failure ends the work and is returned.
 */
#include "report/ReportApps.h"

#include <algorithm>

#include "apptotals/AppTotalsStore.h"
#include "storage/PlanStatus.h"

namespace {

constexpr CalendarDay kFirstStored{0, 1, 1};
constexpr CalendarDay kLastStored{9999, 12, 31};

// Totals over [first, last] clipped to the days the store can hold; none when nothing is left.
AppTotalsResult TotalsOver(const AppTotalsStore& store, const std::string& profile,
                           CalendarDay first, CalendarDay last, std::vector<AppTotal>& totals) {
    first = std::max(first, kFirstStored);
    last = std::min(last, kLastStored);
    // A range wholly outside turns around when cut: one starting in year 10000 now ends on
    // 9999-12-31, before its start. That is an empty success, not an error.
    if (last < first) {
        totals.clear();
        return AppTotalsResult::Success();
    }
    return store.Totals(profile, first, last, totals);
}

} // namespace

AppTotalsResult ReadProfileApps(const AppTotalsStore& store,
                                const std::vector<ProfileCopy>& profiles, AppFigures figures,
                                CalendarDay today, ReportRange listed, bool rangeAsked,
                                std::vector<ProfileApps>& apps) {
    apps.assign(profiles.size(), ProfileApps{});
    AppTotalsResult result = AppTotalsResult::Success();
    // Keeps the first failure. The argument is evaluated before the call, so later reads for the
    // same profile still run; the loop then stops.
    const auto read = [&](AppTotalsResult step) {
        if (result.ok && !step.ok) {
            result = std::move(step);
        }
    };
    for (std::size_t p = 0; p < profiles.size() && result.ok; ++p) {
        const ProfileCopy& profile = profiles[p];
        ProfileApps& into = apps[p];
        switch (figures) {
        case AppFigures::CsvDays: {
            const CalendarDay first = std::max(listed.first, kFirstStored);
            const CalendarDay last = std::min(listed.last, kLastStored);
            if (!(last < first)) {
                read(store.Rows(profile.name, first, last, into.days));
            }
            break;
        }
        case AppFigures::JsonListed:
            read(TotalsOver(store, profile.name, listed.first, listed.last, into.listed));
            break;
        case AppFigures::Text:
            read(TotalsOver(store, profile.name, today, today, into.today));
            read(TotalsOver(store, profile.name, CalendarDay{today.year, today.month, 1}, today,
                            into.thisMonth));
            if (rangeAsked) {
                read(TotalsOver(store, profile.name, listed.first, listed.last, into.listed));
            }
            if (profile.plan && profile.plan->IsValid()) {
                CalendarDay first;
                CalendarDay last;
                // The period can end after `today`; it is read whole.
                PlanStatus::PeriodHolding(*profile.plan, today, first, last);
                read(TotalsOver(store, profile.name, first, last, into.planPeriod));
            }
            break;
        case AppFigures::PrometheusWhole:
            read(TotalsOver(store, profile.name, kFirstStored, kLastStored, into.whole));
            break;
        }
    }
    // Callers get either an entry for each profile or none, no partly filled list.
    if (!result.ok) {
        apps.clear();
    }
    return result;
}
