#include "ui/CMainDlg.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include <QLabel>
#include <QMetaObject>

#include "ui/AppsWindow.h"

void CMainDlg::OnRatePass(const RateSample& sample) {
    for (const RateKind kind : kPassOrder) {
        const RatePair& pair = sample.Of(kind);
        OnRateSample(static_cast<std::int8_t>(kind), pair.down, pair.up);
    }
}

void CMainDlg::OnRateSample(std::int8_t kind, float first, float second) {
    if (kind < 0 || kind > 3) {
        return;
    }
    CMainDlg* dlg = this;
    const float divisor = float(dlg->displaySettings.rateDivisor.load(std::memory_order_relaxed));
    first /= divisor;
    second /= divisor;
    const bool graphChanged = kind == 0 && dlg->graph.AddGraphSample(first, second);
    const auto bit = std::uint8_t(1u << kind);
    bool firstOfPass = false;
    {
        std::lock_guard guard(dlg->pendingLock);
        PendingRates& posted = dlg->postedRates;
        const std::array<float, 2> sample{first, second};
        if (!graphChanged && (posted.kinds & bit) != 0 &&
            posted.values[std::size_t(kind)] == sample) {
            return;
        }
        posted.values[std::size_t(kind)] = sample;
        posted.kinds = std::uint8_t(posted.kinds | bit);
        PendingRates& pending = dlg->pendingRates;
        firstOfPass = pending.kinds == 0;
        pending.values[std::size_t(kind)] = {first, second};
        pending.kinds = std::uint8_t(pending.kinds | bit);
        pending.graphChanged = pending.graphChanged || graphChanged;
    }
    // The labels, the repaint and the tip belong to the UI thread; this thread does not wait.
    // One call carries every kind that arrives before it runs.
    if (firstOfPass) {
        QMetaObject::invokeMethod(
            dlg, [dlg] { dlg->ShowPendingRates(); }, Qt::QueuedConnection);
    }
}

void CMainDlg::ShowPendingRates() {
    PendingRates pending;
    {
        std::lock_guard guard(pendingLock);
        pending = std::exchange(pendingRates, PendingRates{});
    }
    // The totals moved: the plans are looked at once the burst has had a few seconds.
    if (!planCheckTimer.isActive()) {
        planCheckTimer.start();
    }
    // The applications' share of the pass was taken before the pass was handed over.
    if (appsWindow != nullptr) {
        appsWindow->OnRatePass();
    }
    historyDlg.OnRatePass();
    // The meter's order of delivery.
    for (const std::int8_t kind : {0, 2, 1, 3}) {
        if ((pending.kinds & 1u << kind) != 0) {
            const auto& values = pending.values[std::size_t(kind)];
            ShowRateSample(kind, values[0], values[1], kind == 0 && pending.graphChanged);
        }
    }
}

void CMainDlg::ShowRateSample(std::int8_t kind, float first, float second, bool graphChanged) {
    // "%4.2f" of the largest float is 42 characters.
    char text[64];
    const float values[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        std::snprintf(text, sizeof text, "%4.2f", double(values[i]));
        if (QLabel* label = valueLabels[std::size_t(kind)][std::size_t(i)]) {
            label->setText(QString::fromLatin1(text));
        }
    }
    if (kind == 0) {
        shownCurrent = {first, second};
        currentShown = true;
        if (graphChanged) {
            InvalidateGraph();
        }
        if (inTray) {
            UpdateTrayTip(first, second);
        }
    }
}
