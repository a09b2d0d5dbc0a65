#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include "platform/MemoryTuning.h"
#include "storage/ProfileFile.h"
#include "storage/ProfileStore.h"

namespace {

constexpr int kProfiles = 100;
// Many profiles, for the time a save keeps the profile lock.
constexpr int kManyProfiles = 1000;

// A profiles directory that lives for the whole benchmark run.
class BenchDirectory final {
  public:
    BenchDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ratewick-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    BenchDirectory(const BenchDirectory&) = delete;
    BenchDirectory& operator=(const BenchDirectory&) = delete;
    ~BenchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string Prefix() const { return path + "/"; }

  private:
    std::string path;
};

// `count` profiles, each with a few filters and traffic both ways on every day of one year.
void FillStore(ProfileStore& store, int count = kProfiles) {
    store.profiles.clear();
    store.profiles.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Profile profile;
        profile.name = "Profile " + std::to_string(i);
        profile.ip = "192.168.1." + std::to_string(i % 250);
        profile.AddIpFilter("10.0.*.*", true);
        profile.AddIpFilter("192.168.1." + std::to_string(i % 250), true);
        profile.AddPortFilter(true, 80);
        profile.AddPortFilter(true, 443);
        YearHistory history;
        history.year = 2024;
        for (int m = 0; m < YearHistory::kMonths; ++m) {
            for (int d = 0; d < 30; ++d) {
                history.cells[m][d] = {1234567.0 * (d + 1) + i, 98765.0 * (m + 1) + d};
            }
        }
        profile.years.push_back(history);
        store.profiles.push_back(profile);
    }
}

void BM_SaveProfiles(benchmark::State& state) {
    BenchDirectory dir;
    ProfileStore store;
    FillStore(store);
    for (auto _ : state) {
        store.SaveProfiles(dir.Prefix());
    }
    state.SetItemsProcessed(state.iterations() * kProfiles);
}
BENCHMARK(BM_SaveProfiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// How long a packet can wait for the profile lock while 1,000 profiles are saved: a second
// thread takes and releases the lock in a loop, as the receive threads do for every packet,
// and the longest single wait is reported (max_lock_wait_ms), beside the save's own time.
void BM_SaveLockWait(benchmark::State& state) {
    BenchDirectory dir;
    ProfileStore store;
    FillStore(store, kManyProfiles);
    double longestWait = 0.0;
    for (auto _ : state) {
        std::atomic<bool> saving{true};
        double longest = 0.0;
        std::thread packets([&] {
            while (saving.load(std::memory_order_relaxed)) {
                const auto before = std::chrono::steady_clock::now();
                store.Read([](const std::vector<Profile>&) {});
                const std::chrono::duration<double, std::milli> waited =
                    std::chrono::steady_clock::now() - before;
                longest = std::max(longest, waited.count());
                std::this_thread::yield();
            }
        });
        store.SaveProfiles(dir.Prefix());
        saving = false;
        packets.join();
        longestWait = std::max(longestWait, longest);
    }
    state.counters["max_lock_wait_ms"] = longestWait;
    state.SetItemsProcessed(state.iterations() * kManyProfiles);
}
BENCHMARK(BM_SaveLockWait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The part of a save that runs under the profile lock: the copy of 1,000 profiles.
void BM_SaveCopyUnderLock(benchmark::State& state) {
    ProfileStore store;
    FillStore(store, kManyProfiles);
    for (auto _ : state) {
        std::vector<ProfileCopy> copies;
        store.Edit([&](std::vector<Profile>& list) {
            copies.reserve(list.size());
            for (const Profile& profile : list) {
                copies.push_back(CopyOfProfile(profile));
            }
            benchmark::DoNotOptimize(copies.data());
        });
    }
    state.SetItemsProcessed(state.iterations() * kManyProfiles);
}
BENCHMARK(BM_SaveCopyUnderLock)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadProfiles(benchmark::State& state) {
    BenchDirectory dir;
    {
        ProfileStore store;
        FillStore(store);
        store.SaveProfiles(dir.Prefix());
    }
    ProfileStore store;
    for (auto _ : state) {
        store.LoadProfiles("192.168.1.1 ", dir.Prefix());
        benchmark::DoNotOptimize(store.profiles.data());
    }
    if (store.profiles.size() != kProfiles + 1) {
        state.SkipWithError("not every profile was loaded");
    }
    state.SetItemsProcessed(state.iterations() * kProfiles);
}
BENCHMARK(BM_LoadProfiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up with a hostile file just under the size limit: 8 MB of day lines over every year
// the reader takes (1 to 9999), each year met again and again. The load must stay well within
// the two seconds the window may take to show; the benchmark reports the load's time.
void BM_LoadHostileFile(benchmark::State& state) {
    BenchDirectory dir;
    {
        std::string text = "<Profiles><Profile><name>Hostile</name>";
        for (int i = 0; text.size() + 64 < kMaxProfileFileBytes; ++i) {
            text += "<up y=\"" + std::to_string(1 + i % 9999) + "\" m=\"" + std::to_string(i % 12) +
                    "\" d=\"" + std::to_string(i % 31) + "\">1</up>";
        }
        text += "</Profile></Profiles>";
        std::ofstream(dir.Prefix() + "Hostile.xml", std::ios::binary) << text;
    }
    ProfileStore store;
    for (auto _ : state) {
        store.LoadProfiles("192.168.1.1 ", dir.Prefix());
        benchmark::DoNotOptimize(store.profiles.data());
    }
    if (store.profiles.size() != 2 || store.profiles[1].years.size() != 9999) {
        state.SkipWithError("the hostile file was not read");
    }
}
BENCHMARK(BM_LoadHostileFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

// The program's own start-up allocator settings (app/main.cpp applies the same call first
// thing), so that the load is measured as the program runs it.
int main(int argc, char** argv) {
    if (!TuneMemoryAllocator()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
