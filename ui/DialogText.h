#pragma once

#include <string>
#include <string_view>

class QString;

// Text helpers shared by the history window and the Options pages.
class DialogText final {
  public:
    // Reads `text` the way atoi does: optional leading white space and one sign, then decimal
    // digits up to the first other character; 0 when there are no digits. Unlike atoi it
    // saturates at the int range instead of overflowing.
    static int ReadInteger(std::string_view text);

    // A field's text as the narrow UTF-8 string an 80-byte buffer holds: at most 79 bytes, cut
    // back to a whole character so that no partial UTF-8 sequence is kept.
    static std::string FieldText(const QString& text);
    static constexpr std::size_t kFieldBytes = 79;
};
