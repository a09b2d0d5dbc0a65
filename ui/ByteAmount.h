#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A byte count as the user types it for a data plan: a decimal figure and a unit, the units as
// providers bill them (1 MB = 1,000,000 bytes, 1 GB = 1,000,000,000 bytes). Exact over the
// whole 64-bit range: no floating point, so 2,000,000 GB (2 PB) reads and shows byte for byte.
class ByteAmount final {
  public:
    enum class Unit { MB, GB };

    static std::uint64_t BytesPer(Unit unit);

    // Reads digits with at most one decimal point ("50", "12.3", ".5", "  7 "): true with the
    // byte count. False for anything else, for a figure that leaves a fraction of a byte
    // ("0.0000001" MB) and for one above 2^64 - 1 bytes.
    static bool Parse(std::string_view text, Unit unit, std::uint64_t& bytes);

    // The figure and unit that Parse reads back as `bytes`: GB when that needs at most three
    // decimals and is at least 1 GB, MB otherwise; trailing zeros of the fraction left out.
    static std::string Format(std::uint64_t bytes, Unit& unit);
};
