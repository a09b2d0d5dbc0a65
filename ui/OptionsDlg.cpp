#include "OptionsDlg.h"

#include "DialogBuilder.h"
#include "ResourceIds.h"

OptionsDlg::OptionsDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Options"));
    DialogBuilder::Build(*this, ResourceId::OptionsDialog);
}
