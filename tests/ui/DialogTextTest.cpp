#include <QString>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "ui/DialogText.h"

namespace {

struct IntegerCase {
    const char* text;
    int value;
};

class ReadInteger : public ::testing::TestWithParam<IntegerCase> {};

// Read as atoi reads, except that numbers beyond the int range saturate instead of being
// undefined.
TEST_P(ReadInteger, ReadsLikeAtoi) {
    EXPECT_EQ(DialogText::ReadInteger(GetParam().text), GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadInteger,
    ::testing::Values(IntegerCase{"80", 80}, IntegerCase{"080", 80}, IntegerCase{"80x", 80},
                      IntegerCase{"abc", 0}, IntegerCase{"", 0}, IntegerCase{" \t\n+7", 7},
                      IntegerCase{"-1", -1}, IntegerCase{"- 1", 0}, IntegerCase{"+-1", 0},
                      IntegerCase{"2147483647", INT_MAX}, IntegerCase{"2147483648", INT_MAX},
                      IntegerCase{"-2147483648", INT_MIN},
                      IntegerCase{"-99999999999999999999999", INT_MIN},
                      IntegerCase{"99999999999999999999999", INT_MAX}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(FieldText, KeepsAtMost79BytesAndWholeCharacters) {
    EXPECT_EQ(DialogText::FieldText(QString(100, QLatin1Char('a'))), std::string(79, 'a'));
    EXPECT_EQ(DialogText::FieldText(QStringLiteral("short")), "short");
    // 78 ASCII bytes and a two-byte character: the character would end at byte 80, so it goes.
    const QString twoByte = QString(78, QLatin1Char('a')) + QChar(0x00FC);
    EXPECT_EQ(DialogText::FieldText(twoByte), std::string(78, 'a'));
    // 77 bytes and the same character end exactly at byte 79: it stays.
    const QString fits = QString(77, QLatin1Char('a')) + QChar(0x00FC);
    EXPECT_EQ(DialogText::FieldText(fits), std::string(77, 'a') + "\xC3\xBC");
}

} // namespace
