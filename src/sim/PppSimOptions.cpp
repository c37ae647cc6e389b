/*
 * Turns the command line into the settings for one simulator run. Some values are bound straight
 * to the options' fields, while others are parsed into locals and converted once the whole line
 * has been accepted. The checks attached to the options run inside the parse, so the conversions
 * after it rely on them and do not test again. The result holds either the options, or an exit
 * status and a text when the parse ended early for help, the version or an error.
 */
#include "sim/PppSimOptions.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "sim/ModemPasswordKey.h"
#include "sim/SerialSimOptions.h"
#include "sim/Simulators.h"

namespace tovrel::sim {

PppSimCommandLine ParsePppSimOptions(int argc, char** argv) {
  PppSimOptions o;
  std::string hardwareId = "0C 14 01 00 00 03 00 00 00 00 00 00 00 00 00 00";
  std::string accm = "00000000";
  std::string password;
  // 0 means the option was not given. It cannot be typed, since the member checks below refuse it.
  unsigned reject = 0, nak = 0, baud = 0;
  std::uint32_t magic = o.modem.peer.magic;

  CLI::App app(
      "The simulated modem as the Direct PPP link meets it: its AT command interpreter and "
      "its PPP peer on a pseudo-terminal, with the over-the-air update service at 10.0.0.1 "
      "port 17336 behind it.",
      "tovrel-modem-sim");
  // Must precede the options: each takes these defaults as it is added, and so shows its
  // variable's starting value in the help.
  app.option_defaults()->always_capture_default();
  app.set_version_flag("--version", SimVersionText());
  app.add_option("--ppp", o.linkPath, "Make the pseudo-terminal and link it at PATH")
      ->required()
      ->type_name("PATH");
  app.add_option("--ppp-baud", baud,
                 "Answer only when the client's line is at this rate (default: at any)")
      ->type_name("N")
      ->default_str("any")
      ->check(CLI::IsMember({1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u}));
  // The flag clears a field that starts out true, so it needs a callback rather than a binding.
  app.add_flag(
      "--ppp-no-magic", [&o](std::int64_t) { o.modem.peer.sendMagic = false; },
      "Offer no magic number in LCP");
  app.add_option("--ppp-reject", reject, "Reject this option of the client's LCP request")
      ->type_name("OPTION")
      ->check(CLI::IsMember({2u, 7u, 8u}));
  app.add_option("--ppp-nak", nak, "Nak this option of the client's LCP request")
      ->type_name("OPTION")
      ->check(CLI::IsMember({2u, 7u, 8u}));
  app.add_flag("--ppp-double-flag", o.modem.peer.doubleFlag, "Open every frame with two flags");
  app.add_option("--ppp-accm", accm,
                 "The control character map the modem asks for, 8 hexadecimal digits")
      ->type_name("HEX")
      ->check(CLI::Validator(
          [](std::string& t) {
            // In a CLI11 validator an empty string means accepted. The size is tested too because
            // the conversion below reads exactly four bytes.
            auto bytes = ParseHexBytes(t, 4);
            return bytes.ok() && bytes->size() == 4 ? std::string()
                                                    : std::string("8 hexadecimal digits");
          },
          std::string()));
  app.add_flag(
      "--ppp-no-compression", [&o](std::int64_t) { o.modem.peer.askCompression = false; },
      "Do not ask for protocol or address-and-control field compression");
  app.add_option("--ppp-magic", magic, "The magic number the modem offers")->type_name("N");
  auto* passwordOpt =
      app.add_option("--password", password,
                     "The modem's password (status 9 on a wrong key); default: any key; "
                     "AT\\ZULPW= changes it")
          ->type_name("TEXT");
  app.add_option("--hardware-id", hardwareId, "The hardware identity, 16 bytes in hexadecimal")
      ->type_name("HEX")
      ->check(CLI::Validator(
          [](std::string& t) {
            auto bytes = ParseHexBytes(t, 16);
            return bytes.ok() ? std::string() : bytes.message();
          },
          std::string()));
  app.add_option("--product", o.modem.ota.product, "The product text, at most 31 bytes")
      ->type_name("TEXT")
      ->check(CLI::Validator(
          [](std::string& t) {
            // Counts bytes, not characters: 16 letters of two bytes each in UTF-8 make 32 and are
            // refused.
            return t.size() <= 31 ? std::string() : std::string("at most 31 bytes");
          },
          std::string()));
  app.add_option("--drop-identify", o.modem.ota.dropIdentify,
                 "Lose the first N identify requests before the modem sees them")
      ->type_name("N");
  app.add_flag("--pace", o.pace,
               "Send and take bytes at the client's line rate (10 bits a byte; 115200 bit/s "
               "until the client sets one)");
  app.add_option("--dump", o.dumpDir, "After each commit, write the accepted images into DIR")
      ->type_name("DIR");
  app.add_flag("--once", o.once,
               "Exit after one committed update once PPP has ended: 0, or 1 after a protocol "
               "violation");
  app.add_option("--ready-file", o.readyFile,
                 "Once ready, write the client device's path and a line feed to FILE")
      ->type_name("FILE");
  app.add_flag("--verbose", o.verbose, "Also log every packet and every block");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help and --version as well; for those exit() returns 0 and writes to out.
    // Its various error codes all become 2.
    std::ostringstream out, err;
    PppSimCommandLine result;
    result.exitStatus = app.exit(e, out, err) == 0 ? 0 : 2;
    result.text = result.exitStatus == 0 ? out.str() : err.str();
    return result;
  }

  o.modem.baud = baud;
  // Only 0, 2, 7 or 8 can get here, so the narrowing loses nothing.
  o.modem.peer.rejectOption = static_cast<std::uint8_t>(reject);
  o.modem.peer.nakOption = static_cast<std::uint8_t>(nak);
  o.modem.peer.magic = magic;
  o.modem.peer.verbose = o.verbose;
  const auto map = *ParseHexBytes(accm, 4);
  // The first byte typed is the most significant: 000A0000 gives 0x000A0000, with bits 17 and 19
  // set for XON (0x11) and XOFF (0x13).
  o.modem.peer.accm = static_cast<std::uint32_t>(map[0]) << 24 |
                      static_cast<std::uint32_t>(map[1]) << 16 |
                      static_cast<std::uint32_t>(map[2]) << 8 | map[3];
  const auto id = *ParseHexBytes(hardwareId, 16);
  o.modem.ota.hardwareId = {};
  std::copy(id.begin(), id.end(), o.modem.ota.hardwareId.begin());
  // Asks whether the option was given, not whether the text is empty; otherwise the key keeps its
  // default.
  if (passwordOpt->count() > 0) o.modem.ota.passwordKey = ModemPasswordKey(password);
  o.modem.ota.verbose = o.verbose;

  PppSimCommandLine result;
  result.options = std::move(o);
  return result;
}

}  // namespace tovrel::sim
