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
// The line-rate code (0 to 7) of a rate in bit/s ("115200"), or nothing.
std::optional<unsigned> BaudCodeForRate(std::string_view rate);

// --nvram none | all | offset:O:L | signature:S, checked as the Choose files page checks it:
// offset and length decimal numbers of at most five digits with a length other than 0; a
// signature of exactly eight characters.
struct NvramChoice {
  int mode = 0;  // 0 none, 1 all, 2 by offset, 3 by signature
  std::int32_t offset = 0;
  std::int32_t length = 0;
  std::string signature;
  std::string error;  // empty when the text is valid
};
NvramChoice ParseNvram(std::string_view text);

}  // namespace tovrel::cli
