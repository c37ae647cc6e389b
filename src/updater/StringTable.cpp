/*
 * Holds the program's messages by id and fills in their numbered inserts. FormatString looks the
 * pattern up with LoadString and passes it to FormatMessageText, which copies it in one pass,
 * replacing inserts with what ArgText makes of each argument. An unknown id gives an empty pattern
 * and so an empty result.
 */
#include "updater/StringTable.h"

#include <map>

namespace tovrel {
namespace {

const std::map<int, std::string_view>& Table() {
  // Built once, on the first call. The views point at string literals, which last as long as the
  // program, so no text is copied until LoadString returns its own string.
  static const std::map<int, std::string_view> table = {
      {102, "Velquor Tovrel"},
      {103, "Unable to open %1!s!: %2!s!"},
      {104,
       "Welcome to the Velquor firmware update version \"%1!s!\" for the %2!s!.\n\nThis wizard "
       "will guide you through the following steps:"},
      {105, "Unable to connect to modem on %1!s!."},
      {106, "Unable to program firmware on %1!s!."},
      {107, "&Run Again"},
      {109, "E&xit"},
      {111, "Halcyx EV-DO Setup - [%1!s!]"},
      {113, "Contact has been lost with the modem. Attempting to re-establish communications..."},
      {114, "The firmware upgrade is now complete."},
      {115,
       "The firmware has been uploaded to the modem and the modem is currently re-programming "
       "itself.\r\n\r\nThe modem will be off the air for several minutes while this is "
       "performed. ZUL can be used to monitor when the modem returns on-line."},
      {116,
       "Unable to open a socket to the specified modem. Ensure that the address is correct and "
       "that a local firewall is not blocking packets to/from the modem."},
      {117, "Wrong hardware! This setup program is for the Tarvex Halcyx EV-DO+!"},
      {118, "Programming [%1!d!%%] ..."},
      {119,
       "Unable to contact the modem. Ensure that the address is correct and that over-the-air "
       "programming has been enabled.\r\n\r\nContinuing to establish communications... Click "
       "'Cancel' below to abort."},
      {120, "Halcyx EV-DO"},
      {122, "Initiating communications with the modem.\r\nThis may take a couple minutes ..."},
      {123, "\r\nProgramming ..."},
      {138, "An invalid interface has been selected. Please try again."},
  };
  return table;
}

std::string ArgText(const MessageArg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg)) return *s;
  // The variant has just two alternatives, so what is not a string is the integer.
  return std::to_string(std::get<std::int64_t>(arg));
}

}  // namespace

std::string LoadString(int id) {
  auto it = Table().find(id);
  return it == Table().end() ? std::string() : std::string(it->second);
}

std::string FormatMessageText(std::string_view pattern, std::initializer_list<MessageArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A "%" as the last character has nothing after it to inspect and is copied as it is.
    if (c != '%' || i + 1 >= pattern.size()) {
      out += c;
      continue;
    }
    char next = pattern[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
      continue;
    }
    // "%n!x!" with a one-digit argument number n.
    if (next >= '1' && next <= '9' && i + 4 < pattern.size() && pattern[i + 2] == '!' &&
        pattern[i + 4] == '!') {
      // For "[%1!d!%%]" with 42, "1" gives index 0 and "42" is appended. Adding 4 to i, plus the
      // loop's own step, lands on "%%", which adds "%": "[42%]". The letter between the
      // exclamation marks is not examined; the argument's own type decides how it is written.
      std::size_t n = static_cast<std::size_t>(next - '1');
      // Inserted text goes straight to the output and is not scanned again, so a "%1!s!" inside an
      // argument stays literal. An insert numbered beyond the arguments adds nothing.
      if (n < args.size()) out += ArgText(*(args.begin() + n));
      i += 4;
      continue;
    }
    // Only the "%" of an unrecognised sequence is copied here; the characters after it go through
    // the loop as ordinary text, so "%0" comes out as "%0".
    out += c;
  }
  return out;
}

std::string FormatString(int id, std::initializer_list<MessageArg> args) {
  // The temporary from LoadString lives until the call returns, so the view of it stays valid
  // throughout formatting.
  return FormatMessageText(LoadString(id), args);
}

const std::string& VersionLabel() {
  static const std::string label = "TVR2108_4.0.10.001 July 21 2011";
  return label;
}

}  // namespace tovrel
