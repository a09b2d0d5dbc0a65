#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QPaintEvent;
class QSlider;

// The "General" page of the Options window (resource 135): the data-rate unit selector, the
// graph-history slider and the two colour swatches of the rate graph. The Options window reads
// and sets its controls; the page itself only fills them and paints the swatches.
class OptionsGeneral final : public QWidget {
    Q_OBJECT
  public:
    explicit OptionsGeneral(QWidget* parent = nullptr);

    // Fills the unit selector and sets the slider's range; run at every opening.
    bool OnInitDialog();

    // Swatch rectangles in pixels of the page and their ARGB colours, those of the graph.
    static constexpr QRect kDownloadSwatch{125, 108, 25, 12};
    static constexpr QRect kUploadSwatch{125, 132, 25, 12};
    static constexpr unsigned kDownloadColour = 0x8000C864u;
    static constexpr unsigned kUploadColour = 0x800064C8u;

    QComboBox* dataRateSelector = nullptr; // 1018; not owned (child widget)
    QSlider* graphHistorySlider = nullptr; // 1017; positions 0..6 stand for 0..60 samples
    // "Start Ratewick when I log in": not in the page's resource; placed in the free space
    // between the data-rate row and the "Graph" group, so no control of the page moves.
    QCheckBox* startAtLogin = nullptr;
    // Its place in dialog units of the page.
    static constexpr QRect kStartAtLoginDialogUnits{15, 35, 163, 10};

  protected:
    void paintEvent(QPaintEvent* event) override;
};
