// Replies of a modem over the air, fed to AirUpdater through a socket on a virtual clock: the
// first input byte configures the run (RunOtaScenario), the rest is the modem's datagrams
// (ScriptedSocket). The update ends, and its progress reports keep their promises.
#include "FuzzInput.h"
#include "OtaScenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  const std::uint8_t config = input.Byte();
  tovrel::fuzz::RunOtaScenario(config, std::make_unique<tovrel::fuzz::ScriptedSocket>(input));
  return 0;
}
