#pragma once
// The commands of tovrel-cli that run against settings and modems.

#include <CLI/CLI.hpp>
#include <string>

#include "cli/Cli.h"

namespace tovrel::cli {

struct UpdateOptions {
  std::string interfaceName;  // "IP" or "Boot"
  std::string address;        // HOST[:PORT] for "IP"
  std::string password;       // else TOVREL_MODEM_PASSWORD, else the DefaultPassword setting
  bool passwordGiven = false;
  std::string port;       // serial port for "Boot"
  std::string baud;       // line rate for "Boot"
  std::string zepra;      // custom set: ZEPRA image file instead of the carried one
  bool noZepra = false;   // custom set: leave the ZEPRA image out
  std::string bootImage;  // custom set: boot image file (network)
  std::string modem;      // custom set: radio-module firmware (serial)
  std::string nvram;      // custom set: none|all|offset:O:L|signature:S (serial)
  bool json = false;      // one JSON object per event on standard output
  bool plain = false;     // plain lines instead of the progress bar
  int tries = -1;         // identify requests before giving up; 0: no limit; -1: the default
};

// Identify requests (of 30 s each) before giving up, unless --tries says otherwise: about the
// five minutes after which the wizard shows its notice for an update, one for identify.
inline constexpr int kUpdateTries = 10;
inline constexpr int kIdentifyTries = 1;

// A usage error: on standard error, and with `json` also as the `result` event.
void ReportUsageError(const std::string& message, bool json);

void AddUpdateOptions(CLI::App& command, UpdateOptions& options, bool identifyOnly);

int RunSettings(const GlobalOptions& global, bool json);
int RunUpdate(const GlobalOptions& global, const UpdateOptions& options);
int RunIdentify(const GlobalOptions& global, const UpdateOptions& options);
int RunPorts(const GlobalOptions& global, bool json);

}  // namespace tovrel::cli
