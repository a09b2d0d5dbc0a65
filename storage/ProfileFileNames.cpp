#include "storage/ProfileFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/StableHash.h"

namespace {

// NAME_MAX of the file systems the profiles directory lives on (ext4, btrfs, xfs, tmpfs).
constexpr std::size_t kMaxFileName = 255;
constexpr std::string_view kExtension = ".xml";
// Escaped stems longer than this are cut and followed by "~" and 16 hex digits of the hash.
constexpr std::size_t kShortenedStem = 200;

// "%" + the name with "%", "/", "~" and NUL percent-escaped.
std::string EscapedStem(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string stem = "%";
    for (const char c : name) {
        if (c == '%' || c == '/' || c == '~' || c == '\0') {
            const auto byte = static_cast<unsigned char>(c);
            stem += '%';
            stem += kHex[byte >> 4];
            stem += kHex[byte & 0xF];
        } else {
            stem += c;
        }
    }
    return stem;
}

// "~" and 16 hex digits of the name's hash.
void AppendHash(std::string& stem, const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    stem += '~';
    const std::uint64_t hash = Fnv1a64(name);
    for (int shift = 60; shift >= 0; shift -= 4) {
        stem += kHex[(hash >> shift) & 0xF];
    }
}

bool IsPlainFileName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           (name.empty() || name[0] != '%') && name.size() + kExtension.size() <= kMaxFileName;
}

} // namespace

std::string ProfileFileName(const std::string& name) {
    if (IsPlainFileName(name)) {
        return name + std::string(kExtension);
    }
    std::string stem = EscapedStem(name);
    if (stem.size() + kExtension.size() > kMaxFileName) {
        // No "~" is left unescaped in the stem, so a shortened stem never equals an escaped one.
        stem.resize(kShortenedStem);
        AppendHash(stem, name);
    }
    return stem + std::string(kExtension);
}

std::string StandInFileName(const std::string& name, unsigned index) {
    std::string stem = EscapedStem(name);
    const std::string suffix = "~" + std::to_string(index);
    if (stem.size() + suffix.size() + kExtension.size() > kMaxFileName) {
        stem.resize(kShortenedStem);
        AppendHash(stem, name);
    }
    // A mapped name's stem holds no "~", or one followed by exactly 16 hex digits and nothing
    // else; a stand-in ends in "~" and a decimal index, so the two never meet.
    return stem + suffix + std::string(kExtension);
}
