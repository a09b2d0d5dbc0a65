#include <gtest/gtest.h>

#include "report/JsonReport.h"
#include "report/PrometheusReport.h"
#include "report/TextReport.h"
#include "tests/report/HandSetProfiles.h"

namespace {

// Names as the files may hold them: quotes, backslashes, line ends and tabs (stored as
// character references), other UTF-8; and bytes that are no UTF-8 at all, from a hand-edited
// file.
TEST(ReportEscapes, EveryFormatKeepsItsSyntaxWhateverTheName) {
    struct Case {
        const char* name;
        const char* json;
        const char* label;
        const char* text;
    };
    const Case cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", "a\"b\\\\c\n"},
        {"two\nlines\r\t", "\"two\\nlines\\r\\t\"", "\"two\\nlines\r\t\"", "two\\nlines\\r\\t\n"},
        {"bell\x01\x1b[2J", "\"bell\\u0001\\u001b[2J\"", "\"bell\x01\x1b[2J\"",
         "bell\\x01\\x1b[2J\n"},
        {"Bär 😀", "\"Bär 😀\"", "\"Bär 😀\"", "Bär 😀\n"},
        {"bad\xff\xc3(", "\"bad\\ufffd\\ufffd(\"", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD(\"",
         "bad\xff\xc3(\n"},
        // C1 controls (CSI as a character and as a lone byte) and a right-to-left override
        // that would show "Home" in the table for a name stored otherwise.
        {"csi\xc2\x9b"
         "2J\x9b",
         "\"csi\xc2\x9b"
         "2J\\ufffd\"",
         "\"csi\xc2\x9b"
         "2J\xEF\xBF\xBD\"",
         "csi\\u009b2J\\x9b\n"},
        {"\xe2\x80\xae"
         "emoH\xe2\x81\xa6x\xe2\x81\xa9",
         "\"\xe2\x80\xae"
         "emoH\xe2\x81\xa6x\xe2\x81\xa9\"",
         "\"\xe2\x80\xae"
         "emoH\xe2\x81\xa6x\xe2\x81\xa9\"",
         "\\u202eemoH\\u2066x\\u2069\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProfileCopy profile = NamedProfile(c.name);
        const std::string json = JsonReport({profile}, {2027, 1, 1}, {2027, 1, 1}, {2027, 1, 1});
        EXPECT_NE(json.find(std::string("{\"name\": ") + c.json + ", \"ip\": \"\""),
                  std::string::npos)
            << json;
        const std::string metrics = PrometheusReport({profile}, {2027, 1, 1});
        EXPECT_NE(metrics.find(std::string("ratewick_today_bytes{profile=") + c.label +
                               ",direction=\"download\"} 0\n"),
                  std::string::npos)
            << metrics;
        const std::string text = TextReport({profile}, {2027, 1, 1}, std::nullopt, false);
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.text);
    }
}

} // namespace
