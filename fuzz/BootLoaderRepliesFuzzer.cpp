// Bytes from the modem's boot loader (and, behind the relay applet, the module loader) during
// a whole serial update: the first input byte configures the run (RunBootLoaderScenario), the
// rest is the line's bursts (ScriptedSerialPeer). The update ends, whatever the modem says.
#include "FuzzInput.h"
#include "ScriptedSerialPeer.h"
#include "SerialScenarios.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  const std::uint8_t config = input.Byte();
  tovrel::fuzz::ScriptedSerialPeer peer(input);
  tovrel::fuzz::SetSerialPeer(&peer);
  tovrel::UpdateLog log;
  tovrel::fuzz::RunBootLoaderScenario(config, log);
  tovrel::fuzz::SetSerialPeer(nullptr);
  return 0;
}
