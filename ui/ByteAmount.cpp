/*
 * Converts between typed figures and byte counts with integers alone. Both directions rest on one
 * fact: a unit is a power of ten, so the digits after the point, padded to its number of zeros,
 * are themselves a count of bytes.
 */
#include "ui/ByteAmount.h"

namespace {

constexpr std::uint64_t kMB = 1'000'000;
constexpr std::uint64_t kGB = 1'000'000'000;

int DecimalsOf(ByteAmount::Unit unit) {
    return unit == ByteAmount::Unit::GB ? 9 : 6;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::uint64_t ByteAmount::BytesPer(Unit unit) {
    return unit == Unit::GB ? kGB : kMB;
}

// `bytes` is written only on success; after a refusal the caller's value is unchanged.
bool ByteAmount::Parse(std::string_view text, Unit unit, std::uint64_t& bytes) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    std::string_view whole = text;
    std::string_view fraction;
    if (const std::size_t point = text.find('.'); point != std::string_view::npos) {
        whole = text.substr(0, point);
        fraction = text.substr(point + 1);
    }
    // Refuses "" and "."; a digit on either side of the point is enough, so ".5" and "5." pass.
    if (whole.empty() && fraction.empty()) {
        return false;
    }
    // A second point lies in the fraction and fails here, as do signs and inner blanks.
    for (std::string_view part : {whole, fraction}) {
        for (char c : part) {
            if (!IsDigit(c)) {
                return false;
            }
        }
    }
    // Zeros at the end of the fraction name no part of a byte.
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.remove_suffix(1);
    }
    const int decimals = DecimalsOf(unit);
    if (fraction.size() > std::size_t(decimals)) {
        return false;
    }

    std::uint64_t total = 0;
    for (char c : whole) {
        if (__builtin_mul_overflow(total, 10u, &total) ||
            __builtin_add_overflow(total, std::uint64_t(c - '0'), &total)) {
            return false;
        }
    }
    if (__builtin_mul_overflow(total, BytesPer(unit), &total)) {
        return false;
    }
    // The fraction in bytes: its digits padded to the unit's decimals (at most 999,999,999).
    std::uint64_t part = 0;
    // "12.3" in MB: the whole part gave 12,000,000, the fraction pads to 300000, and the sum is
    // 12,300,000.
    for (int i = 0; i < decimals; ++i) {
        part =
            part * 10 + (std::size_t(i) < fraction.size() ? std::uint64_t(fraction[i] - '0') : 0);
    }
    if (__builtin_add_overflow(total, part, &total)) {
        return false;
    }
    bytes = total;
    return true;
}

std::string ByteAmount::Format(std::uint64_t bytes, Unit& unit) {
    // 1,500,000,000 becomes "1.5" GB; 1,234,567,890 is no whole number of MB and becomes
    // "1234.56789" MB.
    unit = bytes >= kGB && bytes % kMB == 0 ? Unit::GB : Unit::MB;
    const std::uint64_t per = BytesPer(unit);
    std::string text = std::to_string(bytes / per);
    std::string fraction = std::to_string(bytes % per);
    if (bytes % per != 0) {
        // The remainder has lost its leading zeros: 12,050,000 leaves 50000, which becomes
        // "050000", then "05", and the text is "12.05".
        fraction.insert(0, std::size_t(DecimalsOf(unit)) - fraction.size(), '0');
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        text += '.' + fraction;
    }
    return text;
}
