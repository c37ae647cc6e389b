// Discovery of 250 simulated modems in one search, each answering from its own loopback
// address 127.0.1.N: all listed, each once, and the time from a modem's answer (the clock in
// its log) to its line in the address list, against a bare loopback datagram's time measured
// in the same run.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "ProgramWorld.h"
#include "net/DiscoverEthWorker.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/UdpSocket.h"

namespace {

using namespace tovrel;
using bench::Median;
namespace fs = std::filesystem;

// Each modem's number is the last part of its address, so this has to stay within one octet.
constexpr int kModems = 250;
constexpr unsigned kSearchMs = 5000;

// A file that does not exist yet reads as an empty string, which the start-up loop in main relies
// on while it polls.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Address(int n) { return fmt::format("127.0.1.{}", n); }

// The list control of the Configuration page, noting when each line arrives.
class TimedList : public AddressListControl {
 public:
  void Enable() override {}
  // The tick is taken with the lock held, so the stored order is also the order of the ticks.
  void AddItem(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(platform::TickMs(), line);
  }
  bool HasSelection() override { return true; }
  void SelectFirst() override {}
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<std::pair<std::uint64_t, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> lines_;
};

// The tick at which a modem's log says it first answered a search.
std::optional<std::uint64_t> AnswerClock(const std::string& log) {
  const std::string marker = "with block 1";
  std::size_t at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // Searching from the marker on skips clocks logged before the answer. The number starts 6
  // characters further, after "clock ", and stoull stops at the first character that is not a
  // digit.
  std::size_t clock = log.find("clock ", at);
  if (clock == std::string::npos) return std::nullopt;
  return std::stoull(log.substr(clock + 6));
}

// The peer: a bare socket makes the same search, acknowledges each answer, and notes when each
// modem's first answer arrived. Each modem's log clock of that search comes after the one of
// the search before, so `since` tells the modems' answers apart.
std::map<std::string, std::uint64_t> BareSearch(std::uint16_t port, unsigned ms) {
  std::map<std::string, std::uint64_t> arrived;
  auto opened = platform::OpenUdpSocket();
  // Port 0 lets the system pick a free one. If a step fails the map stays empty, and the bare
  // figures are then reported as 0.
  if (!opened || !(*opened)->Bind(0, "") || !(*opened)->EnableBroadcast()) return arrived;
  auto& socket = *opened;
  // A TFTP read request: opcode 1, then the file name "discover" and the mode "octet", each ended
  // by a zero byte.
  const std::uint8_t request[] = {0,   1, 'd', 'i', 's', 'c', 'o', 'v', 'e',
                                  'r', 0, 'o', 'c', 't', 'e', 't', 0};
  socket->SendTo(request, sizeof request, "127.255.255.255", port);
  std::uint64_t end = platform::TickMs() + ms;
  std::vector<std::uint8_t> buffer(2048);
  // The clock is read once per pass and used for both the test and the remaining wait, so the
  // timeout passed below is always positive.
  for (std::uint64_t now = platform::TickMs(); now < end; now = platform::TickMs()) {
    std::string ip;
    std::uint16_t from = 0;
    int n = socket->ReceiveFromWithin(buffer.data(), buffer.size(), ip, from,
                                      static_cast<int>(end - now));
    // Skips failed or short receives and whatever is not a TFTP data packet (opcode 3).
    if (n < 4 || buffer[1] != 3) continue;
    // emplace leaves an existing entry alone, so a repeated answer does not replace the first
    // arrival time.
    arrived.emplace(ip, platform::TickMs());
    // Opcode 4 with the block number echoed: data starting 0 3 0 1 is acknowledged with 0 4 0 1.
    // It goes to the port the data came from, which in TFTP need not be the port the request was
    // sent to.
    const std::uint8_t ack[] = {0, 4, buffer[2], buffer[3]};
    socket->SendTo(ack, sizeof ack, ip, from);
  }
  return arrived;
}

// The clock of the last answer the modem's log shows.
std::optional<std::uint64_t> LastAnswerClock(const std::string& log) {
  // Searches from the end, because the log already holds the answer to the worker's earlier
  // search.
  std::size_t at = log.rfind("with block 1");
  if (at == std::string::npos) return std::nullopt;
  std::size_t clock = log.find("clock ", at);
  if (clock == std::string::npos) return std::nullopt;
  return std::stoull(log.substr(clock + 6));
}

}  // namespace

// Starts the modems one by one, then runs three searches in turn: the program's worker, the bare
// socket and the command line. The order matters: LastAnswerClock takes the newest answer in each
// log, so the bare figures must be worked out before the command line makes the modems answer
// again.
int main() {
  test::ProgramWorld world;
  const std::string sim = test::SimPath();
  const auto env = world.Env();

  std::vector<std::unique_ptr<platform::Process>> modems;
  // The first modem is given port 0 and reports the port it got; the others are started on that
  // same port, since one broadcast reaches a single port number.
  std::uint16_t port = 0;
  for (int n = 1; n <= kModems; ++n) {
    std::string ready = fmt::format("{}/ready-{}", world.dir().path(), n);
    platform::ProcessOptions options;
    options.argv = {sim,
                    "--ota",
                    Address(n) + ":0",
                    "--discovery",
                    fmt::format("{}:{}", Address(n), port),
                    "--name",
                    fmt::format("Modem {}", n),
                    "--ready-file",
                    ready};
    options.stderrPath = fmt::format("{}/modem-{}.log", world.dir().path(), n);
    options.env = env;
    auto started = platform::StartProcess(options);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.message().c_str());
      return 1;
    }
    modems.push_back(std::move(started.value()));
    // Each modem has its own 10 seconds, and the next one starts only when this one is ready.
    std::uint64_t deadline = platform::TickMs() + 10000;
    std::string text;
    // Two newlines mean that both lines of the ready file are complete.
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      if (platform::TickMs() > deadline) {
        std::fprintf(stderr, "modem %d did not start:\n%s", n,
                     ReadText(options.stderrPath).c_str());
        return 1;
      }
      platform::SleepMs(2);
      text = ReadText(ready);
    }
    if (port == 0) {
      std::string second = text.substr(text.find('\n') + 1);
      port = static_cast<std::uint16_t>(std::stoul(second.substr(second.find(':') + 1)));
    }
  }

  // One search, as the Configuration page runs it.
  TimedList list;
  {
    DiscoveryTarget target;
    target.address = "127.255.255.255";
    target.port = port;
    target.searchMs = kSearchMs;
    // The list is declared outside this block, so it outlives the worker that writes to it and can
    // be read afterwards.
    DiscoverEthWorker worker(target);
    worker.SetListControl(&list);
    worker.Start();
    platform::SleepMs(100);
    worker.Wait(ActiveObj::kInfinite);
  }

  std::map<std::string, int> seen;
  std::vector<double> latencies;
  int unmatched = 0;
  for (const auto& [tick, line] : list.Lines()) {
    std::string address = AddressOfLine(line);
    ++seen[address];
    int n = address.rfind("127.0.1.", 0) == 0 ? std::stoi(address.substr(8)) : 0;
    auto answered =
        n > 0 ? AnswerClock(ReadText(fmt::format("{}/modem-{}.log", world.dir().path(), n)))
              : std::nullopt;
    if (!answered) {
      ++unmatched;
      continue;
    }
    // Converted before subtracting, so an arrival tick below the logged clock gives a negative
    // number instead of wrapping round.
    latencies.push_back(static_cast<double>(tick) - static_cast<double>(*answered));
  }
  int once = 0, twice = 0;
  for (const auto& [address, count] : seen) (count == 1 ? once : twice)++;
  // Counts distinct addresses, so duplicates do not hide a gap: 248 different addresses leave 2
  // missing, however many lines arrived.
  int missing = kModems - static_cast<int>(seen.size());
  std::sort(latencies.begin(), latencies.end());
  // For 250 values this is index 125, the upper of the two middle ones; Median, used for the bare
  // socket, averages the two.
  double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  double worst = latencies.empty() ? 0 : latencies.back();
  // The peer in the same run: the same search by a bare socket.
  std::map<std::string, std::uint64_t> bare = BareSearch(port, 2000);
  std::vector<double> bareLatencies;
  for (const auto& [address, tick] : bare) {
    int n = address.rfind("127.0.1.", 0) == 0 ? std::stoi(address.substr(8)) : 0;
    auto answered =
        n > 0 ? LastAnswerClock(ReadText(fmt::format("{}/modem-{}.log", world.dir().path(), n)))
              : std::nullopt;
    // Modems without a usable clock are left out, which is why the number of answers is printed
    // beside the bare figures.
    if (answered)
      bareLatencies.push_back(static_cast<double>(tick) - static_cast<double>(*answered));
  }
  double bareMedian = Median(bareLatencies);
  double bareWorst =
      bareLatencies.empty() ? 0 : *std::max_element(bareLatencies.begin(), bareLatencies.end());

  // The command line against the same modems.
  world.AddIni(fmt::format("[Download]\nDiscoveryAddress=127.255.255.255:{}\n", port));
  test::CliRun cli = world.RunCli({"discover", "--timeout", "3"}, -1);
  if (cli.status != 0) std::fprintf(stderr, "tovrel-cli failed:\n%s", cli.err.c_str());
  std::set<std::string> cliAddresses;
  int cliLines = 0;
  {
    std::istringstream out(cli.out);
    // Lines are counted one by one while the set merges repeats, so equal totals mean that no
    // address was printed twice.
    for (std::string line; std::getline(out, line); ++cliLines)
      cliAddresses.insert(AddressOfLine(line));
  }

  // All are signalled before the first wait, so they shut down side by side and not one after
  // another.
  for (auto& m : modems) m->Signal(platform::ProcessSignal::kTerminate);
  for (auto& m : modems) m->Wait(5000);

  // The ratio is printed as 0 when the bare median is not above zero, which whole-millisecond
  // clocks make possible on loopback.
  std::printf(
      "%s",
      fmt::format("discovery of {} simulated modems on 127.0.1.1-{} in one search ({} ms)\n"
                  "  listed once           {:8}\n"
                  "  listed more than once {:8}\n"
                  "  not listed            {:8}\n"
                  "  answer to line, median{:8.1f} ms\n"
                  "  answer to line, worst {:8.1f} ms\n"
                  "  answer to a bare socket, median {:.1f} ms, worst {:.1f} ms, {} answers "
                  "(the peer: the same search without the program)\n"
                  "  ratio                 {:8.2f} (median answer-to-line / answer-to-bare-socket; "
                  "the clock counts whole ms)\n"
                  "  tovrel-cli discover   {:8} lines, {} addresses, exit {}, {:.2f} s\n",
                  kModems, kModems, kSearchMs, once, twice, missing + unmatched, median, worst,
                  bareMedian, bareWorst, bareLatencies.size(),
                  bareMedian > 0 ? median / bareMedian : 0.0, cliLines, cliAddresses.size(),
                  cli.status, cli.wallSeconds)
          .c_str());
  // Success rests on the counts alone: 250 addresses listed once by the worker, and 250 lines with
  // 250 different addresses from the command line. The latencies are only reported.
  return once == kModems && cliLines == kModems && cliAddresses.size() == kModems ? 0 : 1;
}
