#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

// Reads network-order (big-endian) numbers out of a captured buffer. Every read checks its
// bounds against the buffer it was given and yields 0 for bytes that are not there, so a short
// or truncated buffer can never be read past its end. Offsets are in bytes from the start of
// the buffer. Kept inline: it sits on the per-packet path of every capture thread.
class ByteReader final {
  public:
    constexpr explicit ByteReader(std::span<const std::uint8_t> buffer) : bytes(buffer) {}

    // Whether bytes [offset, offset + count) all lie inside the buffer.
    constexpr bool Has(std::size_t offset, std::size_t count) const {
        return offset <= bytes.size() && count <= bytes.size() - offset;
    }

    constexpr std::uint8_t U8(std::size_t offset) const {
        return Has(offset, 1) ? bytes[offset] : std::uint8_t{0};
    }

    constexpr std::uint16_t Be16(std::size_t offset) const {
        if (!Has(offset, 2)) {
            return 0;
        }
        return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
    }

    constexpr std::uint32_t Be32(std::size_t offset) const {
        if (!Has(offset, 4)) {
            return 0;
        }
        return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
               (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
    }

    // Host-order numbers, as netlink carries them; the same bounds rule.
    constexpr std::uint16_t Host16(std::size_t offset) const {
        const std::uint16_t big = Be16(offset);
        return std::endian::native == std::endian::big ? big : Swap16(big);
    }
    constexpr std::uint32_t Host32(std::size_t offset) const {
        const std::uint32_t big = Be32(offset);
        return std::endian::native == std::endian::big ? big : Swap32(big);
    }

    // Bytes [offset, offset + count), or an empty span when they are not all inside.
    constexpr std::span<const std::uint8_t> Bytes(std::size_t offset, std::size_t count) const {
        return Has(offset, count) ? bytes.subspan(offset, count) : std::span<const std::uint8_t>{};
    }
    // Bytes from `offset` to the end (empty past the end).
    constexpr std::span<const std::uint8_t> From(std::size_t offset) const {
        return offset <= bytes.size() ? bytes.subspan(offset) : std::span<const std::uint8_t>{};
    }
    constexpr std::size_t Size() const { return bytes.size(); }

  private:
    static constexpr std::uint16_t Swap16(std::uint16_t value) {
        return static_cast<std::uint16_t>((value >> 8) | (value << 8));
    }
    static constexpr std::uint32_t Swap32(std::uint32_t value) {
        return (value >> 24) | ((value >> 8) & 0xff00u) | ((value << 8) & 0xff0000u) |
               (value << 24);
    }

    std::span<const std::uint8_t> bytes;
};
