// A serial update of the carried image through the simulated boot loader pacing the line at
// 115200 baud (10 bits a byte): the effective data rate against the line rate, and the CPU
// the command line used.
#include <fmt/format.h>

#include <cstdio>

#include "BenchSupport.h"
#include "image/ImageLoader.h"
#include "image/Resources.h"

int main() {
  using namespace tovrel;
  constexpr double kLineBytesPerSecond = 115200.0 / 10.0;
  auto image = LoadImageResource(kZepraResource, "BIN");
  if (!image) {
    std::fprintf(stderr, "cannot load the carried image\n");
    return 1;
  }
  bench::BenchWorld world;
  std::string link = world.Dir() + "/ttyMODEM";
  if (world.StartModem({"--serial", link, "--reset", "--pace", "--once"}).empty()) return 1;
  bench::CliOutcome run =
      world.RunCli({"update", "--interface", "Boot", "--port", link, "--baud", "115200"});
  if (run.status != 0) return 1;
  double rate = image->Size() / run.wallSeconds;
  std::printf(
      "%s",
      fmt::format(
          "serial update, {} bytes at 115200 baud\n"
          "  wall time           {:8.2f} s (whole update: identity, erase, write, verify, reset)\n"
          "  effective rate      {:8.0f} B/s\n"
          "  line rate           {:8.0f} B/s\n"
          "  ratio               {:8.3f} (effective / line)\n"
          "  tovrel-cli CPU      {:8.2f} s\n",
          image->Size(), run.wallSeconds, rate, kLineBytesPerSecond, rate / kLineBytesPerSecond,
          run.usage.userSeconds + run.usage.systemSeconds)
          .c_str());
  return 0;
}
