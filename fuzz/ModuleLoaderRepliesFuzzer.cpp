// Bytes from the radio module's loader during the module stage: the first input byte
// configures the run (RunModuleLoaderScenario), the rest is the line's bursts
// (ScriptedSerialPeer). The loader's waits run on the real clock, so an empty burst ends one
// wait of the port and not the loader's own time limit. The stage ends, whatever the module says.
#include "FuzzInput.h"
#include "ScriptedSerialPeer.h"
#include "SerialScenarios.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  const std::uint8_t config = input.Byte();
  tovrel::fuzz::ScriptedSerialPeer peer(input);
  tovrel::fuzz::SetSerialPeer(&peer);
  tovrel::UpdateLog log;
  tovrel::fuzz::RunModuleLoaderScenario(config, log);
  tovrel::fuzz::SetSerialPeer(nullptr);
  return 0;
}
