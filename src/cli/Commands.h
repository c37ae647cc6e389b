#pragma once
// The commands of tovrel-cli that run against settings and modems.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/Cli.h"
#include "platform/Signals.h"

namespace tovrel {
struct SessionSettings;
class Updater;
}  // namespace tovrel

namespace tovrel::cli {

// The "SMS" interface's options (SmsCommand.cpp).
struct SmsOptions {
  std::string number;   // --number: the modem's SMS number
  std::string carrier;  // --carrier: a name of the carrier table
  // Given on the command line instead of the common settings' values.
  std::optional<std::string> smtpServer, smtpFrom, smtpUser, hostAddress;
  std::string transport;  // --transport SMTP|MAPI; empty: the common settings' Transport
};

struct UpdateOptions {
  std::string interfaceName;  // "IP", "Ethernet", "SMS", "Boot" or "PPP"
  std::string address;        // HOST[:PORT] for "IP" and "Ethernet"
  std::string password;       // else TOVREL_MODEM_PASSWORD, else the DefaultPassword setting
  bool passwordGiven = false;
  std::string port;       // serial port for "Boot" and "PPP"
  std::string baud;       // line rate for "Boot"
  std::string zepra;      // custom set: ZEPRA image file instead of the carried one
  bool noZepra = false;   // custom set: leave the ZEPRA image out
  std::string bootImage;  // custom set: boot image file (network)
  std::string modem;      // custom set: radio-module firmware (serial)
  std::string nvram;      // custom set: none|all|offset:O:L|signature:S (serial)
  bool json = false;      // one JSON object per event on standard output
  // --simulated-modem: the modem is tovrel-modem-sim, to which a build with stand-in images
  // writes them (as the [Download] SimulatedModem setting says).
  bool simulatedModem = false;
  SmsOptions sms;
  bool plain = false;  // plain lines instead of the progress bar
  int tries = -1;      // identify requests before giving up; 0: no limit; -1: the default
  // "Ethernet" without an address: how long the search listens, in seconds.
  double searchSeconds = 10;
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
int RunCarriers(const GlobalOptions& global, bool json);

// Adds the "SMS" interface's options to `update`.
void AddSmsOptions(CLI::App& command, SmsOptions& options);
// Throws CLI::RequiredError for an SMS option that is missing.
void RequireSmsOptions(const SmsOptions& options);
// Applies the "SMS" interface's options to `settings` (remembered at the end as the wizard
// remembers its SMS settings) and returns the run's mail transport (0 SMTP, 1 MAPI; nothing: the
// common settings'). The carrier is matched without regard to case and `options.carrier` becomes
// its name as the carrier table has it. Sets `error` (a usage error: nothing is sent) for a
// carrier that is not in the table (listing the carriers), a number that cannot stand in an
// e-mail address, or SMTP settings that the transport needs and that are incomplete.
std::optional<std::int32_t> ApplySmsOptions(SmsOptions& options, SessionSettings& settings,
                                            std::string& error);

// The "PPP" interface's updater (PppCommand.cpp): dials the modem on `port` over the Direct PPP
// link, with the dialling notes in the update log, and aims an AirUpdater at it. Null, with
// `error` set, when the port cannot be used or the modem did not come up on it, or when Ctrl-C
// or SIGTERM stopped the dial (then `*stoppedBy` names it, when given).
std::unique_ptr<Updater> MakePppUpdater(const std::string& port, SessionSettings& settings,
                                        const std::string& modemPassword, std::string& error,
                                        std::optional<platform::Signal>* stoppedBy = nullptr);

}  // namespace tovrel::cli
