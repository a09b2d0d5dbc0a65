#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// The row files the report tests' helper programs read: one row a line, its fields separated by
// tabs; "\t", "\n" and "\\" in a field stand for a tab, a line end and a backslash; empty lines
// and lines starting with "#" are skipped.

// A field with its escapes undone.
std::string Unescaped(std::string_view field);
// A whole field of decimal digits as a count.
bool Count(std::string_view text, std::uint64_t& value);
// Hands every row of `path` that has exactly `fields` fields to `take`, which says whether it
// could use it. False, with the reason on stderr, when the file cannot be read or a row is
// refused.
bool ReadTabRows(const char* path, std::size_t fields,
                 const std::function<bool(std::span<const std::string_view>)>& take);
