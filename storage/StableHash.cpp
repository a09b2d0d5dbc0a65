/*
 * XORs in each byte, then multiplies modulo 2^64, so byte order matters.
 */
#include "storage/StableHash.h"

std::uint64_t Fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}
