/*
 * Feeds download and upload samples to RateGraph, draws it into its image, and checks the
 * resulting points, scale label, maxima, stored series and pixels. The expected numbers rest on
 * one geometry: the baseline is at y 80, the top of the scale at y 10, and samples run from x 40
 * to the newest at x 370. Drawing tests call CreateDrawingObjects before Draw, and read points or
 * pixels after it. Each test builds its own graphs, so the application object is the one thing
 * they share. The parameterised suites reuse the fixture's helpers and take their numbers from
 * case tables.
 */
#include <QColor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>

#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/RateGraph.h"

namespace {

class Graph : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QGuiApplication keeps a reference to argc and uses argv for its whole life, so these are
        // static like app itself. The derived suites run this function too, and the static app is
        // still built once.
        static int argc = 1;
        static char name[] = "rate_graph_test";
        static char* argv[] = {name, nullptr};
        static QGuiApplication app(argc, argv);
    }

    // Adds the pairs oldest first, so the last element ends up as the newest sample. The loop runs
    // over down, so up must be at least as long.
    static void Fill(RateGraph& graph, const std::vector<float>& down,
                     const std::vector<float>& up) {
        for (std::size_t i = 0; i < down.size(); ++i) {
            graph.AddGraphSample(down[i], up[i]);
        }
    }

    // Dereferences Image(), which is null once the drawing objects are released, so call it only
    // while they exist.
    static QColor Pixel(const RateGraph& graph, int x, int y) {
        return QColor::fromRgba(graph.Image()->pixel(x, y));
    }

    // Any pixel darker than mid-grey in the box [x0, x1) x [y0, y1).
    static bool HasInk(const RateGraph& graph, int x0, int y0, int x1, int y1) {
        // The upper bounds are exclusive: a box ending at x 40 leaves out the vertical axis, and
        // one starting at 1 leaves out the outline at 0.
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                if (Pixel(graph, x, y).lightness() < 128) {
                    return true;
                }
            }
        }
        return false;
    }
};

void ExpectColour(const QColor& actual, int r, int g, int b, const std::string& where) {
    // Blending at half opacity lands between whole values, such as 127.5 for white over black, so
    // a small rounding difference must pass.
    constexpr int kTolerance = 3;
    EXPECT_NEAR(actual.red(), r, kTolerance) << where;
    EXPECT_NEAR(actual.green(), g, kTolerance) << where;
    EXPECT_NEAR(actual.blue(), b, kTolerance) << where;
}

TEST_F(Graph, ThirtySamplesSpanTheAxisAndCloseOnTheLastSample) {
    RateGraph graph(30);
    graph.CreateDrawingObjects();
    ASSERT_TRUE(graph.Draw());
    // 30 samples plus a starting point on the baseline and a closing one make 32, so sample i of
    // the series is point i + 1.
    ASSERT_EQ(graph.DrawnPointCount(), 32);

    const auto& down = graph.DownPoints();
    EXPECT_EQ(down[0], QPointF(40, 80));
    EXPECT_FLOAT_EQ(float(down[1].x()), 40.0f);
    for (int i = 2; i <= 30; ++i) {
        // 30 samples have 29 gaps over the 330 pixels from x 40 to 370, about 11.38 each.
        EXPECT_NEAR(down[i].x() - down[i - 1].x(), 330.0 / 29.0, 1e-4) << i;
    }
    EXPECT_NEAR(down[30].x(), 370.0, 1e-3);
    // The closing point drops straight down from the newest sample, so the filled area ends on the
    // baseline.
    EXPECT_EQ(down[31], QPointF(down[30].x(), 80));
    EXPECT_EQ(graph.UpPoints()[31], down[31]);
}

struct ScaleCase {
    const char* name;
    float largest;     // the newest download sample; every other sample is 0
    const char* label; // expected scale label text
    int labelX;        // -1: no label drawn
    // Equals 80 - 70 * largest / top, where top is the largest sample rounded up to a whole
    // number. For 0.3 the top is 1, which gives 80 - 21 = 59.
    float newestY;     // y of the newest download point
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.name;
}

class GraphScale : public Graph, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(GraphScale, TopLabelAndHeightFollowTheLargestSample) {
    const ScaleCase& c = GetParam();
    RateGraph graph(30);
    graph.CreateDrawingObjects();
    graph.AddGraphSample(c.largest, 0.0f);
    ASSERT_TRUE(graph.Draw());

    EXPECT_STREQ(graph.ScaleLabel(), c.label);
    // In the table the label starts 8 pixels further left for each digit, 29, 21, 13, 5, and then
    // stays at 5, so longer labels grow to the right.
    EXPECT_EQ(graph.ScaleLabelX(), c.labelX);
    EXPECT_NEAR(graph.DownPoints()[30].y(), c.newestY, 1e-4);
    for (int i = 0; i < graph.DrawnPointCount(); ++i) {
        EXPECT_GE(graph.DownPoints()[i].y(), 10.0) << i;
        EXPECT_EQ(graph.UpPoints()[i].y(), 80.0) << i;
    }
    // The label, when drawn, lies between its x and the vertical axis; nothing is drawn left
    // of it, and a missing label leaves the corner white.
    if (c.labelX >= 0) {
        // Only the part left of the axis is searched, since a ten-digit label runs on past x 40.
        EXPECT_TRUE(HasInk(graph, c.labelX, 6, 40, 20));
        EXPECT_FALSE(HasInk(graph, 1, 1, c.labelX, 20));
        // Whole: the text's advance in the label font fits the image from its x on.
        const float width =
            float(QFontMetricsF(graph.LabelFont()).horizontalAdvance(QString::fromLatin1(c.label)));
        // The image is 380 pixels wide, with x 379 as its last column.
        EXPECT_LE(float(c.labelX) + width, 380.0f) << c.label;
    } else {
        EXPECT_FALSE(HasInk(graph, 1, 1, 40, 9));
        EXPECT_FALSE(HasInk(graph, 1, 1, 39, 20));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphScale,
                         ::testing::Values(ScaleCase{"NoTraffic", 0.0f, "0", 29, 80.0f},
                                           ScaleCase{"SampleEqualToTop", 50.0f, "50", 21, 10.0f},
                                           ScaleCase{"ThreeDigits", 123.0f, "123", 13, 10.0f},
                                           ScaleCase{"Largest9999", 9999.0f, "9999", 5, 10.0f},
                                           // Longer labels are drawn whole, from the left
                                           // edge on (a fast link in B/s or KB/s).
                                           ScaleCase{"Largest9999Point5", 9999.5f, "10000", 5,
                                                     80.0f - 70.0f * (9999.5f / 10000.0f)},
                                           ScaleCase{"TenGigabitsInBytes", 1250000000.0f,
                                                     "1250000000", 5, 10.0f},
                                           ScaleCase{"PointThree", 0.3f, "1", 29, 59.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Graph, NoTrafficDrawsLabelsButNoArea) {
    RateGraph graph(30);
    graph.CreateDrawingObjects();
    Fill(graph, std::vector<float>(30, 0.0f), std::vector<float>(30, 0.0f));
    ASSERT_TRUE(graph.Draw());
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(graph.DownPoints()[i].y(), 80.0) << i;
    }
    EXPECT_TRUE(HasInk(graph, 29, 6, 40, 20));  // scale label "0"
    EXPECT_TRUE(HasInk(graph, 29, 74, 40, 90)); // baseline label "0"
    ExpectColour(Pixel(graph, 200, 50), 255, 255, 255, "panel");
}

// With a history of 0 a sample is refused before it reaches the maxima, so they keep the 500 and
// 20 seen earlier and the scale label still reads 500.
TEST_F(Graph, ZeroHistoryKeepsNothingAndDrawsNoArea) {
    RateGraph graph(30);
    graph.CreateDrawingObjects();
    graph.AddGraphSample(500.0f, 20.0f);
    graph.ResizeGraph(0);
    EXPECT_FALSE(graph.AddGraphSample(900.0f, 900.0f));
    EXPECT_TRUE(graph.DownSamples().empty());
    EXPECT_EQ(graph.MaxDown(), 500.0f);
    EXPECT_EQ(graph.MaxUp(), 20.0f);

    ASSERT_TRUE(graph.Draw());
    // Just the starting and closing points are left, and they enclose nothing.
    EXPECT_EQ(graph.DrawnPointCount(), 2);
    EXPECT_STREQ(graph.ScaleLabel(), "500");
    ExpectColour(Pixel(graph, 200, 50), 255, 255, 255, "panel");
    ExpectColour(Pixel(graph, 41, 79), 255, 255, 255, "corner");

    RateGraph empty(0);
    EXPECT_FALSE(empty.AddGraphSample(1.0f, 1.0f));
    EXPECT_EQ(empty.MaxDown(), 0.0f);
}

// A shift that leaves every value and both maxima as they were needs no repaint; anything
// else does, the rescaled maxima included.
TEST_F(Graph, OnlyAChangedPictureAsksForARepaint) {
    RateGraph graph(4);
    EXPECT_FALSE(graph.AddGraphSample(0.0f, 0.0f)); // all zero, as at start
    EXPECT_TRUE(graph.AddGraphSample(0.0f, 3.0f));
    // The history goes from 0 0 0 3 to 3 3 3 3 in three steps, each changing one stored value. The
    // next 3 changes nothing.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(graph.AddGraphSample(0.0f, 3.0f)) << i; // the zeros still scroll out
    }
    EXPECT_FALSE(graph.AddGraphSample(0.0f, 3.0f));
    EXPECT_TRUE(graph.AddGraphSample(0.0f, 2.0f));

    RateGraph rescaled(2);
    rescaled.AddGraphSample(1000.0f, 1000.0f);
    rescaled.AddGraphSample(1000.0f, 1000.0f);
    rescaled.RescaleGraph(1, 1000); // values become 1; the maxima stay 1000 until the next sample
    // The stored values stay 1 and 1, but the maxima fall from 1000 to 1, which moves the scale,
    // so a repaint is due.
    EXPECT_TRUE(rescaled.AddGraphSample(1.0f, 1.0f));
    EXPECT_EQ(rescaled.MaxDown(), 1.0f);
    EXPECT_FALSE(rescaled.AddGraphSample(1.0f, 1.0f));
}

// One sample leaves no gap to divide the axis width by, so its point must sit at x 40. As 5 is
// also the scale top, its y is 10.
TEST_F(Graph, SingleSampleClosesAtItsOwnX) {
    RateGraph graph(1);
    graph.CreateDrawingObjects();
    graph.AddGraphSample(5.0f, 5.0f);
    ASSERT_TRUE(graph.Draw());
    ASSERT_EQ(graph.DrawnPointCount(), 3);
    EXPECT_EQ(graph.DownPoints()[1], QPointF(40, 10));
    EXPECT_EQ(graph.DownPoints()[2], QPointF(40, 80));
}

TEST_F(Graph, ResizeKeepsNewestAndGrowsWithZerosInFront) {
    RateGraph graph(30);
    for (int i = 1; i <= 30; ++i) {
        graph.AddGraphSample(float(i), float(100 + i));
    }
    graph.ResizeGraph(10);
    std::vector<float> down;
    std::vector<float> up;
    for (int i = 21; i <= 30; ++i) {
        down.push_back(float(i));
        up.push_back(float(100 + i));
    }
    EXPECT_EQ(graph.DownSamples(), down);
    EXPECT_EQ(graph.UpSamples(), up);

    // Growing from 10 to 60 puts 50 zeros before the kept samples, so the newest stay at the right
    // end of the graph.
    graph.ResizeGraph(60);
    down.insert(down.begin(), 50, 0.0f);
    up.insert(up.begin(), 50, 0.0f);
    EXPECT_EQ(graph.DownSamples(), down);
    EXPECT_EQ(graph.UpSamples(), up);
    EXPECT_EQ(graph.MaxDown(), 30.0f);
    EXPECT_EQ(graph.MaxUp(), 130.0f);

    // The next sample drops the oldest of the 60.
    graph.AddGraphSample(7.0f, 7.0f);
    EXPECT_EQ(graph.DownSamples().size(), 60u);
    EXPECT_EQ(graph.DownSamples().back(), 7.0f);
    // The value dropped was one of the zeros in front, so 30 is still in the series and remains
    // the maximum.
    EXPECT_EQ(graph.MaxDown(), 30.0f);
}

TEST_F(Graph, RescaleMultipliesValuesAndKeepsMaximaUntilTheNextSample) {
    RateGraph graph(3);
    graph.CreateDrawingObjects();
    graph.AddGraphSample(0.5f, 0.25f);
    graph.AddGraphSample(1.5f, 0.0f);
    // Values are multiplied by the first argument and divided by the second, here 0.5 * 1000 / 1 =
    // 500.
    graph.RescaleGraph(1000, 1);
    EXPECT_EQ(graph.DownSamples(), (std::vector<float>{0.0f, 500.0f, 1500.0f}));
    EXPECT_EQ(graph.UpSamples(), (std::vector<float>{0.0f, 250.0f, 0.0f}));
    EXPECT_EQ(graph.MaxDown(), 1.5f);

    // Scale top still from the old maxima: every non-zero point is clipped to the top.
    ASSERT_TRUE(graph.Draw());
    // The old maximum 1.5 rounds up to 2, so 1500 would lie far above the image if it were not
    // clipped to y 10.
    EXPECT_STREQ(graph.ScaleLabel(), "2");
    EXPECT_EQ(graph.DownPoints()[3].y(), 10.0);

    graph.AddGraphSample(0.0f, 0.0f);
    // Adding a sample recomputes the maxima from the stored values, now 500, 1500, 0 and 250, 0,
    // 0.
    EXPECT_EQ(graph.MaxDown(), 1500.0f);
    EXPECT_EQ(graph.MaxUp(), 250.0f);
}

struct PixelCase {
    const char* name;
    float down;
    float up;
    int x;
    int y;
    // Half-opaque areas average with what lies beneath. Download (0, 200, 100) on white gives 127,
    // 227, 177, and upload (0, 100, 200) over that gives 63, 163, 188. On the black axis, download
    // gives 0, 100, 50.
    int r, g, b;
};

void PrintTo(const PixelCase& c, std::ostream* os) {
    *os << c.name;
}

class GraphPixels : public Graph, public ::testing::WithParamInterface<PixelCase> {};

// Two flat series make two rectangles; the half-transparent upload area lies over the download
// area, and where they overlap the colours mix.
TEST_P(GraphPixels, PanelAxesAndAreasHaveTheirColours) {
    const PixelCase& c = GetParam();
    RateGraph graph(2);
    graph.CreateDrawingObjects();
    // Two equal samples fill the history of 2 and span the axis at one height. With 100 and 50 the
    // areas start at y 10 and y 45, so y 30 shows download alone and y 60 shows both.
    Fill(graph, {c.down, c.down}, {c.up, c.up});
    ASSERT_TRUE(graph.Draw());
    ExpectColour(Pixel(graph, c.x, c.y), c.r, c.g, c.b, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphPixels,
    ::testing::Values(PixelCase{"OutlineLeft", 100, 50, 0, 50, 0, 0, 0},
                      PixelCase{"OutlineTop", 100, 50, 200, 0, 0, 0, 0},
                      PixelCase{"RightColumnOutsideTheOutline", 100, 50, 379, 50, 0, 0, 0},
                      PixelCase{"BottomRowOutsideTheOutline", 100, 50, 200, 103, 0, 0, 0},
                      PixelCase{"PanelInsideRight", 100, 50, 378, 50, 255, 255, 255},
                      PixelCase{"PanelBelowBaseline", 100, 50, 200, 95, 255, 255, 255},
                      PixelCase{"PanelLeftOfAxis", 100, 50, 20, 50, 255, 255, 255},
                      PixelCase{"VerticalAxisWithoutTraffic", 0, 0, 40, 30, 0, 0, 0},
                      PixelCase{"VerticalAxisUnderTheDownloadArea", 100, 0, 40, 30, 0, 100, 50},
                      PixelCase{"HorizontalAxis", 100, 50, 200, 80, 0, 0, 0},
                      PixelCase{"AxisEnd", 100, 50, 370, 80, 0, 0, 0},
                      PixelCase{"PanelAboveTheScale", 100, 50, 200, 5, 255, 255, 255},
                      PixelCase{"PanelRightOfTheNewest", 100, 50, 375, 50, 255, 255, 255},
                      PixelCase{"DownloadOnly", 100, 50, 200, 30, 127, 227, 177},
                      PixelCase{"UploadOverDownload", 100, 50, 200, 60, 63, 163, 188},
                      PixelCase{"UploadOnly", 20, 100, 200, 30, 127, 177, 227},
                      PixelCase{"DownloadUnderUpload", 20, 100, 200, 75, 63, 163, 188}),
    [](const auto& info) { return std::string(info.param.name); });

// Draw reports false both before the objects are created and after they are released, and a second
// release is harmless.
TEST_F(Graph, ReleasedDrawingObjectsDrawNothingAndReleaseOnce) {
    RateGraph graph(30);
    EXPECT_FALSE(graph.Draw());
    graph.CreateDrawingObjects();
    EXPECT_TRUE(graph.HasDrawingObjects());
    graph.ReleaseDrawingObjects();
    graph.ReleaseDrawingObjects();
    EXPECT_FALSE(graph.HasDrawingObjects());
    EXPECT_EQ(graph.Image(), nullptr);
    EXPECT_FALSE(graph.Draw());
}

// Samples arrive on the rate meter's thread while the UI thread paints and resizes.
TEST_F(Graph, SamplesFromAnotherThreadKeepTheSeriesWhole) {
    RateGraph graph(30);
    graph.CreateDrawingObjects();
    // The lambda holds graph by reference, so the thread must be joined before graph goes out of
    // scope. An ASSERT_ that returned before the join would destroy a joinable thread and end the
    // program.
    std::thread meter([&graph] {
        for (int i = 0; i < 20000; ++i) {
            graph.AddGraphSample(float(i % 500), float(i % 300));
        }
    });
    for (int i = 0; i < 200; ++i) {
        graph.Draw();
        // Alternating sizes make the series grow and shrink while samples arrive, the moment when
        // the two series could end up with different lengths.
        graph.ResizeGraph(i % 2 == 0 ? 60 : 30);
    }
    meter.join();
    // The sizes are read after the join, when no other thread can change the series.
    graph.ResizeGraph(30);
    EXPECT_EQ(graph.DownSamples().size(), 30u);
    EXPECT_EQ(graph.UpSamples().size(), 30u);
}

} // namespace
