#include "ui/AboutDlg.h"

#include <algorithm>

#include <QLabel>
#include <QPushButton>

#include "res/DialogResource.h"
#include "res/ResourceIds.h"
#include "ui/DialogBuilder.h"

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
    // The detail labels were laid out for the narrower Windows dialog font: let each grow to
    // its text, up to the dialog's right margin, so that nothing is clipped.
    const int rightLimit = width() - DialogBuilder::ToPixelsX(7);
    for (QLabel* label : findChildren<QLabel*>()) {
        const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 1;
        if (needed > label->width()) {
            label->resize(std::min(needed, rightLimit - label->x()), label->height());
        }
    }
    if (auto* ok = DialogBuilder::Control<QPushButton>(*this, 1)) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
}
