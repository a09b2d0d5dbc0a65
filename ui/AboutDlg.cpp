#include "AboutDlg.h"

#include <QPushButton>

#include "DialogBuilder.h"
#include "DialogResource.h"
#include "ResourceIds.h"

AboutDlg::AboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    const DialogResource* resource = FindDialogResource(ResourceId::AboutDialog);
    if (resource == nullptr) {
        return;
    }
    DialogBuilder::Build(*this, *resource);
    setWindowTitle(
        QString::fromUtf8(resource->caption.data(), qsizetype(resource->caption.size())));
    if (auto* ok = DialogBuilder::Control<QPushButton>(*this, 1)) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
}
