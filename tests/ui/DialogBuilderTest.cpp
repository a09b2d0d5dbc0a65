/*
 * Checks how dialog units become pixels and how a dialog resource becomes a tree of widgets. The
 * conversion tests call the two scaling functions directly with plain numbers. The widget tests
 * share one application object, build the main dialog into an empty widget, and look controls up
 * by number to compare size, place, type and text.
 */
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include <string>

#include <gtest/gtest.h>

#include "res/ResourceIds.h"
#include "ui/DialogBuilder.h"

namespace {

struct UnitCase {
    int dialogUnits;
    int expectedX;
    int expectedY;
};

class DialogUnits : public ::testing::TestWithParam<UnitCase> {};

// The graph frame (253 x 64) must come out at exactly 380 x 104 and the main window's client
// area (267 x 186) at 401 x 302: the graph geometry depends on it.
TEST_P(DialogUnits, ConvertWithRoundingOfHalves) {
    const UnitCase& c = GetParam();
    EXPECT_EQ(DialogBuilder::ToPixelsX(c.dialogUnits), c.expectedX);
    EXPECT_EQ(DialogBuilder::ToPixelsY(c.dialogUnits), c.expectedY);
}

// The expected values fit factors of 1.5 across and 1.625 down. Across, 253 gives 379.5 and must
// become 380, where truncating would give 379. Down, 186 gives 302.25 and becomes 302.
INSTANTIATE_TEST_SUITE_P(Geometry, DialogUnits,
                         ::testing::Values(UnitCase{0, 0, 0}, UnitCase{253, 380, 411},
                                           UnitCase{64, 96, 104}, UnitCase{267, 401, 434},
                                           UnitCase{186, 279, 302}, UnitCase{1, 2, 2},
                                           UnitCase{7, 11, 11}),
                         [](const auto& info) {
                             // The number becomes part of the test name, such as du253. Names must
                             // be unique and hold only letters, digits and underscores, so a
                             // repeated or negative dialogUnits value would not work here.
                             return "du" + std::to_string(info.param.dialogUnits);
                         });

class Builder : public ::testing::Test {
  protected:
    // Qt needs a QApplication before the first QWidget is made. It keeps references to argc and
    // argv, so these are static too and outlive this function.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "dialog_builder_test";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
};

TEST_F(Builder, MainDialogControlsAreFoundByNumberAtTheirPlace) {
    QWidget client;
    ASSERT_TRUE(DialogBuilder::Build(client, ResourceId::MainDialog));
    EXPECT_EQ(client.size(), QSize(401, 302));

    QWidget* frame = DialogBuilder::Find(client, 1037);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->geometry(), QRect(11, 187, 380, 104));

    auto* unit = DialogBuilder::Control<QLabel>(client, 1007);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->text(), "KB/sec");

    // These labels must exist but start out empty. The ASSERT stops the test before a missing one
    // is dereferenced.
    for (int id : {1001, 1002, 1003, 1004, 1005, 1006, 1011, 1012}) {
        auto* value = DialogBuilder::Control<QLabel>(client, id);
        ASSERT_NE(value, nullptr) << id;
        EXPECT_TRUE(value->text().isEmpty()) << id;
    }
    EXPECT_NE(DialogBuilder::Control<QComboBox>(client, 1013), nullptr);
    EXPECT_EQ(DialogBuilder::Find(client, 4242), nullptr);
}

// A failed Build must leave the client without children, not half filled.
TEST_F(Builder, UnknownResourceBuildsNothing) {
    QWidget client;
    EXPECT_FALSE(DialogBuilder::Build(client, 999));
    EXPECT_TRUE(client.children().isEmpty());
}

} // namespace
