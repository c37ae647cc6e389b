/*
 * Screens text bound for mail command and header lines, where a control character could end the
 * line early. MailAddressRefusal wraps MailAddressProblem's reason in a full sentence and adds the
 * empty-address case, which MailAddressProblem itself lets pass.
 */
#include "sms/SendMail.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "updater/UpdateLog.h"

namespace tovrel {

bool IsSafeMailText(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would count as below 0x20; the
    // cast keeps it 195.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string MailAddressProblem(const std::string& address) {
  static constexpr std::string_view kEnding = "<>,;\"()\\";
  bool at = false;
  for (char c : address) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "it holds a control character";
    if (c == ' ') return "it holds a space";
    if (kEnding.find(c) != std::string_view::npos) return fmt::format("it holds \"{}\"", c);
    if (c == '@') {
      if (at) return "it holds a second \"@\"";
      at = true;
    }
  }
  return {};
}

std::string MailAddressRefusal(const std::string& role, const std::string& address) {
  if (address.empty()) return "no " + role + " address";
  const std::string problem = MailAddressProblem(address);
  if (problem.empty()) return {};
  return fmt::format("the {} address \"{}\" cannot stand in an e-mail address: {}", role,
                     EscapedText(address), problem);
}

}  // namespace tovrel
