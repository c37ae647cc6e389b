#pragma once
// `tovrel-cli discover`, and the search that `update --interface Ethernet` makes without
// --address.

#include <CLI/CLI.hpp>
#include <string>

#include "app/SessionSettings.h"
#include "cli/Cli.h"

namespace tovrel::cli {

// The search time when none is given, in seconds.
inline constexpr double kDefaultSearchSeconds = 10;

struct DiscoverOptions {
  bool json = false;                       // one JSON object per modem on standard output
  double seconds = kDefaultSearchSeconds;  // how long the search listens
};

void AddDiscoverOptions(CLI::App& command, DiscoverOptions& options);

// Searches the [Download] DiscoveryAddress for `options.seconds` and prints each modem as it
// answers: its address-list line, or a JSON object. Exit 0 however many answered (their
// number on standard error), 1 when the search could not be made or was cancelled.
int RunDiscover(const GlobalOptions& global, const DiscoverOptions& options);

// For an Ethernet update without --address: searches as `discover` does, telling standard
// error of each modem. `address` is the one modem that answered; otherwise the status to exit
// with (1: none answered or the search failed; 2: several, listed, and --address must choose).
// The modem of an "Ethernet" update without --address: its address, or the exit status and
// the message of a search that found none, or more than one.
struct ChosenModem {
  int exitStatus = kExitOk;
  std::string address;
  std::string message;
};
ChosenModem ChooseDiscoveredModem(const SessionSettings& settings, double seconds);

}  // namespace tovrel::cli
