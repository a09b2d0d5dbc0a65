#include "DialogText.h"

#include <climits>

#include <QByteArray>
#include <QString>

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

int DialogText::ReadInteger(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && IsBlank(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // Accumulated as a negative number so that INT_MIN is reachable without overflow.
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 - (text[at] - '0');
        if (value < INT_MIN) {
            value = INT_MIN - 1LL; // saturated; further digits keep it there
        }
    }
    if (negative) {
        return value < INT_MIN ? INT_MIN : static_cast<int>(value);
    }
    return value < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-value);
}

std::string DialogText::FieldText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::size_t length = static_cast<std::size_t>(utf8.size());
    if (length > kFieldBytes) {
        length = kFieldBytes;
        // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
        while (length > 0 && (static_cast<unsigned char>(utf8[qsizetype(length)]) & 0xC0) == 0x80) {
            --length;
        }
    }
    return std::string(utf8.constData(), length);
}
