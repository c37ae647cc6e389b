#pragma once
// The command line of `tovrel-modem-sim --serial PATH`, and the parsers of its values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "sim/SerialModemModel.h"

namespace tovrel::sim {

struct SerialSimOptions {
  std::string linkPath;               // --serial: where the pseudo-terminal's link is made
  SerialModemConfig modem;            // --reset, --bootloader-version, --bank-words, --hardware-id,
                                      // --product, --access-code, --verbose
  double lineErrorPercent = 0;        // --line-errors: share of bytes corrupted, both ways
  std::optional<std::uint64_t> seed;  // --seed; nullopt: a random seed, logged
  bool pace = false;                  // --pace: bytes take the time of the client's line rate
  std::string dumpDir;                // --dump
  bool once = false;                  // --once
  std::string readyFile;              // --ready-file
  bool verbose = false;
};

// The outcome of parsing: options to run with, or an exit status with the text to print
// (help on standard output when the status is 0, an error on standard error otherwise).
struct SerialSimCommandLine {
  std::optional<SerialSimOptions> options;
  int exitStatus = 0;
  std::string text;
};

SerialSimCommandLine ParseSerialSimOptions(int argc, char** argv);

// "0C 14 01", "0c1401", "0c:14:01": 1 to `maxBytes` bytes, two hexadecimal digits each, with
// optional spaces, colons or dashes between bytes. An error names what is wrong.
Result<std::vector<std::uint8_t>> ParseHexBytes(const std::string& text, std::size_t maxBytes);
// "X.YY.ZZZZ": major (0-255), minor (0-255), build (0-65535), decimal.
struct BootLoaderVersion {
  std::uint8_t major = 0, minor = 0;
  std::uint16_t build = 0;
};
Result<BootLoaderVersion> ParseBootLoaderVersion(const std::string& text);
// "A,B": two 16-bit hexadecimal words, with or without "0x".
Result<std::array<std::uint16_t, 2>> ParseBankWords(const std::string& text);

}  // namespace tovrel::sim
