// A full over-the-air update of the carried image through the simulated modem with 150 ms of
// delay each way, against the protocol's ideal time for that link: with eight blocks in
// flight, each window costs one round trip, plus one each for the identification, the end of
// the image and the commit.
#include <fmt/format.h>

#include <cstdio>

#include "BenchSupport.h"
#include "image/ImageLoader.h"
#include "image/Resources.h"

int main() {
  using namespace tovrel;
  constexpr unsigned kDelayMs = 150;
  constexpr unsigned kMaxMessage = 1024;  // the simulated modem's default
  // Payload per block: the largest message less the 7-byte header, kept even.
  constexpr unsigned kPayload = ((kMaxMessage - 7) % 2 ? kMaxMessage - 8 : kMaxMessage - 7);

  auto image = LoadImageResource(kZepraResource, "BIN");
  if (!image) {
    std::fprintf(stderr, "cannot load the carried image\n");
    return 1;
  }
  std::uint64_t blocks = 0;
  for (const ImageSegment& s : image->Segments())
    blocks += (s.data.size() + kPayload - 1) / kPayload;
  double rtt = 2.0 * kDelayMs / 1000.0;
  double ideal = rtt * static_cast<double>((blocks + 7) / 8 + 3);

  bench::BenchWorld world;
  std::string address =
      world.StartModem({"--ota", "127.0.0.1:0", "--delay", std::to_string(kDelayMs), "--once"});
  if (address.empty()) return 1;
  bench::CliOutcome run = world.RunCli({"update", "--interface", "IP", "--address", address});
  if (run.status != 0) return 1;

  std::printf(
      "%s", fmt::format("over-the-air update, {} bytes in {} blocks, {} ms delay each way\n"
                        "  measured            {:8.2f} s\n"
                        "  protocol ideal      {:8.2f} s\n"
                        "  ratio               {:8.2f} (measured / ideal)\n"
                        "  tovrel-cli CPU      {:8.2f} s ({:.1f}% of the wall time)\n"
                        "  tovrel-cli peak RSS {:8.1f} MB\n",
                        image->Size(), blocks, kDelayMs, run.wallSeconds, ideal,
                        run.wallSeconds / ideal, run.usage.userSeconds + run.usage.systemSeconds,
                        100.0 * (run.usage.userSeconds + run.usage.systemSeconds) / run.wallSeconds,
                        static_cast<double>(run.usage.peakMemoryBytes) / (1024.0 * 1024.0))
                .c_str());
  return 0;
}
