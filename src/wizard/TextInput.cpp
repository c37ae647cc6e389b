/*
 * Compares text without regard to case and parses decimal digits, refusing the whole text at the
 * first character that does not fit.
 */
#include "wizard/TextInput.h"

#include <cctype>
#include <cstddef>

namespace tovrel {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  // Eighteen digits stay below 10^18, well within 64 bits, so the loop cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace tovrel
