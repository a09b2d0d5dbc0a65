#include <QGuiApplication>
#include <QIcon>

#include <benchmark/benchmark.h>

#include "storage/PlanStatus.h"
#include "ui/AppIcon.h"
#include "ui/PlanIcon.h"
#include "ui/PlanTexts.h"

namespace {

// A plan check's share per profile with a plan: where the plan stands, the icon's state and
// the tip's line (the check runs a few seconds after the rates change, and every 5 minutes).
void BM_PlanCheckPerProfile(benchmark::State& state) {
    DataPlan plan;
    plan.limitBytes = 50'000'000'000;
    std::vector<YearHistory> years(3);
    for (std::size_t y = 0; y < years.size(); ++y) {
        years[y].year = std::int32_t(2024 + y);
        for (auto& month : years[y].cells) {
            for (auto& cell : month) {
                cell = {1.5e9, 0.2e9};
            }
        }
    }
    const CalendarDay today{2026, 12, 16};
    for (auto _ : state) {
        const PlanStatus status = PlanStatus::On(plan, years, today);
        benchmark::DoNotOptimize(PlanIcon::StateOf(status.usedBytes, plan));
        benchmark::DoNotOptimize(PlanTexts::TipLine("Home", plan, status));
    }
}
BENCHMARK(BM_PlanCheckPerProfile);

// One redraw of the tray picture: every size at ratios 1 and 2 (at most once per percent of
// the allowance).
void BM_PlanIconDraw(benchmark::State& state) {
    const QIcon base = LoadAppIcon();
    int percent = 0;
    for (auto _ : state) {
        const QIcon icon = PlanIcon::Draw(base, {percent, PlanIcon::Level::Normal});
        benchmark::DoNotOptimize(icon.cacheKey());
        percent = (percent + 1) % 80;
    }
}
BENCHMARK(BM_PlanIconDraw)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
