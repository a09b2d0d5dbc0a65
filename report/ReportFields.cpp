/*
 * Writes byte counts and names as report text, and looks up and adds up a profile's day counts.
 * The text functions keep no state; AppendPrintable walks its input one UTF-8 sequence at a time,
 * with Utf8SequenceLength deciding where each ends and which character it holds. YearIndex sorts
 * pointers to the profile's years once, on construction, and Find and Span rely on that order. The
 * index holds no cells of its own, so the profile has to stay in place while it is used.
 */
#include "report/ReportFields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

void AppendWholeBytes(std::string& out, double bytes) {
    if (!std::isfinite(bytes) || bytes < 0.0) {
        out += '0';
        return;
    }
    // The largest finite double has 309 digits before the point, so the %.0f text fits with its
    // terminator.
    char text[400];
    // Below 2^63 through an integer (exact, and quicker than printf); above, the double's own
    // digits, which are the same whole number.
    if (bytes < 9.2e18) {
        // The bound lies just under the top of a signed 64-bit integer, about 9.223e18, so llround
        // stays in range.
        const auto result = std::to_chars(text, text + sizeof text,
                                          static_cast<std::uint64_t>(std::llround(bytes)));
        out.append(text, result.ptr);
        return;
    }
    const int length = std::snprintf(text, sizeof text, "%.0f", bytes);
    // snprintf returns a negative number on failure; then nothing is appended.
    out.append(text, static_cast<std::size_t>(std::max(length, 0)));
}

std::string ByteFigure(double bytes, bool wholeBytes) {
    std::string out;
    if (wholeBytes) {
        AppendWholeBytes(out, bytes);
        return out;
    }
    const double shown = std::isfinite(bytes) && bytes > 0.0 ? bytes : 0.0;
    // Rounded to hundredths of the unit first, so that 999.999 MB reads 1.00 GB, not 1000.00 MB.
    const bool gigabytes = std::round(shown / 1e4) >= 1e5;
    // For 1234567890 bytes, dividing by 1e4 gives 123457 hundredths of a megabyte, over the 1e5
    // limit, so gigabytes are used: 123 hundredths, shown as 1.23 GB.
    const double hundredths = std::round(shown / (gigabytes ? 1e7 : 1e4));
    char digits[400];
    const int length = std::snprintf(digits, sizeof digits, "%.0f", std::floor(hundredths / 100));
    const std::string whole(digits, static_cast<std::size_t>(std::max(length, 0)));
    // Thousands separated by commas, as the History window's figures are read.
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three: in 1234 that is the 2. The test on i keeps 123 from starting with one.
        if (i > 0 && (whole.size() - i) % 3 == 0) {
            out += ',';
        }
        out += whole[i];
    }
    // The two digits are written one by one so that 5 hundredths reads .05, not .5.
    const auto cents = static_cast<int>(std::fmod(hundredths, 100.0));
    out += '.';
    out += static_cast<char>('0' + cents / 10);
    out += static_cast<char>('0' + cents % 10);
    out += gigabytes ? " GB" : " MB";
    return out;
}

void AppendPrintable(std::string& out, const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Works from the highest four bits down to a fixed width: 0x1b in two digits gives 1, then b.
    const auto hex = [&](unsigned value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            out += kHex[(value >> shift) & 15];
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const char c = text[i];
        if (byte >= 0x80) {
            // A whole UTF-8 sequence: C1 controls (U+0080..U+009F, which some terminals take as
            // the start of a control sequence) and the marks that turn the direction of what
            // follows (an override could make a name read as another) are written as \\uXXXX.
            char32_t code = 0;
            // On a malformed sequence the length is 0 and code stays 0, so the range test below
            // cannot match.
            const std::size_t length = Utf8SequenceLength(std::string_view(text).substr(i), &code);
            const bool hidden = (code >= 0x80 && code <= 0x9F) || code == 0x061C ||
                                code == 0x200E || code == 0x200F ||
                                (code >= 0x202A && code <= 0x202E) ||
                                (code >= 0x2066 && code <= 0x2069);
            if (hidden) {
                out += "\\u";
                // The characters tested for above all lie below U+10000, so four digits hold them.
                hex(code, 4);
            } else if (length == 0 && byte <= 0x9F) {
                out += "\\x"; // a lone C1 byte: a control in an 8-bit terminal
                hex(byte, 2);
            } else {
                // A malformed byte from 0xA0 up is copied alone, as it stands. The step below is
                // likewise at least one, or the loop would not end.
                out.append(text, i, std::max<std::size_t>(length, 1));
            }
            i += std::max<std::size_t>(length, 1);
            continue;
        }
        // Doubled so that a backslash in the name can be told from an escape made here.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            hex(byte, 2);
        } else {
            out += c;
        }
        ++i;
    }
}

std::size_t Utf8SequenceLength(std::string_view text, char32_t* codePoint) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    // The range allowed for the second byte. Some leads narrow it: 0xE0 and 0xF0 raise the lower
    // end to shut out overlong forms, 0xED lowers the upper end to shut out surrogates, and 0xF4
    // lowers it to stop at U+10FFFF.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    char32_t code = 0;
    if (lead < 0x80) {
        length = 1;
        code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off at the end of the text is not read past.
    if (text.size() < length || (length > 1 && (at(1) < low || at(1) > high))) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF) {
            return 0;
        }
        // Each further byte adds six bits: 0xC3 0xA9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
        code = code << 6 | (at(i) & 0x3Fu);
    }
    if (codePoint != nullptr) {
        *codePoint = code;
    }
    return length;
}

YearIndex::YearIndex(const ProfileCopy& profile) {
    years.reserve(profile.years.size());
    for (const YearHistory& year : profile.years) {
        years.push_back(&year);
    }
    std::sort(years.begin(), years.end(),
              [](const YearHistory* a, const YearHistory* b) { return a->year < b->year; });
}

const YearHistory* YearIndex::Find(std::int32_t year) const {
    const auto found = std::lower_bound(
        years.begin(), years.end(), year,
        [](const YearHistory* entry, std::int32_t wanted) { return entry->year < wanted; });
    // lower_bound gives the first year not below the wanted one: with 2023 and 2025 stored, 2024
    // lands on 2025, so the year has to be compared.
    return found != years.end() && (*found)->year == year ? *found : nullptr;
}

const YearHistory::Cell* YearIndex::Cell(const CalendarDay& day) const {
    const YearHistory* year = Find(day.year);
    // Only the year is checked; month and day index the cells directly and must form a real date.
    return year == nullptr ? nullptr : &CellOf(*year, day);
}

void YearIndex::Sum(CalendarDay first, CalendarDay last, double& down, double& up) const {
    down = 0.0;
    up = 0.0;
    if (last < first) {
        return;
    }
    for (const YearHistory* year : years) {
        if (year->year < first.year || year->year > last.year) {
            continue;
        }
        // The range is clipped to the year here: 2024-12-30 to 2025-01-02 takes two days from each
        // year.
        ForEachDayOfYear(year->year, first, last, [&](CalendarDay at) {
            const YearHistory::Cell& cell = CellOf(*year, at);
            down += cell.down;
            up += cell.up;
        });
    }
}

bool YearIndex::Span(CalendarDay& first, CalendarDay& last) const {
    bool found = false;
    for (const YearHistory* year : years) {
        ForEachDayOfYear(year->year, {year->year, 1, 1}, {year->year, 12, 31}, [&](CalendarDay at) {
            const YearHistory::Cell& cell = CellOf(*year, at);
            if (cell.down == 0.0 && cell.up == 0.0) {
                return;
            }
            if (!found) {
                first = at;
                found = true;
            }
            // Overwritten at each day found; as years and days ascend, the final one is the
            // latest. With no day found, first and last keep what the caller had.
            last = at;
        });
    }
    return found;
}
