#pragma once
// The command line of `tovrel-modem-sim --ppp PATH`.

#include <cstdint>
#include <optional>
#include <string>

#include "sim/PppModem.h"

namespace tovrel::sim {

struct PppSimOptions {
  std::string linkPath;  // --ppp: where the pseudo-terminal's link is made
  PppModemConfig modem;  // --ppp-baud, the peer's switches, the update service's identity
  bool pace = false;     // --pace: bytes take the time of the client's line rate
  std::string dumpDir;   // --dump
  bool once = false;     // --once
  std::string readyFile;
  bool verbose = false;
};

// Options to run with, or an exit status with the text to print (help on standard output
// when the status is 0, an error on standard error otherwise).
struct PppSimCommandLine {
  std::optional<PppSimOptions> options;
  int exitStatus = 0;
  std::string text;
};

PppSimCommandLine ParsePppSimOptions(int argc, char** argv);

}  // namespace tovrel::sim
