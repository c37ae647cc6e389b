#pragma once
// The --dump folder of the simulators that carry the over-the-air service.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/OtaModem.h"

namespace tovrel::sim {

// Writes `images`, the images of a modem's last commit by kind, into `folder` (created when
// missing) as
// "<OtaImageName>.bin", and removes the files of kinds that this commit did not carry, so the
// folder always shows one update. Each file written and each failure is reported to `log`.
// False when anything failed.
bool DumpCommittedImages(const std::map<int, std::vector<std::uint8_t>>& images,
                         const std::string& folder, const OtaModem::LogSink& log);

}  // namespace tovrel::sim
