/*
 * Turns the command line into the settings of a simulator run, or into a text and an exit status.
 * Values with a syntax of their own are first taken as text and checked by the same parsers that
 * convert them after a successful parse, so a bad value is reported by the option parser under its
 * option's name. The parsers return a Result with a message instead of throwing, and the message
 * is what the validator hands back.
 */
#include "sim/SerialSimOptions.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <sstream>

#include "sim/Simulators.h"

namespace tovrel::sim {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes one to four digits after an optional 0x. The prefix is removed only when something follows
// it, so a bare "0x" stays and fails at the x. The length limit keeps the value within 16 bits.
Result<std::uint16_t> ParseHexWord(std::string text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  if (text.empty() || text.size() > 4) {
    return Result<std::uint16_t>::Error(
        fmt::format("\"{}\" is not a 16-bit hexadecimal word", text));
  }
  unsigned value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      return Result<std::uint16_t>::Error(
          fmt::format("\"{}\" is not a 16-bit hexadecimal word", text));
    }
    // Each digit moves the earlier ones up by four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

// Turns a value parser into a CLI11 validator, so that errors name the option.
template <typename Parse>
CLI::Validator Checked(Parse parse) {
  // CLI11 takes an empty string from a validator as acceptance and any other text as the error.
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        auto parsed = parse(text);
        return parsed.ok() ? std::string() : parsed.message();
      },
      std::string());
}

}  // namespace

Result<std::vector<std::uint8_t>> ParseHexBytes(const std::string& text, std::size_t maxBytes) {
  using R = Result<std::vector<std::uint8_t>>;
  std::vector<std::uint8_t> bytes;
  // The first digit of a pair waits here until its second arrives; -1 means that none is waiting.
  // For "0C", high becomes 0, then C completes the byte as 0 * 16 + 12 = 12.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == ':' || c == '-') {
      // Separators may stand between bytes, repeated or at either end, but not inside a pair: "0
      // C" is refused at column 2.
      if (high >= 0)
        return R::Error(fmt::format("a lone hexadecimal digit before column {}", i + 1));
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0)
      return R::Error(fmt::format("'{}' at column {} is not a hexadecimal digit", c, i + 1));
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) return R::Error("an odd number of hexadecimal digits");
  if (bytes.empty()) return R::Error("no bytes given");
  if (bytes.size() > maxBytes) {
    return R::Error(fmt::format("{} bytes given, at most {}", bytes.size(), maxBytes));
  }
  return bytes;
}

Result<BootLoaderVersion> ParseBootLoaderVersion(const std::string& text) {
  using R = Result<BootLoaderVersion>;
  const auto bad = [&] {
    return R::Error(fmt::format("\"{}\" is not a version X.YY.ZZZZ (e.g. 2.01.0000)", text));
  };
  unsigned long parts[3] = {};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    // Each part needs one to five digits. Five are enough for 65535 and keep std::stoul from
    // overflowing; the range of each part is checked at the end.
    if (at == start || at - start > 5) return bad();
    parts[i] = std::stoul(text.substr(start, at - start));
    if (i < 2) {
      if (at >= text.size() || text[at] != '.') return bad();
      ++at;
    }
  }
  // Text left after the third number is refused too, so "2.01.0000a" fails although its three
  // parts are fine.
  if (at != text.size() || parts[0] > 255 || parts[1] > 255 || parts[2] > 65535) return bad();
  return BootLoaderVersion{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                           static_cast<std::uint16_t>(parts[2])};
}

Result<std::array<std::uint16_t, 2>> ParseBankWords(const std::string& text) {
  using R = Result<std::array<std::uint16_t, 2>>;
  // Splits at the first comma only. A second comma stays in the second word, which then fails as
  // hexadecimal.
  const auto comma = text.find(',');
  if (comma == std::string::npos) return R::Error("two words A,B are needed (e.g. FFFF,0005)");
  auto a = ParseHexWord(text.substr(0, comma));
  auto b = ParseHexWord(text.substr(comma + 1));
  if (!a.ok()) return R::Error(a.message());
  if (!b.ok()) return R::Error(b.message());
  return std::array<std::uint16_t, 2>{*a, *b};
}

SerialSimCommandLine ParseSerialSimOptions(int argc, char** argv) {
  SerialSimOptions o;
  // These texts hold the defaults and are converted below like given values, so each must satisfy
  // its own parser.
  std::string version = "2.01.0000";
  std::string bankWords = "FFFF,FFFF";
  std::string hardwareId = "0C 14 01 00 00 03 00 00 00 00 00 00 00 00 00 00";
  std::string accessCode = "5A A5 3C C3";
  std::uint64_t seed = 0;

  CLI::App app(
      "The simulated modem's serial side: its boot loader and, behind the relay "
      "applet, the radio module's loader, on a pseudo-terminal.",
      "tovrel-modem-sim");
  // Must come before the options are added, because options take over these settings when they are
  // created; it makes the help show each variable's initial value as the default.
  app.option_defaults()->always_capture_default();
  app.set_version_flag("--version", SimVersionText());
  app.add_option("--serial", o.linkPath, "Make the pseudo-terminal and link it at PATH")
      ->required()
      ->type_name("PATH");
  app.add_flag("--reset", o.modem.announceAfterReset,
               "Announce the boot loader at start and after every reset command (else only on "
               "SIGUSR1, the reset button)");
  app.add_option("--bootloader-version", version, "The boot loader's version")
      ->type_name("X.YY.ZZZZ")
      ->check(Checked(ParseBootLoaderVersion));
  app.add_option("--bank-words", bankWords,
                 "The first 16-bit words of flash banks A and B (hexadecimal)")
      ->type_name("A,B")
      ->check(Checked(ParseBankWords));
  app.add_option("--hardware-id", hardwareId,
                 "The 16-byte hardware identity in hexadecimal; missing bytes are zero")
      ->type_name("HEX")
      ->check(Checked([](const std::string& t) { return ParseHexBytes(t, 16); }));
  app.add_option("--product", o.modem.bootLoader.product, "The product text of identify")
      ->type_name("TEXT")
      ->check(CLI::Validator(
          [](std::string& t) {
            return t.size() <= 251 ? std::string() : std::string("at most 251 characters");
          },
          std::string()));
  app.add_option("--access-code", accessCode,
                 "The module loader's 4-byte access code (hexadecimal)")
      ->type_name("HEX")
      ->check(Checked([](const std::string& t) -> Result<std::vector<std::uint8_t>> {
        auto bytes = ParseHexBytes(t, 4);
        // More than four bytes already fail in ParseHexBytes, so this catches codes that are too
        // short.
        if (bytes.ok() && bytes->size() != 4) {
          return Result<std::vector<std::uint8_t>>::Error("exactly 4 bytes are needed");
        }
        return bytes;
      }));
  app.add_option("--line-errors", o.lineErrorPercent,
                 "Corrupt this percentage of the bytes on the line, both ways (one bit flipped)")
      ->type_name("PCT")
      ->check(CLI::Range(0.0, 100.0));
  auto* seedOption =
      app.add_option("--seed", seed, "Seed of the line errors (default: random, logged)")
          ->type_name("N")
          ->default_str("random");
  app.add_flag("--pace", o.pace,
               "Send and take bytes at the client's line rate (10 bits a byte; 19200 bit/s until "
               "the client sets one)");
  app.add_option("--dump", o.dumpDir,
                 "After each reset write DIR/application.bin and DIR/nvram.bin, and after a "
                 "module reset DIR/module.bin")
      ->type_name("DIR");
  app.add_flag("--once", o.once,
               "Exit 0 at the first reset after an image was programmed; exit 3 after a "
               "protocol violation");
  app.add_option("--ready-file", o.readyFile,
                 "Once ready, write the client device's path and a line feed to FILE")
      ->type_name("FILE");
  app.add_flag("--verbose", o.verbose, "Also log every data frame and every line event");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    SerialSimCommandLine result;
    // CLI11 reports help and version requests as exceptions as well. Its exit() returns 0 for
    // those, and their text is in out; every other code becomes 2, with the text from err.
    result.exitStatus = app.exit(e, out, err) == 0 ? 0 : 2;
    result.text = result.exitStatus == 0 ? out.str() : err.str();
    return result;
  }

  // The results are dereferenced unchecked here and below: a given value has passed the same
  // parser as its option's check, and the defaults parse.
  const auto v = *ParseBootLoaderVersion(version);
  o.modem.bootLoader.major = v.major;
  o.modem.bootLoader.minor = v.minor;
  o.modem.bootLoader.build = v.build;
  const auto words = *ParseBankWords(bankWords);
  o.modem.bootLoader.bankWordA = words[0];
  o.modem.bootLoader.bankWordB = words[1];
  const auto id = *ParseHexBytes(hardwareId, 16);
  // Cleared first, so that an identity shorter than 16 bytes ends in zeros whatever the
  // configuration held before.
  o.modem.bootLoader.hardwareId = {};
  std::copy(id.begin(), id.end(), o.modem.bootLoader.hardwareId.begin());
  const auto code = *ParseHexBytes(accessCode, 4);
  std::copy(code.begin(), code.end(), o.modem.brisken.accessCode.begin());
  // The count tells an explicit --seed 0 from no seed at all; without the option o.seed stays
  // empty and the runner draws one.
  if (seedOption->count() > 0) o.seed = seed;
  o.modem.bootLoader.verbose = o.verbose;
  o.modem.brisken.verbose = o.verbose;

  SerialSimCommandLine result;
  result.options = std::move(o);
  return result;
}

}  // namespace tovrel::sim
