// tovrel-modem-sim: the modem's side of every protocol, for tests, benchmarks and the demo.
#include <cstring>
#include <vector>

#include "sim/Simulators.h"

namespace {

bool AsksForHelpOrVersion(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0 ||
         std::strcmp(argument, "--version") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const bool serial = std::strcmp(argv[i], "--serial") == 0;
    const bool ppp = std::strcmp(argv[i], "--ppp") == 0;
    if ((serial || ppp) && i + 1 < argc && AsksForHelpOrVersion(argv[i + 1])) {
      // "--serial --help" asks for the mode's help, not for a link named "--help".
      static char placeholder[] = "PATH";
      std::vector<char*> args(argv, argv + argc);
      args.insert(args.begin() + i + 1, placeholder);
      args.push_back(nullptr);
      const int count = argc + 1;
      return serial ? tovrel::sim::RunSerialSimulator(count, args.data())
                    : tovrel::sim::RunPppSimulator(count, args.data());
    }
    if (serial || std::strncmp(argv[i], "--serial=", 9) == 0) {
      return tovrel::sim::RunSerialSimulator(argc, argv);
    }
    if (ppp || std::strncmp(argv[i], "--ppp=", 6) == 0) {
      return tovrel::sim::RunPppSimulator(argc, argv);
    }
  }
  return tovrel::sim::RunOtaSimulator(argc, argv);
}
