#include "CHistoryDlg.h"

#include "DialogBuilder.h"
#include "ResourceIds.h"

CHistoryDlg::CHistoryDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Activity History"));
    DialogBuilder::Build(*this, ResourceId::HistoryDialog);
}
