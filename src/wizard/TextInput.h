#pragma once
// Readings of text that the user typed or named, shared by the pages and the command line.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrel {

// Whether `a` and `b` are the same but for the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// A decimal number made of digits only (no sign, no blanks, at most 18 digits), or nothing.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text);

}  // namespace tovrel
