// tovrel-modem-sim: the modem's side of every protocol, for tests, benchmarks and the demo.
#include <cstring>

#include "sim/Simulators.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serial") == 0 || std::strncmp(argv[i], "--serial=", 9) == 0) {
      return tovrel::sim::RunSerialSimulator(argc, argv);
    }
    if (std::strcmp(argv[i], "--ppp") == 0 || std::strncmp(argv[i], "--ppp=", 6) == 0) {
      return tovrel::sim::RunPppSimulator(argc, argv);
    }
  }
  return tovrel::sim::RunOtaSimulator(argc, argv);
}
