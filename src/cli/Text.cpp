#include "cli/Text.h"

#include <fmt/format.h>

#include <cctype>

#include "updater/RateTable.h"

namespace tovrel::cli {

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
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::optional<unsigned> BaudCodeForRate(std::string_view rate) {
  auto value = ParseUnsigned(rate);
  if (!value) return std::nullopt;
  for (unsigned i = 0; i < kRateTable.size(); ++i) {
    if (kRateTable[i] == *value) return i;
  }
  return std::nullopt;
}

NvramChoice ParseNvram(std::string_view text) {
  NvramChoice c;
  auto colon = text.find(':');
  std::string_view kind = text.substr(0, colon);
  std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (EqualsIgnoreCase(kind, "none") && colon == std::string_view::npos) return c;
  if (EqualsIgnoreCase(kind, "all") && colon == std::string_view::npos) {
    c.mode = 1;
    return c;
  }
  if (EqualsIgnoreCase(kind, "offset")) {
    auto second = rest.find(':');
    auto offset = ParseUnsigned(rest.substr(0, second));
    auto length =
        second == std::string_view::npos ? std::nullopt : ParseUnsigned(rest.substr(second + 1));
    if (!offset || !length || rest.substr(0, second).size() > 5 ||
        rest.substr(second + 1).size() > 5) {
      c.error = "offset:O:L takes two decimal numbers of at most five digits";
    } else if (*length == 0) {
      c.error = "the length to erase must not be 0";
    } else {
      c.mode = 2;
      c.offset = static_cast<std::int32_t>(*offset);
      c.length = static_cast<std::int32_t>(*length);
    }
    return c;
  }
  if (EqualsIgnoreCase(kind, "signature")) {
    if (rest.size() != 8) {
      c.error = "the signature must have exactly 8 characters";
    } else {
      c.mode = 3;
      c.signature = std::string(rest);
    }
    return c;
  }
  c.error = "expected none, all, offset:O:L or signature:S, not " + std::string(text);
  return c;
}

}  // namespace tovrel::cli
