/*
 * Checks and edits what a profile holds: its IP and port filters, its day totals and the texts it
 * may save. A typed IP entry loses its "!" first, is then tried as a pattern, an IPv4 prefix and
 * an IPv6 prefix in turn, and joins the list only if its text is new. The order of that list
 * matters, so an entry that leaves far ends out can be moved ahead of a broader one that would
 * decide first. The filter lists and years are plain members changed in place, without locking
 * here.
 */
#include "storage/Profile.h"

#include <algorithm>

#include "storage/DayClock.h"
#include "storage/DecimalText.h"

namespace {

// Walks the fields of a pattern: runs of dots separate, and dots at the ends make no field.
class FieldSplitter final {
  public:
    explicit FieldSplitter(std::string_view text) : rest(text) {}

    // `field` is a view into the caller's text, which must outlive it, and keeps its old value
    // when no field is left. "..10..1." gives "10", then "1", then false.
    bool Next(std::string_view& field) {
        const std::size_t start = rest.find_first_not_of('.');
        if (start == std::string_view::npos) {
            rest = {};
            return false;
        }
        rest.remove_prefix(start);
        const std::size_t end = rest.find('.');
        field = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        return true;
    }

  private:
    std::string_view rest;
};

} // namespace

bool Profile::IsIpPattern(std::string_view text) {
    FieldSplitter fields(text);
    std::string_view field;
    int count = 0;
    while (fields.Next(field)) {
        // The length check comes first, so at most three digits reach ReadInteger. Leading zeros
        // pass ("007"), while "256" is refused by value.
        if (field.size() > 3) {
            return false;
        }
        if (field != "*") {
            if (!std::all_of(field.begin(), field.end(), DecimalText::IsDigit) ||
                DecimalText::ReadInteger(field) > 255) {
                return false;
            }
        }
        if (++count > 4) {
            return false;
        }
    }
    return count == 4;
}

bool Profile::ParseIpPattern(std::string_view text, std::array<std::int16_t, 4>& octets) {
    FieldSplitter fields(text);
    std::string_view field;
    for (std::int16_t& octet : octets) {
        if (!fields.Next(field)) {
            return false;
        }
        // -1 lies outside 0..255, so "*" cannot be mistaken for an octet. Nothing is checked here,
        // and a fifth field goes unnoticed: text that may be malformed has to pass IsIpPattern
        // first.
        octet = field == "*" ? std::int16_t{-1}
                             : static_cast<std::int16_t>(DecimalText::ReadInteger(field));
    }
    return true;
}

namespace {

// The pattern of an IP entry's text and whether its "!" leaves those far ends out.
std::string_view WithoutNegation(std::string_view text, bool& negated) {
    // Only one "!" is taken off; a second one stays in the returned view, which points into the
    // caller's text.
    negated = !text.empty() && text.front() == '!';
    return negated ? text.substr(1) : text;
}

} // namespace

bool Profile::IsIpFilterText(std::string_view text) {
    bool negated = false;
    const std::string_view pattern = WithoutNegation(text, negated);
    Ipv4Prefix unused4;
    Ipv6Prefix unused6;
    // Accepts the same three forms as ReadIpFilterText, so a new form has to be added to both.
    return IsIpPattern(pattern) || Ipv4Prefix::Parse(pattern, unused4) ||
           Ipv6Prefix::Parse(pattern, unused6);
}

bool Profile::ReadPortFilterText(std::string_view text, bool& include, long& port) {
    std::size_t i = 0;
    while (i < text.size() && DecimalText::IsBlank(text[i])) {
        ++i;
    }
    include = !(i < text.size() && text[i] == '!');
    if (!include) {
        ++i;
        // "!53" passes, but "!" alone and "! 53" do not: without this check a bare "!" would read
        // as port 0 and leave out every port.
        if (i >= text.size() || !DecimalText::IsDigit(text[i])) {
            return false;
        }
    }
    port = DecimalText::ReadInteger(text.substr(i));
    return port >= 0 && port <= 65535;
}

bool Profile::ReadIpFilterText(std::string_view typed, IpFilter& entry) {
    bool negated = false;
    const std::string_view text = WithoutNegation(typed, negated);
    // Filled apart from `entry`, so that a failed read leaves the caller's entry untouched.
    IpFilter read;
    if (IsIpPattern(text)) {
        ParseIpPattern(text, read.octets);
    } else if (Ipv4Prefix::Parse(text, read.ipv4)) {
        read.isIpv4Prefix = true;
    } else if (Ipv6Prefix::Parse(text, read.ipv6)) {
        read.isIpv6 = true;
    } else {
        return false;
    }
    read.include = !negated;
    read.text = text;
    entry = std::move(read);
    return true;
}

bool Profile::AddIpFilter(const std::string& typed, bool include) {
    IpFilter entry;
    if (!ReadIpFilterText(typed, entry)) {
        return false;
    }
    const auto same = [&](const IpFilter& existing) { return existing.text == entry.text; };
    if (std::any_of(ipFilters.begin(), ipFilters.end(), same)) {
        return false;
    }
    // Either side can make the entry leave out: a "!" in the text wins over `include` true, and
    // `include` false needs no "!".
    entry.include = entry.include && include;
    ipFilters.push_back(std::move(entry));
    return true;
}

namespace {

// The far ends an IPv4 entry fits, as one range of values per octet (patterns and prefixes are
// both such products of ranges, so one covers the other exactly when each range does).
struct OctetRanges {
    std::array<int, 4> low{};
    std::array<int, 4> high{};
};

OctetRanges RangesOf(const IpFilter& entry) {
    OctetRanges ranges;
    for (std::size_t i = 0; i < 4; ++i) {
        if (entry.isIpv4Prefix) {
            const int fixed = std::clamp(int(entry.ipv4.length) - int(8 * i), 0, 8);
            const int octet = int(entry.ipv4.address >> (24 - 8 * i) & 0xFF);
            // Takes the octet as stored, which is the start of the range only if the address bits
            // past the prefix length are zero.
            ranges.low[i] = octet;
            ranges.high[i] = octet | (0xFF >> fixed);
        } else if (entry.octets[i] < 0) {
            ranges.low[i] = 0;
            ranges.high[i] = 255;
        } else {
            ranges.low[i] = ranges.high[i] = entry.octets[i];
        }
    }
    return ranges;
}

bool IsCatchAll(const IpFilter& entry) {
    return !entry.isIpv6 && !entry.isIpv4Prefix &&
           std::all_of(entry.octets.begin(), entry.octets.end(), [](auto o) { return o == -1; });
}

// Whether every far end `inner` fits, `outer` fits too.
bool Covers(const IpFilter& outer, const IpFilter& inner) {
    if (outer.isIpv6 != inner.isIpv6) {
        return false;
    }
    if (outer.isIpv6) {
        // The outer prefix must be no longer than the inner one and hold its address: a /32 covers
        // a /48 that shares its first 32 bits, never the reverse.
        return outer.ipv6.length <= inner.ipv6.length &&
               outer.ipv6.Contains(inner.ipv6.address.data());
    }
    const OctetRanges a = RangesOf(outer);
    const OctetRanges b = RangesOf(inner);
    for (std::size_t i = 0; i < 4; ++i) {
        if (b.low[i] < a.low[i] || b.high[i] > a.high[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::size_t Profile::FirstEntryDecidingFor(const IpFilter& entry) const {
    if (IsCatchAll(entry)) {
        return std::string::npos;
    }
    for (std::size_t i = 0; i < ipFilters.size(); ++i) {
        const IpFilter& other = ipFilters[i];
        // An entry covers itself, so it is skipped by its address in memory. Pass a reference into
        // ipFilters for a listed entry; a copy would find its own original.
        if (&other != &entry && !IsCatchAll(other) && Covers(other, entry)) {
            return i;
        }
    }
    return std::string::npos;
}

bool Profile::AddIpFilterWhereItApplies(const std::string& text, bool include,
                                        std::size_t& position, std::string& ahead) {
    if (!AddIpFilter(text, include)) {
        return false;
    }
    position = ipFilters.size() - 1;
    ahead.clear();
    const IpFilter& added = ipFilters.back();
    if (added.include) {
        return true;
    }
    const std::size_t first = FirstEntryDecidingFor(added);
    // The new entry is last, so `first` is either below `position` or npos, which is larger than
    // any index. If the covering entry already leaves out, both give the same answer and no move
    // is needed.
    if (first < position && ipFilters[first].include) {
        ahead = ipFilters[first].text;
        std::rotate(ipFilters.begin() + std::ptrdiff_t(first), ipFilters.end() - 1,
                    ipFilters.end());
        position = first;
    }
    return true;
}

bool Profile::RemoveIpFilter(std::string_view typed) {
    bool negated = false;
    const std::string_view text = WithoutNegation(typed, negated);
    const auto it = std::find_if(ipFilters.begin(), ipFilters.end(),
                                 [&](const IpFilter& entry) { return entry.text == text; });
    if (it == ipFilters.end()) {
        return false;
    }
    ipFilters.erase(it);
    return true;
}

std::string Profile::IpFilterText(std::size_t index) const {
    return index < ipFilters.size() ? ipFilters[index].text : std::string();
}

bool Profile::AddPortFilter(bool include, long port) {
    // Has to come before the cast to 16 bits, which would turn 65589 into port 53.
    if (port < 0 || port > 65535) {
        return false;
    }
    const auto value = static_cast<std::uint16_t>(port);
    const auto same = [&](const PortFilter& entry) { return entry.port == value; };
    if (std::any_of(portFilters.begin(), portFilters.end(), same)) {
        return false;
    }
    portFilters.push_back(PortFilter{include, value});
    return true;
}

bool Profile::RemovePortFilter(std::uint16_t port) {
    const auto it = std::find_if(portFilters.begin(), portFilters.end(),
                                 [&](const PortFilter& entry) { return entry.port == port; });
    if (it == portFilters.end()) {
        return false;
    }
    portFilters.erase(it);
    return true;
}

void Profile::AddDayTotal(std::int32_t bytes, bool isDown, std::time_t second) {
    // The clock is read on every call: a run that spans midnight or New Year files each packet
    // under the day of its own second.
    DayClock::LocalDay today;
    // If the local day cannot be told, the bytes are dropped rather than filed under a wrong day.
    if (!(second != 0 ? DayClock::DayOf(second, today) : DayClock::Today(today))) {
        return;
    }
    auto it = std::find_if(years.begin(), years.end(),
                           [&](const YearHistory& history) { return history.year == today.year; });
    if (it == years.end()) {
        YearHistory fresh;
        fresh.year = today.year;
        years.push_back(fresh);
        // push_back may move the whole vector, so the iterator is taken again.
        it = years.end() - 1;
    }
    YearHistory::Cell& cell = it->cells[today.monthIndex][today.dayIndex];
    (isDown ? cell.down : cell.up) += static_cast<double>(bytes);
}

bool Profile::IsNetworkId(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kKinds{"nm/", "gateway/", "link/"};
    const bool known = std::any_of(kKinds.begin(), kKinds.end(), [text](std::string_view kind) {
        // Strictly longer than the prefix, so "nm/" alone names no network.
        return text.size() > kind.size() && text.starts_with(kind);
    });
    // Bytes from 0x80 up belong to UTF-8 characters, which IsSaveableText judges.
    return known && IsSaveableText(text) && std::none_of(text.begin(), text.end(), [](char c) {
               // Where char is signed, bytes from 0x80 up would be negative and fail the test
               // below without this cast.
               const auto byte = static_cast<unsigned char>(c);
               return byte <= 0x20 || byte == 0x7f;
           });
}

// Decodes one character per round and stops at the first that is malformed or that XML cannot
// carry; empty text passes.
bool Profile::IsSaveableText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the following bytes are read, so a character cut off at the end of the
        // text is refused rather than read past.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each following byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 =
            // 0xE9.
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        // kSmallest is indexed by byte length: E0 80 AF decodes to 0x2F, below the 0x800 that
        // three bytes require, and is refused.
        if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        // The characters of XML 1.0.
        const bool xmlChar = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                             (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
        if (!xmlChar) {
            return false;
        }
        i += length;
    }
    return true;
}
