/*
 * Turns a typed address or line rate into a checked value, or into a message that quotes the text.
 * Both use ParseUnsigned, so signs, blanks and trailing characters are refused.
 */
#include "wizard/ConfigurationInput.h"

#include <fmt/format.h>

#include <algorithm>

#include "updater/RateTable.h"
#include "wizard/TextInput.h"

namespace tovrel {

std::string ModemAddress::Text() const { return fmt::format("{}:{}", host, port); }

ModemAddressResult ParseModemAddress(const std::string& text) {
  using Error = ModemAddressResult::Error;
  ModemAddressResult r;
  auto fail = [&r](Error error, std::string message) {
    r.error = error;
    r.message = std::move(message);
    return r;
  };
  // Must come before the split at the last colon, which would read "::1" as host ":" and port 1.
  if (!text.empty() && (text.front() == '[' || std::count(text.begin(), text.end(), ':') > 1))
    return fail(Error::kIPv6, text + ": IPv6 is not supported by the modem's update service");
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    r.address.host = text;
  } else {
    r.address.host = text.substr(0, colon);
    const auto port = ParseUnsigned(std::string_view(text).substr(colon + 1));
    // The parsed value is 64 bits wide, so 65536 is refused here instead of wrapping to 0 in the
    // cast below.
    if (!port || *port == 0 || *port > 65535) return fail(Error::kBadPort, "bad port in " + text);
    r.address.port = static_cast<std::uint16_t>(*port);
  }
  if (r.address.host.empty()) return fail(Error::kNoHost, "no host in " + text);
  return r;
}

std::optional<unsigned> LineRateCode(std::string_view rate) {
  const auto value = ParseUnsigned(rate);
  if (!value) return std::nullopt;
  for (unsigned i = 0; i < kRateTable.size(); ++i) {
    // The table's index is the code: 19200 gives 4.
    if (kRateTable[i] == *value) return i;
  }
  return std::nullopt;
}

std::string LineRateError(std::string_view rate) {
  if (LineRateCode(rate)) return {};
  std::string rates;
  for (unsigned r : kRateTable) rates += (rates.empty() ? "" : ", ") + std::to_string(r);
  return std::string(rate) + " is not one of " + rates;
}

}  // namespace tovrel
