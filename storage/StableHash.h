#pragma once

#include <cstdint>
#include <string_view>

// 64-bit FNV-1a of `bytes`: the same value on every run and every build, which the names
// derived from it depend on (shortened profile file names, the instance lock's key).
std::uint64_t Fnv1a64(std::string_view bytes);
