// The UI thread's share of one rate pass (once a second while the program runs): the four
// kinds of sample reach the shown main window in one queued call, its figures change, the graph
// takes a sample, and the window repaints what changed. Run offscreen (QT_QPA_PLATFORM=offscreen)
// or on a real display.
#include <QApplication>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/FakeCapture.h"
#include "tests/support/FakeTray.h"
#include "ui/CMainDlg.h"

namespace {

void BM_RatePassShown(benchmark::State& state) {
    QTemporaryDir directory;
    std::vector<std::string> log;
    CMainDlg dlg(std::make_unique<FakeCapture>(log, "192.0.2.1 "), std::make_unique<FakeTray>(),
                 directory.path().toStdString() + "/");
    dlg.OnInitDialog();
    dlg.show();
    if (!QTest::qWaitForWindowExposed(&dlg)) {
        state.SkipWithError("the window was not shown");
        return;
    }
    // Rates that change every pass, as under traffic: a few hundred MB/s in B/s.
    float rate = 7.0e8f;
    const auto pass = [&] {
        rate += 12345.0f;
        dlg.OnRatePass(RateSample{.current = {rate, rate / 40.0f},
                                  .currentOverhead = {rate / 2.0f, rate / 80.0f},
                                  .average = {rate / 35.0f, rate / 900.0f},
                                  .averageOverhead = {rate / 70.0f, rate / 1800.0f}});
        // The queued call, then the repaint it asked for.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < 100; ++i) {
        pass(); // every glyph and the graph's history warm
    }
    for (auto _ : state) {
        pass();
    }
    dlg.OnExit();
}
BENCHMARK(BM_RatePassShown)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
