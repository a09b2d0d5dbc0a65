#include "ui/CMainDlg.h"

#include <QFrame>
#include <QPainter>

void CMainDlg::InvalidateGraph() {
    // Only the graph's own pixels change: the client area beneath it (graphRect) is not
    // repainted, and the graph is redrawn whole, the frame's rows above graphRect included.
    if (graphCtrl != nullptr) {
        graphCtrl->update();
    }
}

void CMainDlg::MarkGraphOpaque() {
    // While the graph is drawn it covers its whole control, so nothing beneath the control
    // is painted first (OnPaint); otherwise the frame paints itself as usual.
    if (graphCtrl != nullptr) {
        const bool covered = graph.HasDrawingObjects() &&
                             graphCtrl->width() <= RateGraph::kImageWidth &&
                             graphCtrl->height() <= RateGraph::kShownHeight;
        graphCtrl->setAttribute(Qt::WA_OpaquePaintEvent, covered);
    }
}

void CMainDlg::OnPaint() {
    if (graphCtrl == nullptr || !graph.Draw()) {
        return;
    }
    QPainter painter(graphCtrl);
    graph.CopyTo(painter);
}
