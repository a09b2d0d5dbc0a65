/*
 * Times saving and summing per-application daily rows in an on-disk AppTotalsStore. Both
 * benchmarks open a store in a fresh temporary directory, fill it before the timed loop, then
 * repeat one Save or one Totals call. The directory is declared before the store, so the store is
 * destroyed first and its files are removed afterwards.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include "apptotals/AppTotalsStore.h"

namespace {

constexpr int kApplications = 200;

// A data directory that lives for one benchmark.
class BenchDirectory final {
  public:
    BenchDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ratewick-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable string; on failure path stays
        // empty.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    // A copy would remove the same directory a second time, possibly while the other is still
    // using it.
    BenchDirectory(const BenchDirectory&) = delete;
    BenchDirectory& operator=(const BenchDirectory&) = delete;
    ~BenchDirectory() {
        // With an error_code a failed removal throws no filesystem_error, which would terminate
        // the program from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    const std::string& Path() const { return path; }

  private:
    std::string path;
};

std::vector<AppDayRow> DayBatch(CalendarDay day) {
    std::vector<AppDayRow> batch;
    for (int app = 0; app < kApplications; ++app) {
        batch.push_back({"Home", day, "app-org.example.Application" + std::to_string(app),
                         "Application " + std::to_string(app),
                         static_cast<std::uint64_t>(1000 + app), 100});
    }
    return batch;
}

// One save of a day's increments for 200 applications that already have rows that day (the
// steady state: every save after the first of the day updates), committed to the disk.
void BM_SaveDayOf200Applications(benchmark::State& state) {
    BenchDirectory directory;
    AppTotalsStore store;
    if (!store.Open(directory.Path()).ok) {
        state.SkipWithError("could not open the store");
        return;
    }
    const std::vector<AppDayRow> batch = DayBatch({2026, 3, 1});
    // Untimed, so that the first timed save already finds its rows.
    store.Save(batch);
    for (auto _ : state) {
        if (!store.Save(batch).ok) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kApplications);
}
BENCHMARK(BM_SaveDayOf200Applications)->Unit(benchmark::kMillisecond);

// Totals per application over a 31-day month of 200 applications' rows.
void BM_MonthTotalsOf200Applications(benchmark::State& state) {
    BenchDirectory directory;
    AppTotalsStore store;
    if (!store.Open(directory.Path()).ok) {
        state.SkipWithError("could not open the store");
        return;
    }
    for (int day = 1; day <= 31; ++day) {
        store.Save(DayBatch({2026, 3, day}));
    }
    std::vector<AppTotal> totals;
    for (auto _ : state) {
        store.Totals("Home", {2026, 3, 1}, {2026, 3, 31}, totals);
        benchmark::DoNotOptimize(totals.data());
    }
    // Counts stored rows, not returned totals: 31 x 200 = 6,200 per iteration.
    state.SetItemsProcessed(state.iterations() * 31 * kApplications);
}
BENCHMARK(BM_MonthTotalsOf200Applications)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
