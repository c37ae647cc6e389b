/*
 * Writes raw bytes as two lowercase hex digits each, unsigned, so 0x80 gives "80".
 */
#include "cli/Text.h"

#include <fmt/format.h>

namespace tovrel::cli {

std::string HexBytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

}  // namespace tovrel::cli
