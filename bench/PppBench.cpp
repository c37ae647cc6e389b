// Over-the-air updates over the Direct PPP link through the simulated modem pacing the line at
// 115200 baud (10 bits a byte, 11,520 bytes a second), once with the control character map 0
// and once with the default map (every control character escaped). Each run is measured
// against the framing limit of its own line: the image's bytes as a share of the bytes the
// client put on the line (headers, framing and escapes included), at 11,520 bytes a second.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "ProgramWorld.h"

namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;
constexpr std::size_t kImageBytes = 256 * 1024;

// "key=value" numbers of the modem's "ppp totals:" line.
std::map<std::string, double> Totals(const std::string& log) {
  std::map<std::string, double> totals;
  auto at = log.rfind("ppp totals:");
  if (at == std::string::npos) return totals;
  std::string line = log.substr(at, log.find('\n', at) - at);
  static const std::regex field("([a-z-]+)=([0-9]+)");
  for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it) {
    totals[(*it)[1]] = std::stod((*it)[2]);
  }
  return totals;
}

// The modem's time stamp of the first line containing `text`.
std::optional<double> StampOf(const std::string& log, const std::string& text) {
  auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  auto open = log.rfind('[', at);
  if (open == std::string::npos) return std::nullopt;
  return std::stod(log.substr(open + 1));
}

}  // namespace

int main() {
  using namespace tovrel;
  struct Run {
    const char* name;
    const char* map;
  };
  for (const Run& r : {Run{"map 0", "00000000"}, Run{"default map", "ffffffff"}}) {
    test::ProgramWorld world;
    const std::string image = world.dir().path() + "/image.bin";
    {
      std::mt19937 random(12);
      std::ofstream out(image, std::ios::binary);
      for (std::size_t i = 0; i < kImageBytes; ++i) out.put(static_cast<char>(random() & 0xFF));
    }
    const std::string link = world.dir().path() + "/ttyPPP";
    if (world.StartModem({"--ppp", link, "--pace", "--once", "--ppp-accm", r.map}).empty())
      return 1;
    test::CliRun run =
        world.RunCli({"update", "--interface", "PPP", "--port", link, "--zepra", image}, -1);
    if (run.status != 0) {
      std::fprintf(stderr, "tovrel-cli failed:\n%s", run.err.c_str());
      return 1;
    }
    if (world.WaitModem(20000) != 0) {
      std::fprintf(stderr, "the simulated modem saw a violation:\n%s", world.ModemLog().c_str());
      return 1;
    }
    const std::string log = world.ModemLog();
    auto totals = Totals(log);
    auto started = StampOf(log, "application image: started");
    auto accepted = StampOf(log, "application image: accepted");
    if (totals.empty() || !started || !accepted) {
      std::fprintf(stderr, "the modem's log lacks its totals:\n%s", log.c_str());
      return 1;
    }
    const double seconds = *accepted - *started;
    const double goodput = static_cast<double>(kImageBytes) / seconds;
    const double limit =
        static_cast<double>(kImageBytes) / totals["bytes-in"] * kLineBytesPerSecond;
    std::printf(
        "%s",
        fmt::format(
            "PPP update, {} random bytes at 115200 baud, {}\n"
            "  bytes on the line     {:9.0f} from the client ({:.0f} of them UDP payload), {:.0f} "
            "to it\n"
            "  framing limit         {:9.0f} B/s (image bytes / line bytes x 11520 B/s)\n"
            "  goodput               {:9.0f} B/s (the image's transfer, {:.2f} s)\n"
            "  ratio                 {:9.3f} (goodput / framing limit)\n"
            "  frames until link up  {:9.0f}\n"
            "  whole update          {:9.2f} s, tovrel-cli CPU {:.2f} s\n",
            kImageBytes, r.name, totals["bytes-in"], totals["payload-in"], totals["bytes-out"],
            limit, goodput, seconds, goodput / limit, totals["frames-until-up"], run.wallSeconds,
            run.usage.userSeconds + run.usage.systemSeconds)
            .c_str());
  }
  return 0;
}
