// The report of 100 profiles with ten years of day totals each, in every format: reading the
// files and formatting, as `ratewick --report` does (output to /dev/null).
//
// Also: `report_bench --make-profiles DIRECTORY` writes that profiles directory, for measuring
// the real program (bench/report/run-report-bench.sh).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "platform/MemoryTuning.h"
#include "report/ReportOptions.h"
#include "report/ReportProfiles.h"
#include "report/ReportRun.h"
#include "storage/ProfileFile.h"

namespace {

// The years run from 2017 to 2026, so the last one is the year of kToday. Its days after 16
// December are filled as well.
constexpr int kProfiles = 100;
constexpr int kFirstYear = 2017;
constexpr int kYears = 10;
constexpr CalendarDay kToday{2026, 12, 16};

// Every day of ten years counted both ways; filters as a typical profile has them.
bool MakeProfiles(const std::string& prefix) {
    for (int i = 0; i < kProfiles; ++i) {
        ProfileCopy profile;
        profile.name = "Profile " + std::to_string(i);
        profile.ip = "192.168.1." + std::to_string(i % 250);
        // The parsed parts repeat the text pattern: -1 stands where the text has an asterisk.
        profile.ipFilters.push_back(IpFilter{true, "10.0.*.*", {10, 0, -1, -1}});
        profile.portFilters.push_back(PortFilter{true, 443});
        for (int y = 0; y < kYears; ++y) {
            YearHistory history;
            history.year = kFirstYear + y;
            for (int m = 0; m < YearHistory::kMonths; ++m) {
                // DaysInMonth takes months from 1, while cells counts months and days from 0.
                // Stopping at the month's real length leaves days such as 30 February at their
                // initial value.
                const int days = CalendarDay::DaysInMonth(history.year, m + 1);
                for (int d = 0; d < days; ++d) {
                    // The amounts differ by day, month and profile. For profile 3 on 1 February (m
                    // = 1, d = 0) they are 1234570 and 197530.
                    history.cells[m][d] = {1234567.0 * (d + 1) + i, 98765.0 * (m + 1) + d};
                }
            }
            profile.years.push_back(history);
        }
        std::string reason;
        // The first failure ends the run, and the files written before it stay in place.
        if (!WriteProfileFile(profile, prefix, ProfileFileName(profile.name), reason)) {
            std::fprintf(stderr, "cannot write profile %d: %s\n", i, reason.c_str());
            return false;
        }
    }
    return true;
}

// A profiles directory for the whole benchmark run.
class BenchDirectory final {
  public:
    BenchDirectory() {
        // mkdtemp replaces the six X's in this buffer, so the string has to be writable.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ratewick-report-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            // The path is kept before the profiles are written, so that the destructor also
            // removes a half-filled directory.
            path = pattern;
            made = MakeProfiles(Prefix());
        }
    }
    // The destructor deletes the tree, so a copy would remove it while the other object still uses
    // it.
    BenchDirectory(const BenchDirectory&) = delete;
    BenchDirectory& operator=(const BenchDirectory&) = delete;
    ~BenchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string Prefix() const { return path + "/"; }
    bool Made() const { return made; }

  private:
    std::string path;
    bool made = false;
};

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

void BM_Report(benchmark::State& state, ReportOptions::Format format) {
    // Built at the first call and removed at exit. The library may call this function several
    // times per format, and all four formats share the one directory, so its writing stays outside
    // the timed loop.
    static BenchDirectory dir;
    if (!dir.Made()) {
        state.SkipWithError("the profiles could not be written");
        return;
    }
    const std::unique_ptr<std::FILE, FileClose> sink(std::fopen("/dev/null", "w"));
    ReportOptions options;
    options.format = format;
    for (auto _ : state) {
        // The fixed day keeps the report independent of the date of the run.
        if (RunReport(options, dir.Prefix(), kToday, sink.get(), stderr) != 0) {
            state.SkipWithError("the report failed");
            return;
        }
    }
    // The peak belongs to the whole process so far, writing the profiles included, so a format
    // cannot show less than one that ran before it. Linux gives it in KiB: 51200 becomes 50.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetItemsProcessed(state.iterations() * kProfiles);
}
// The reading alone (the files through the profile reader), which the formats share.
void BM_ReadProfiles(benchmark::State& state) {
    // A separate directory from the one in BM_Report, since each function has its own static.
    static BenchDirectory dir;
    for (auto _ : state) {
        const ReportProfiles read = ReportProfiles::Read(dir.Prefix());
        if (read.profiles.size() != kProfiles) {
            state.SkipWithError("the profiles could not be read");
            return;
        }
    }
}
BENCHMARK(BM_ReadProfiles)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_Report, text, ReportOptions::Format::Text)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, csv, ReportOptions::Format::Csv)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, json, ReportOptions::Format::Json)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Report, prometheus, ReportOptions::Format::Prometheus)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, and no benchmark runs in this mode.
    // The directory is left for the caller.
    if (argc == 3 && std::strcmp(argv[1], "--make-profiles") == 0) {
        std::string prefix = argv[2];
        if (prefix.empty() || prefix.back() != '/') {
            prefix += '/';
        }
        std::filesystem::create_directories(prefix);
        return MakeProfiles(prefix) ? 0 : 1;
    }
    // As the program does before its report.
    TuneMemoryAllocator();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
