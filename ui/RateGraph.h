#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <QBrush>
#include <QFont>
#include <QImage>
#include <QPen>
#include <QPointF>
#include <QString>

class QPainter;

// The main window's rate graph: the newest `graphHistory` current download and upload rates
// (display units, oldest first) drawn as two half-transparent areas over a white panel with
// two axes, into an off-screen image that the window copies onto its graph frame (control
// 1037) in one drawImage, so the graph never flickers.
//
// Geometry in image pixels: x runs from 40 (oldest sample) to 370 (newest), y from 80 (value
// 0, the baseline) up to 10 (the top of the scale). Only the top-left 380 x 104 pixels of the
// 380 x 150 image are drawn and shown.
class RateGraph final {
  public:
    static constexpr std::uint32_t kMaxHistory = 60;
    // One start point, up to 60 sample points, one closing point.
    static constexpr int kPointCount = int(kMaxHistory) + 2;
    static constexpr int kImageWidth = 380;
    static constexpr int kImageHeight = 150;
    static constexpr int kShownHeight = 104;
    static constexpr float kLeft = 40.0f;
    static constexpr float kBaseline = 80.0f;
    static constexpr float kFullScale = 70.0f;

    // `graphHistory` zeros per series (at most kMaxHistory). No drawing objects yet.
    explicit RateGraph(std::uint32_t graphHistory);
    ~RateGraph();
    RateGraph(const RateGraph&) = delete;
    RateGraph& operator=(const RateGraph&) = delete;

    // Drops the oldest value of each series, appends `down` and `up` and recomputes both
    // maxima. Any thread. False when the picture cannot have changed, so nothing needs
    // repainting: the series are empty (history 0), or every value and both maxima already
    // were what they are now (a graph of an idle network).
    bool AddGraphSample(float down, float up);
    // Keeps the newest values on a shrink, adds zeros on the old side on a growth; the maxima
    // stay. Values above kMaxHistory are taken as kMaxHistory.
    void ResizeGraph(std::uint32_t graphHistory);
    // Every value v becomes old x v / new (32-bit floats); the maxima stay until the next sample.
    void RescaleGraph(std::uint32_t oldDivisor, std::uint32_t newDivisor);

    // The off-screen image, painter, pen, brushes and font, created once (UI thread). The
    // image starts black, as a fresh screen-compatible bitmap does: its right column and
    // bottom row lie outside the drawn outline and stay black.
    void CreateDrawingObjects();
    // Ends the painter and frees the image. Safe to call twice; the graph then draws nothing.
    void ReleaseDrawingObjects();
    bool HasDrawingObjects() const { return graphics != nullptr; }

    // Redraws the whole graph into the image (panel, axes, labels, both areas). UI thread.
    // Reuses the drawing objects and the fixed point arrays; false without drawing objects.
    bool Draw();
    // Copies the shown 380 x 104 pixels to (0, 0) of `target`.
    void CopyTo(QPainter& target) const;

    // Read-outs for the window's tests and benchmarks.
    std::vector<float> DownSamples() const;
    std::vector<float> UpSamples() const;
    float MaxDown() const;
    float MaxUp() const;
    // Of the last Draw: the polygon points (count = history + 2) and the scale label text.
    const std::array<QPointF, kPointCount>& DownPoints() const { return downPoints; }
    const std::array<QPointF, kPointCount>& UpPoints() const { return upPoints; }
    int DrawnPointCount() const { return drawnPoints; }
    const char* ScaleLabel() const { return scaleLabel.data(); }
    // x of the scale label of the last Draw; -1 when none was drawn (top of 10000 or more).
    int ScaleLabelX() const { return scaleLabelX; }
    const QImage* Image() const { return graphImage.get(); }
    const QFont& LabelFont() const { return labelFont; }

  private:
    float Y(float sample, float top, float scale) const;
    void DrawLabel(const char* text, int length, float x, float y);

    // Guards downSamples, upSamples, sampleCount, maxDown and maxUp between the rate meter's
    // thread (AddGraphSample) and the UI thread. Taken alone: never held with the profile lock
    // or the rate meter's counter lock.
    mutable std::mutex lock;
    std::array<float, kMaxHistory> downSamples{};
    std::array<float, kMaxHistory> upSamples{};
    std::uint32_t sampleCount = 0;
    float maxDown = 0.0f;
    float maxUp = 0.0f;

    // UI thread only.
    std::array<char, 100> scaleLabel{};
    int scaleLabelX = -1;
    std::array<QPointF, kPointCount> downPoints{};
    std::array<QPointF, kPointCount> upPoints{};
    int drawnPoints = 0;
    std::unique_ptr<QImage> graphImage;
    // Active on graphImage from CreateDrawingObjects to ReleaseDrawingObjects.
    std::unique_ptr<QPainter> graphics;
    QPen axisPen;
    // Label text is drawn with the pen; both pens are made once so that a paint allocates nothing.
    QPen textPen;
    QPen noPen;
    QBrush noBrush;
    QBrush backBrush;
    QBrush textBrush;
    QBrush downBrush;
    QBrush upBrush;
    QFont labelFont;
    // Ascent of labelFont in image pixels: labels are placed by their top-left corner.
    qreal labelAscent = 0.0;
    // Reused for every label; its capacity is reserved once.
    QString labelText;
};
