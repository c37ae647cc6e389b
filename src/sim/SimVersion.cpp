/*
 * Builds the version text, with "unknown" when the build sets no TOVREL_VERSION.
 */
#include "sim/Simulators.h"

#ifndef TOVREL_VERSION
#define TOVREL_VERSION "unknown"
#endif

namespace tovrel::sim {

std::string SimVersionText() { return std::string("tovrel-modem-sim ") + TOVREL_VERSION; }

}  // namespace tovrel::sim
