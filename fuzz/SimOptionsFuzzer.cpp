// The command line of `tovrel-modem-sim --serial` (ParseSerialSimOptions) and the parsers of
// its values. The input is the arguments, each ended by a NUL byte. A parse gives options or an
// exit status with a text to print; each value parser gives a value or says what is wrong.
// The over-the-air side's options are parsed inside RunOtaSimulator, which then serves: they
// have no parse function to fuzz in-process.
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "sim/SerialSimOptions.h"

using tovrel::fuzz::Broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  std::vector<std::string> arguments = {"tovrel-modem-sim"};
  while (!input.Empty() && arguments.size() < 64) arguments.push_back(input.Field(0));

  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (auto bytes = tovrel::sim::ParseHexBytes(a, 16); bytes.ok()) {
      if (bytes->empty() || bytes->size() > 16) Broken("ParseHexBytes gave the wrong count");
    } else if (bytes.message().empty()) {
      Broken("ParseHexBytes failed without saying why");
    }
    if (auto v = tovrel::sim::ParseBootLoaderVersion(a); !v.ok() && v.message().empty()) {
      Broken("ParseBootLoaderVersion failed without saying why");
    }
    if (auto w = tovrel::sim::ParseBankWords(a); !w.ok() && w.message().empty()) {
      Broken("ParseBankWords failed without saying why");
    }
  }

  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto parsed =
      tovrel::sim::ParseSerialSimOptions(static_cast<int>(arguments.size()), argv.data());
  if (parsed.options) {
    if (parsed.exitStatus != 0) Broken("options to run with and a failing exit status");
    const double share = parsed.options->lineErrorPercent;
    if (!(share >= 0 && share <= 100)) Broken("a line error share outside 0 to 100");
  } else if (parsed.text.empty()) {
    Broken("no options and nothing to print");
  }
  return 0;
}
