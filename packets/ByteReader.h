#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

// Reads network-order (big-endian) numbers out of a captured buffer, and host-order numbers out
// of the kernel's own messages (netlink). Every read checks its bounds against the buffer it was
// given and yields 0 for bytes that are not there, so a short or truncated buffer can never be
// read past its end. Offsets are in bytes from the start of the buffer and need no alignment.
// Kept inline: it sits on the per-packet path of every capture thread.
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

    // Host byte order, as the kernel writes netlink headers and socket diagnostics.
    constexpr std::uint16_t Host16(std::size_t offset) const {
        return static_cast<std::uint16_t>(Host(offset, 2));
    }
    constexpr std::uint32_t Host32(std::size_t offset) const {
        return static_cast<std::uint32_t>(Host(offset, 4));
    }
    constexpr std::uint64_t Host64(std::size_t offset) const { return Host(offset, 8); }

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
    constexpr std::uint64_t Host(std::size_t offset, std::size_t count) const {
        if (!Has(offset, count)) {
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at =
                std::endian::native == std::endian::little ? offset + count - 1 - i : offset + i;
            value = (value << 8) | bytes[at];
        }
        return value;
    }

    std::span<const std::uint8_t> bytes;
};
