/*
 * Keeps two rolling series of rates, download and upload, and draws them as filled curves into an
 * off-screen image. The first sampleCount entries of each array are in use, oldest first, and
 * `lock` guards them together with the count and the maxima. CreateDrawingObjects must have
 * succeeded before Draw does anything; CopyTo then puts the finished image on the target. The
 * image and the painter are outside the lock, so creating, drawing, copying and releasing must not
 * overlap.
 */
#include "ui/RateGraph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>

namespace {

// 96 dots per inch, so that the 8-point label font is 10.67 px high whatever the screen says.
constexpr int kDotsPerMeter96Dpi = 3780;

// Scale-label x by label length: a label of up to four digits ends just left of the vertical
// axis. A longer one (a top of 10000 or more: rates of a fast link in B/s or KB/s) starts at
// the left edge as the four-digit one does and runs on past the axis over the top of the
// oldest samples, which are drawn translucent over it; the longest "%.0f" of a float (39
// digits) still ends inside the 380 px image.
int ScaleLabelXFor(std::size_t length) {
    // Each digit fewer moves the label 8 pixels right, so that its end stays in place: "750"
    // starts at 13, "75" at 21. The -1 for an empty label tells Draw to skip it.
    switch (length) {
    case 0:
        return -1;
    case 3:
        return 13;
    case 2:
        return 21;
    case 1:
        return 29;
    default:
        return 5;
    }
}

QFont MakeLabelFont() {
    QFont font;
    if (QFontDatabase::hasFamily(QStringLiteral("Arial"))) {
        font.setFamily(QStringLiteral("Arial"));
    } else {
        font.setFamily(QStringLiteral("sans-serif"));
        font.setStyleHint(QFont::SansSerif);
    }
    // Set in points, so that the image's dots per meter decide the height in pixels.
    font.setPointSizeF(8.0);
    font.setBold(true);
    return font;
}

} // namespace

RateGraph::RateGraph(std::uint32_t graphHistory)
    : sampleCount(std::min(graphHistory, kMaxHistory)) {}

RateGraph::~RateGraph() {
    ReleaseDrawingObjects();
}

// Drops the oldest pair, appends the new one and returns whether the graph can look different. On
// an idle line, a 0 added to a series of zeros returns false, which spares a redraw.
bool RateGraph::AddGraphSample(float down, float up) {
    std::lock_guard guard(lock);
    const std::uint32_t n = sampleCount;
    if (n == 0) {
        return false;
    }
    const auto equalTo = [](float value) { return [value](float v) { return v == value; }; };
    const bool sameSeries =
        std::all_of(downSamples.begin(), downSamples.begin() + n, equalTo(down)) &&
        std::all_of(upSamples.begin(), upSamples.begin() + n, equalTo(up));
    const float oldMaxDown = maxDown;
    const float oldMaxUp = maxUp;
    // The ranges overlap, which std::copy allows here because the target starts before the source.
    std::copy(downSamples.begin() + 1, downSamples.begin() + n, downSamples.begin());
    std::copy(upSamples.begin() + 1, upSamples.begin() + n, upSamples.begin());
    downSamples[n - 1] = down;
    upSamples[n - 1] = up;

    // Searched anew each time, since the sample just dropped may have been the peak.
    maxDown = downSamples[0];
    maxUp = upSamples[0];
    for (std::uint32_t i = 1; i < n; ++i) {
        if (downSamples[i] > maxDown) {
            maxDown = downSamples[i];
        }
        if (upSamples[i] > maxUp) {
            maxUp = upSamples[i];
        }
    }
    // The maxima count too: ResizeGraph and RescaleGraph change samples without touching them, so
    // the scale can move here even when the series does not.
    return !(sameSeries && maxDown == oldMaxDown && maxUp == oldMaxUp);
}

// Keeps the newest samples at the end. From 4 to 3 the oldest goes; from 3 to 5 the samples move
// to places 2 to 4, and places 0 and 1 become zero.
void RateGraph::ResizeGraph(std::uint32_t graphHistory) {
    const std::uint32_t h = std::min(graphHistory, kMaxHistory);
    std::lock_guard guard(lock);
    const std::uint32_t n = sampleCount;
    if (h < n) {
        const std::uint32_t dropped = n - h;
        std::copy(downSamples.begin() + dropped, downSamples.begin() + n, downSamples.begin());
        std::copy(upSamples.begin() + dropped, upSamples.begin() + n, upSamples.begin());
    } else if (h > n) {
        const std::uint32_t added = h - n;
        // Copied from the back, because the target starts inside the source and a forward copy
        // would overwrite samples not yet moved.
        std::copy_backward(downSamples.begin(), downSamples.begin() + n, downSamples.begin() + h);
        std::copy_backward(upSamples.begin(), upSamples.begin() + n, upSamples.begin() + h);
        std::fill(downSamples.begin(), downSamples.begin() + added, 0.0f);
        std::fill(upSamples.begin(), upSamples.begin() + added, 0.0f);
    }
    sampleCount = h;
}

// Samples are stored already divided by the display unit, so a change of unit converts them: 5000
// at divisor 1 becomes 5 at divisor 1000. The new divisor must not be 0.
void RateGraph::RescaleGraph(std::uint32_t oldDivisor, std::uint32_t newDivisor) {
    const float o = float(oldDivisor);
    const float n = float(newDivisor);
    std::lock_guard guard(lock);
    for (std::uint32_t i = 0; i < sampleCount; ++i) {
        downSamples[i] = o * downSamples[i] / n;
        upSamples[i] = o * upSamples[i] / n;
    }
}

// Does nothing when the painter exists. On failure both pointers end up empty, which Draw sees as
// not ready, and a later call may try again.
void RateGraph::CreateDrawingObjects() {
    if (graphics) {
        return;
    }
    graphImage =
        std::make_unique<QImage>(kImageWidth, kImageHeight, QImage::Format_ARGB32_Premultiplied);
    if (graphImage->isNull()) {
        graphImage.reset();
        return;
    }
    graphImage->setDotsPerMeterX(kDotsPerMeter96Dpi);
    graphImage->setDotsPerMeterY(kDotsPerMeter96Dpi);
    graphImage->fill(Qt::black);

    axisPen = QPen(QColor::fromRgba(0xFF000000u), 1.0);
    backBrush = QBrush(QColor::fromRgba(0xFFFFFFFFu));
    textBrush = QBrush(QColor::fromRgba(0xFF000000u));
    textPen = QPen(textBrush, 1.0);
    noPen = QPen(Qt::NoPen);
    // Half transparent, so that the upload curve does not hide the download curve beneath it, nor
    // the two a long scale label.
    downBrush = QBrush(QColor::fromRgba(0x8000C864u));
    upBrush = QBrush(QColor::fromRgba(0x800064C8u));
    labelFont = MakeLabelFont();
    labelText.reserve(int(scaleLabel.size()));

    graphics = std::make_unique<QPainter>();
    if (!graphics->begin(graphImage.get())) {
        graphics.reset();
        graphImage.reset();
        return;
    }
    graphics->setFont(labelFont);
    // Measured for the image rather than the screen, to match its 96 dots per inch.
    labelAscent = QFontMetricsF(labelFont, graphImage.get()).ascent();
}

void RateGraph::ReleaseDrawingObjects() {
    if (graphics) {
        // The painter must end before the image it paints on is destroyed.
        graphics->end();
        graphics.reset();
    }
    graphImage.reset();
}

float RateGraph::Y(float sample, float top, float scale) const {
    // With a top of 0 the scale is infinite, and 0 times infinity is not a number.
    if (top == 0.0f) {
        return kBaseline;
    }
    float v = scale * sample;
    // A sample can exceed the top while the maxima are out of date, as after a change of unit; it
    // is then drawn at full height.
    if (v > 1.0f) {
        v = 1.0f;
    }
    return kBaseline - kFullScale * v;
}

void RateGraph::DrawLabel(const char* text, int length, float x, float y) {
    labelText.resize(length);
    for (int i = 0; i < length; ++i) {
        labelText[i] = QChar::fromLatin1(text[i]);
    }
    // drawText places the baseline, while callers give the top of the text; the ascent makes up
    // the difference.
    graphics->drawText(QPointF(x, y + labelAscent), labelText);
}

bool RateGraph::Draw() {
    if (!graphics) {
        return false;
    }
    QPainter& g = *graphics;

    g.setPen(axisPen);
    g.setBrush(noBrush);
    g.drawRect(QRectF(0, 0, 380, 104));
    g.fillRect(QRectF(1, 1, 378, 102), backBrush);
    g.drawLine(QPointF(40, 10), QPointF(40, 80));
    g.drawLine(QPointF(40, 80), QPointF(370, 80));

    std::unique_lock guard(lock);
    const float m = maxDown > maxUp ? maxDown : maxUp;
    // Rounded up so that the label is a whole number and the peak stays within the axis: 3.2 gives
    // a top of 4.
    const float top = std::ceil(m);

    scaleLabel.fill('\0');
    std::snprintf(scaleLabel.data(), scaleLabel.size(), "%.0f", double(top));
    const std::size_t k = std::strlen(scaleLabel.data());
    scaleLabelX = ScaleLabelXFor(k);

    const std::uint32_t n = sampleCount;
    // Spreads the samples over the axis from 40 to 370: 61 samples lie 5.5 pixels apart.
    const float step = float(330.0 / (double(n) - 1.0));
    const float scale = 1.0f / top;
    downPoints[0] = upPoints[0] = QPointF(kLeft, kBaseline);
    float x = kLeft;
    // The closing points sit at the last sample's own x: with a single sample the step is
    // infinite, and x - step would not be a number.
    float lastX = kLeft;
    for (std::uint32_t i = 1; i <= n; ++i) {
        downPoints[i] = QPointF(x, Y(downSamples[i - 1], top, scale));
        upPoints[i] = QPointF(x, Y(upSamples[i - 1], top, scale));
        lastX = x;
        x = x + step;
    }
    downPoints[n + 1] = upPoints[n + 1] = QPointF(lastX, kBaseline);
    drawnPoints = int(n) + 2;
    // The points are copied out by now, so a thread adding samples need not wait for the painting.
    guard.unlock();

    g.setPen(textPen);
    if (scaleLabelX >= 0) {
        DrawLabel(scaleLabel.data(), int(k), float(scaleLabelX), 6.0f);
    }
    DrawLabel("0", 1, 29.0f, 74.0f);

    g.setPen(noPen);
    g.setBrush(downBrush);
    // The curves go over the labels, and upload over download. With no samples there are just two
    // points on the baseline, and nothing shows.
    g.drawPolygon(downPoints.data(), drawnPoints, Qt::OddEvenFill);
    g.setBrush(upBrush);
    g.drawPolygon(upPoints.data(), drawnPoints, Qt::OddEvenFill);
    return true;
}

void RateGraph::CopyTo(QPainter& target) const {
    if (graphImage) {
        // Only the top kShownHeight rows are shown, unscaled.
        target.drawImage(QPointF(0, 0), *graphImage, QRectF(0, 0, kImageWidth, kShownHeight));
    }
}

std::vector<float> RateGraph::DownSamples() const {
    std::lock_guard guard(lock);
    return {downSamples.begin(), downSamples.begin() + sampleCount};
}

std::vector<float> RateGraph::UpSamples() const {
    std::lock_guard guard(lock);
    return {upSamples.begin(), upSamples.begin() + sampleCount};
}

// As of the last AddGraphSample; resizing or rescaling does not update it.
float RateGraph::MaxDown() const {
    std::lock_guard guard(lock);
    return maxDown;
}

float RateGraph::MaxUp() const {
    std::lock_guard guard(lock);
    return maxUp;
}
