#pragma once
// The serial updates that the serial fuzz targets and the seed maker run: the same steps with
// the same small firmware set, against whatever SerialPeer is current (FakeSerialLine.h).

#include <cstdint>

#include "serial/ResourceLookup.h"
#include "updater/UpdateLog.h"

namespace tovrel::fuzz {

// A firmware set small enough for many runs a second: a ZEPRA image of 700 bytes, the carried
// NVRAM applet, a relay applet, and the radio module's firmware and RAM loader as Intel HEX.
ResourceLookup ScenarioResources();

// What a boot-loader scenario runs, from one configuration byte:
//   bit 0     the firmware set updates the radio module too (relay applet, module stage)
//   bits 1-2  0: the carried set; 1, 2, 3: a set given file by file that erases NVRAM in that
//             mode (all, a region, by signature)
//   bit 3     raise the line rate to 115200 (else stay at 19200)
//   bit 4     with a set given file by file: no ZEPRA image (the applet stage alone)
// CatchBootLoader, then, once caught, SerialUpdater::Update. True when the update succeeded.
bool RunBootLoaderScenario(std::uint8_t config, UpdateLog& log);

// What a module-loader scenario runs, from one configuration byte:
//   bits 0-1  the module line rate: 9600, 19200 (no BAUD), 38400, 115200
//   bit 2     no access code is configured
//   bit 3     command and frame traces go to a hook
// The module images are loaded, then ModuleLoader::RunModuleStage. True when it succeeded.
bool RunModuleLoaderScenario(std::uint8_t config, UpdateLog& log);

}  // namespace tovrel::fuzz
