#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "ui/RateGraph.h"

// Heap allocations made while `counting` is set; reported per paint, to show how much of a
// paint's cost is the raster engine's own scratch memory (the graph itself allocates nothing).
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void FillWaves(RateGraph& graph) {
    for (int i = 0; i < 60; ++i) {
        graph.AddGraphSample(float(500 + (i * 37) % 400), float(200 + (i * 13) % 150));
    }
}

// One whole paint: panel, axes, labels, both areas, and the copy onto the 380 x 104 frame.
void BM_GraphPaint(benchmark::State& state) {
    RateGraph graph(std::uint32_t(state.range(0)));
    graph.CreateDrawingObjects();
    FillWaves(graph);
    QImage frame(380, 104, QImage::Format_ARGB32_Premultiplied);
    QPainter target(&frame);
    graph.Draw();
    allocations = 0;
    counting = true;
    for (auto _ : state) {
        graph.Draw();
        graph.CopyTo(target);
        benchmark::ClobberMemory();
    }
    counting = false;
    state.counters["allocs/paint"] =
        benchmark::Counter(double(allocations.load()) / double(state.iterations()));
}
BENCHMARK(BM_GraphPaint)->Arg(0)->Arg(30)->Arg(60);

// The rate meter thread's share: shift both series and rescan the maxima.
void BM_AddGraphSample(benchmark::State& state) {
    RateGraph graph(std::uint32_t(state.range(0)));
    float value = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(graph.AddGraphSample(value, value * 0.5f));
        value += 1.0f;
    }
}
BENCHMARK(BM_AddGraphSample)->Arg(30)->Arg(60);

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
