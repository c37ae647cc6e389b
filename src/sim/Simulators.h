#pragma once
// Entry points of the simulated modem's sides; each parses its own options.

#include <string>

namespace tovrel::sim {

// What --version prints in every mode: "tovrel-modem-sim 4.0.10".
std::string SimVersionText();

// The running modem's over-the-air update service (`--ota HOST:PORT`). Returns the exit status.
int RunOtaSimulator(int argc, char** argv);

// The modem's serial boot loader and radio-module loader (`--serial PATH`). Returns the exit
// status.
int RunSerialSimulator(int argc, char** argv);

// The modem's AT command interpreter and PPP peer, with the over-the-air update service
// behind it (`--ppp PATH`). Returns the exit status.
int RunPppSimulator(int argc, char** argv);

}  // namespace tovrel::sim
