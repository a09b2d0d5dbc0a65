/*
 * Builds the General page from its resource, adds the autostart check box and paints the two
 * colour swatches. It neither loads nor saves settings: OnInitDialog prepares empty choices, and
 * the Options window sets and reads the values.
 */
#include "ui/OptionsGeneral.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPainter>
#include <QSlider>

#include "res/ResourceIds.h"
#include "ui/ControlLook.h"
#include "ui/DialogBuilder.h"

OptionsGeneral::OptionsGeneral(QWidget* parent) : QWidget(parent) {
    DialogBuilder::Build(*this, ResourceId::GeneralPage);
    ControlLook::GroupBoxes(*this);
    ControlLook::ComboBoxes(*this);
    dataRateSelector = DialogBuilder::Control<QComboBox>(*this, ControlId::DataRateSelector);
    graphHistorySlider = DialogBuilder::Control<QSlider>(*this, ControlId::GraphHistorySlider);
    startAtLogin = new QCheckBox(QStringLiteral("Start Ratewick when I log in"), this);
    startAtLogin->setObjectName(QStringLiteral("startAtLogin"));
    startAtLogin->setGeometry(DialogBuilder::ToPixelsX(kStartAtLoginDialogUnits.x()),
                              DialogBuilder::ToPixelsY(kStartAtLoginDialogUnits.y()),
                              DialogBuilder::ToPixelsX(kStartAtLoginDialogUnits.width()),
                              DialogBuilder::ToPixelsY(kStartAtLoginDialogUnits.height()));
    dataRateSelector->setCompleter(nullptr);
    graphHistorySlider->setPageStep(1);
}

bool OptionsGeneral::OnInitDialog() {
    // Cleared first, or each opening would add the units again. Their order must match
    // DisplaySettings::kRateDivisors, since the Options window translates between the two by
    // index.
    dataRateSelector->clear();
    for (const char* unit : {"B/s", "KB/s", "MB/s", "GB/s"}) {
        dataRateSelector->addItem(QString::fromLatin1(unit));
    }
    graphHistorySlider->setRange(0, 6);
    graphHistorySlider->update();
    return true;
}

void OptionsGeneral::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    // The colours carry an alpha of 0x80, which fromRgba keeps, so the swatches blend with the
    // page behind them.
    painter.fillRect(kDownloadSwatch, QColor::fromRgba(kDownloadColour));
    painter.fillRect(kUploadSwatch, QColor::fromRgba(kUploadColour));
}
