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
};

void AddUpdateOptions(CLI::App& command, UpdateOptions& options, bool identifyOnly);

int RunSettings(const GlobalOptions& global, bool json);
int RunUpdate(const GlobalOptions& global, const UpdateOptions& options);
int RunIdentify(const GlobalOptions& global, const UpdateOptions& options);
int RunPorts(const GlobalOptions& global, bool json);

}  // namespace tovrel::cli
