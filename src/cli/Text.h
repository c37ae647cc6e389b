#pragma once
// Small text readings of the command line's options.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::cli {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// A decimal number made of digits only (no sign, no blanks), or nothing.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text);
// "0c1401..." for raw bytes.
std::string HexBytes(std::string_view bytes);

}  // namespace tovrel::cli
