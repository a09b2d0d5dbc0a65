#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "nettotals/NetworkTotal.h"
#include "report/ReportApps.h"
#include "storage/CalendarDay.h"
#include "storage/CountingSpans.h"
#include "storage/ProfileCopy.h"

// The Prometheus text exposition format (version 0.0.4), for node_exporter's textfile
// collector or any scraper of that format. Per profile (label `profile`) and direction (label
// `direction`: download, upload): ratewick_traffic_bytes_total, a counter of the whole saved
// history, and ratewick_today_bytes, a gauge of `today`. Per profile with a data plan, gauges
// of the period holding `today`: ratewick_plan_allowance_bytes, ratewick_plan_used_bytes,
// ratewick_plan_warning_bytes (where its warning level lies), ratewick_plan_forecast_bytes and
// ratewick_plan_period_end_timestamp_seconds (the local midnight that ends its last day, as
// Unix time), and, when `gaps` knows when Ratewick ran, ratewick_plan_uncounted_seconds (the
// time of the period up to now that Ratewick did not run, so its figures leave out).
// ratewick_last_save_timestamp_seconds, without labels, is when the profiles were last saved
// (`lastSaved`, Unix time), so that a meter that stopped can be alerted on. Label values are
// escaped (\\, \", \n); text that is not valid UTF-8 has each bad byte replaced by U+FFFD. A family
// without samples is left out.
//
// With `apps` (`--by app`: one entry per profile, ProfileApps::whole filled), the counter
// ratewick_app_traffic_bytes_total (labels profile, app, direction) of each profile's
// kTopApplications applications with the most traffic over the whole history, and of the rest
// summed as app="other" (an application whose id is "other" is counted there too), so that a
// profile has at most kTopApplications + 1 series per direction.
inline constexpr std::size_t kTopApplications = 20;
std::string PrometheusReport(const std::vector<ProfileCopy>& profiles, CalendarDay today,
                             std::optional<std::time_t> lastSaved = std::nullopt,
                             PlanGaps gaps = {}, const std::vector<ProfileApps>* apps = nullptr);

// `--by network`: the host's traffic per network over the whole saved history (`whole`, largest
// first), as the counter ratewick_network_traffic_bytes_total{network, direction} of the
// kTopNetworks networks with the most and the rest summed as network="other", and the gauge
// ratewick_network_info{network, name} 1 naming each network shown, so that a renamed network
// stays one series. Nothing when there are no networks. Appended to PrometheusReport's text.
inline constexpr std::size_t kTopNetworks = 20;
std::string PrometheusNetworks(const std::vector<NetworkTotal>& whole);
