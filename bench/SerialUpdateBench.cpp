// Rows 4 and 5: serial updates through a paced line (bench/SerialRelay.h) at 115200 bit/s.
//
//   bench_serial_update [--quick]          the table (--quick: 4 KiB instead of 256 KiB, no warm-up
//   round) bench_serial_update --peer FILE MS      one ZMODEM and one XMODEM-1K transfer of FILE
//
// Row 4, at 1 ms and 16 ms one-way latency: a boot-loader update of an image of its own size
// (tovrel-cli against the simulated modem, which does not pace: the relay does) against
// ZMODEM (lrzsz sz/rz) and XMODEM-1K (lrzsz sx -k/rx) carrying the same file over the same
// line, and against the frame model: the time that the frames this update exchanged need at
// the line rate, one latency per turn of the line, plus the rate change's fixed pause.
// Row 5: the same update with 0.05% of the bytes corrupted both ways against one without.
// Runs alternate, the first round is not counted, and each figure is the median of the
// per-round ratios. Every transferred file is compared byte for byte.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "ProgramWorld.h"
#include "SerialRelay.h"
#include "image/ImageLoader.h"
#include "image/Resources.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "serial/BootLoaderPort.h"
#include "sim/SerialLinePace.h"

namespace tovrel::bench {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kLineRate = 115200;
constexpr double kErrorPercent = 0.05;

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool SameFile(const std::string& a, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  return fs::exists(a, ec) && ReadBytes(a) == bytes;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find(':', at);
    if (end == std::string::npos) end = rest.size();
    std::error_code ec;
    if (fs::exists(fs::path(rest.substr(at, end - at)) / program, ec)) return true;
    at = end + 1;
  }
  return false;
}

// What one update through the relay showed.
struct UpdateRun {
  bool ok = false;
  double wallSeconds = 0;
  // From the relay taking the first command frame's first byte to handing over the PC's
  // last byte; and what the frame model gives for the same exchanges.
  double exchangeSeconds = 0;
  double modelSeconds = 0;
  std::size_t turns = 0;
  std::size_t pauses = 0;
  std::size_t lineBytes = 0;
  // Where the measured time goes beyond the model, in seconds: the time from a run's last
  // byte reaching its receiver to the relay taking the answer's first byte, by side (the PC's
  // turns, the modem's), and the line standing idle inside a run (a sender writing a run in
  // pieces).
  double pcReactionSeconds = 0;
  double modemReactionSeconds = 0;
  double idleInRunsSeconds = 0;
  // The update ended with "Verifying Flash ... failed!".
  bool verifyFailed = false;
};

// The frame model over the trace: from the first command frame on, each run of bytes in one
// direction (a frame with the acknowledgement before it, or a reply with its acknowledgement)
// takes its bytes' time at the rate it went at plus one latency; each time the updater sets
// the line rate, the port's fixed pause is added. The PC's last byte ends it.
void FrameModel(const std::vector<LineByte>& trace, unsigned latencyMs, UpdateRun& run) {
  // A silence of the PC's that long is one of the port's pauses.
  constexpr std::uint64_t kPauseNs = BootLoaderPort::kRateChangePauseMs * 900'000ull;
  std::size_t first = 0;
  while (first < trace.size() && !(trace[first].fromA && trace[first].value == 'S')) ++first;
  std::size_t last = trace.size();
  while (last > first && !trace[last - 1].fromA) --last;
  if (first >= last) return;
  const double latency = latencyMs / 1000.0;
  double model = 0;
  for (std::size_t i = first; i < last;) {
    std::size_t j = i;
    auto paused = [&](std::size_t k) {
      return trace[k].fromA && trace[k].takenNs > trace[k - 1].handedNs + kPauseNs;
    };
    while (j < last && trace[j].fromA == trace[i].fromA && trace[j].rate == trace[i].rate &&
           (j == i || !paused(j))) {
      ++j;
    }
    // The port's fixed pause when the updater sets the line rate (at the start of a stage
    // and when it raises the rate): the PC falls silent for it.
    if (i > first && paused(i)) {
      model += BootLoaderPort::kRateChangePauseMs / 1000.0;
      ++run.pauses;
    }
    const double byte = static_cast<double>(sim::SerialLinePace::ByteNs(trace[i].rate)) / 1e9;
    model += static_cast<double>(j - i) * byte;
    if (i == first || trace[i].fromA != trace[i - 1].fromA) {
      model += latency;
      ++run.turns;
      if (i > first && !paused(i)) {
        const double reaction =
            trace[i].takenNs > trace[i - 1].handedNs
                ? static_cast<double>(trace[i].takenNs - trace[i - 1].handedNs) / 1e9
                : 0.0;
        (trace[i].fromA ? run.pcReactionSeconds : run.modemReactionSeconds) += reaction;
      }
    }
    const std::uint64_t latencyNs = std::uint64_t{latencyMs} * 1'000'000;
    for (std::size_t k = i + 1; k < j; ++k) {
      const std::uint64_t slotEnd = trace[k - 1].handedNs - latencyNs;
      if (trace[k].takenNs > slotEnd) {
        run.idleInRunsSeconds += static_cast<double>(trace[k].takenNs - slotEnd) / 1e9;
      }
    }
    i = j;
  }
  run.modelSeconds = model;
  run.lineBytes = last - first;
  run.exchangeSeconds = static_cast<double>(trace[last - 1].handedNs - trace[first].takenNs) / 1e9;
}

UpdateRun RunUpdate(const std::string& image, const std::vector<std::uint8_t>& bytes,
                    unsigned latencyMs, double errorPercent, unsigned seed) {
  UpdateRun run;
  test::ProgramWorld world;
  const std::string modemLink = world.dir().path() + "/ttyMODEM";
  const std::string pcLink = world.dir().path() + "/ttyPC";
  const std::string dump = world.dir().path() + "/dump";
  std::vector<std::string> modemArgs = {"--serial", modemLink, "--reset", "--once", "--dump", dump};
  if (errorPercent > 0) {
    modemArgs.insert(modemArgs.end(), {"--line-errors", fmt::format("{}", errorPercent), "--seed",
                                       std::to_string(seed)});
  }
  if (world.StartModem(modemArgs).empty()) return run;
  auto pc = MakePtyEnd(pcLink);
  auto modem = MakePortEnd(modemLink);
  if (!pc || !modem) {
    std::fprintf(stderr, "cannot make the paced line\n");
    return run;
  }
  std::vector<LineByte> trace;
  {
    SerialRelay relay(std::move(pc), std::move(modem), latencyMs, 0);
    test::CliRun cli = world.RunCli({"update", "--interface", "Boot", "--port", pcLink, "--baud",
                                     "115200", "--zepra", image, "--plain"},
                                    -1);
    if (cli.status != 0) {
      run.verifyFailed = cli.err.find("Verifying Flash ... failed!") != std::string::npos;
      return run;
    }
    run.wallSeconds = cli.wallSeconds;
    // The modem writes what it programmed when it resets, which the update has just ordered.
    const std::uint64_t deadline = platform::TickMs() + 5000;
    while (!SameFile(dump + "/application.bin", bytes) && platform::TickMs() < deadline) {
      platform::SleepMs(20);
    }
    trace = relay.Trace();
    if (relay.WriteFailed()) std::fprintf(stderr, "the paced line lost bytes\n");
  }
  if (!SameFile(dump + "/application.bin", bytes)) {
    std::fprintf(stderr, "the modem holds other bytes than the image\n");
    return run;
  }
  FrameModel(trace, latencyMs, run);
  run.ok = true;
  return run;
}

enum class Peer { kZmodem, kXmodem1k };

// `sender` and `receiver` on the two ends of a paced line, each with the tty as its standard
// input and output; the seconds from starting the sender until both have ended.
std::optional<double> RunPeer(Peer peer, const std::string& image,
                              const std::vector<std::uint8_t>& bytes, unsigned latencyMs) {
  test::ProgramWorld world;
  const std::string a = world.dir().path() + "/ttyA";
  const std::string b = world.dir().path() + "/ttyB";
  const std::string inbox = world.dir().path() + "/received";
  fs::create_directories(inbox);
  const std::string received = inbox + "/" + fs::path(image).filename().string();
  auto endA = MakePtyEnd(a);
  auto endB = MakePtyEnd(b);
  if (!endA || !endB) return std::nullopt;
  SerialRelay relay(std::move(endA), std::move(endB), latencyMs, kLineRate);
  auto onTty = [](const std::string& command, const std::string& tty) {
    return std::vector<std::string>{"sh", "-c", "exec " + command + " <" + tty + " >" + tty};
  };
  platform::ProcessOptions receiverOptions;
  platform::ProcessOptions senderOptions;
  if (peer == Peer::kZmodem) {
    receiverOptions.argv = onTty("rz -q -y", b);
    senderOptions.argv = onTty("sz -q " + image, a);
  } else {
    receiverOptions.argv = onTty("rx -q " + fs::path(image).filename().string(), b);
    senderOptions.argv = onTty("sx -q -k " + image, a);
  }
  receiverOptions.workingDir = inbox;
  receiverOptions.stderrPath = world.dir().path() + "/receiver.log";
  senderOptions.stderrPath = world.dir().path() + "/sender.log";
  // The sender first: XMODEM's receiver starts the transfer, and a start sent before the
  // sender's end is open would be lost; ZMODEM's sender asks again in any case.
  const std::uint64_t start = platform::TickMs();
  auto sender = platform::StartProcess(senderOptions);
  if (!sender.ok()) return std::nullopt;
  platform::SleepMs(50);  // the sender has its tty open and set
  auto receiver = platform::StartProcess(receiverOptions);
  if (!receiver.ok()) return std::nullopt;
  // The transfer is over when the receiver has ended, or the sender has and the whole file
  // is there. On pseudo-terminals lrzsz's last handshake bytes are sometimes lost (a program
  // that ends right after writing them can discard them before the relay takes them); the
  // side that waits for them is then stopped.
  const std::uint64_t limit =
      start + bytes.size() * 10 * 1000 / kLineRate * 3 + 20000;  // three line times and 20 s
  std::optional<int> sent, got;
  while (platform::TickMs() < limit) {
    got = receiver.value()->Wait(0);
    sent = sender.value()->Wait(0);
    if (got) break;
    std::error_code ec;
    if (sent && fs::file_size(received, ec) == bytes.size() && SameFile(received, bytes)) break;
    platform::SleepMs(5);
  }
  const double seconds = static_cast<double>(platform::TickMs() - start) / 1000.0;
  if (!sent) sent = sender.value()->Wait(3000);
  if (!got) got = receiver.value()->Wait(3000);
  for (auto* p : {&sender.value(), &receiver.value()}) {
    if ((*p)->Running()) {
      (*p)->Signal(platform::ProcessSignal::kKill);
      (*p)->Wait(3000);
    }
  }
  if (!got) got = 0;    // stopped while waiting for the sender's last word
  if (!sent) sent = 0;  // stopped while waiting for the receiver's last acknowledgement
  if (relay.WriteFailed()) std::fprintf(stderr, "the paced line lost bytes\n");
  if (!sent || !got || *sent != 0 || *got != 0) {
    for (const char* log : {"/sender.log", "/receiver.log"}) {
      std::ifstream in(world.dir().path() + log);
      std::fprintf(stderr, "%s:\n%s\n", log,
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
                       .c_str());
    }
    std::fprintf(stderr, "sender %d, receiver %d after %.1f s\n", sent ? *sent : -1,
                 got ? *got : -1, seconds);
    std::fprintf(stderr, "%s did not finish cleanly\n",
                 peer == Peer::kZmodem ? "ZMODEM" : "XMODEM-1K");
    return std::nullopt;
  }
  if (!SameFile(received, bytes)) {
    std::fprintf(stderr, "%s delivered other bytes than the file\n",
                 peer == Peer::kZmodem ? "ZMODEM" : "XMODEM-1K");
    return std::nullopt;
  }
  return seconds;
}

int Table(bool quick) {
  const std::size_t size = quick ? 4 * 1024 : 256 * 1024;
  // Five counted rounds; a full run first warms up with one that is not counted.
  const int warmUp = quick ? 0 : 1;
  const int rounds = 5 + warmUp;
  auto carried = LoadImageResource(kZepraResource, "BIN");
  if (!carried) {
    std::fprintf(stderr, "cannot load the carried image\n");
    return 1;
  }
  test::ProgramWorld files;
  const std::string image = files.dir().path() + "/image.bin";
  // The carried image's first bytes: real code, with the escapes that real data needs.
  std::vector<std::uint8_t> bytes;
  for (const auto& segment : carried->Segments()) {
    bytes.insert(bytes.end(), segment.data.begin(), segment.data.end());
  }
  bytes.resize(size);
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const bool peers = OnPath("sz") && OnPath("rz") && OnPath("sx") && OnPath("rx");
  bool allOk = true;

  std::printf(
      "%s", fmt::format("serial through a paced line at {} bit/s, {} KiB, {} rounds{}\n", kLineRate,
                        size / 1024, rounds, warmUp ? " (the first not counted)" : "")
                .c_str());
  std::printf("| # | workload | peer | ours | peer | ratio | goal | |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  UpdateRun cleanAt1{};
  std::vector<double> cleanTimesAt1;
  for (unsigned latency : {1u, 16u}) {
    std::vector<double> ours, model, exchange, zmodem, xmodem, toModel, toZ, toX;
    std::vector<double> pcReaction, modemReaction, idleInRuns;
    UpdateRun last{};
    for (int round = 0; round < rounds; ++round) {
      UpdateRun run = RunUpdate(image, bytes, latency, 0, 0);
      std::optional<double> z, x;
      if (peers) {
        z = RunPeer(Peer::kZmodem, image, bytes, latency);
        x = RunPeer(Peer::kXmodem1k, image, bytes, latency);
      }
      if (!run.ok) {
        allOk = false;
        continue;
      }
      if (round < warmUp) continue;
      last = run;
      ours.push_back(run.wallSeconds);
      exchange.push_back(run.exchangeSeconds);
      model.push_back(run.modelSeconds);
      toModel.push_back(run.modelSeconds / run.exchangeSeconds);
      pcReaction.push_back(run.pcReactionSeconds);
      modemReaction.push_back(run.modemReactionSeconds);
      idleInRuns.push_back(run.idleInRunsSeconds);
      if (z) {
        zmodem.push_back(*z);
        toZ.push_back(run.wallSeconds / *z);
      }
      if (x) {
        xmodem.push_back(*x);
        toX.push_back(run.wallSeconds / *x);
      }
      if (peers && (!z || !x)) allOk = false;
    }
    if (latency == 1) {
      cleanAt1 = last;
      cleanTimesAt1 = ours;
    }
    const double efficiency = Median(toModel);
    std::printf("%s",
                fmt::format("| 4 | boot-loader update, {} ms latency | frame model | {:.2f} s "
                            "| {:.2f} s | {:.3f} | >= 0.97 | {} |\n",
                            latency, Median(exchange), Median(model), efficiency,
                            efficiency >= 0.97 ? "met" : "short")
                    .c_str());
    if (peers) {
      std::printf("%s", fmt::format("| 4 |   whole update, {} ms latency | ZMODEM (lrzsz) | "
                                    "{:.2f} s | {:.2f} s | {:.3f} | - | |\n",
                                    latency, Median(ours), Median(zmodem), Median(toZ))
                            .c_str());
      std::printf("%s", fmt::format("| 4 |   whole update, {} ms latency | XMODEM-1K (lrzsz) | "
                                    "{:.2f} s | {:.2f} s | {:.3f} | - | |\n",
                                    latency, Median(ours), Median(xmodem), Median(toX))
                            .c_str());
    }
    std::printf("%s", fmt::format("|   |   ({} bytes on the line in {} turns and {} pauses of "
                                  "{} ms, from the first command to the PC's last byte) | | | | "
                                  "| | |\n",
                                  last.lineBytes, last.turns, last.pauses,
                                  BootLoaderPort::kRateChangePauseMs)
                          .c_str());
    std::printf("%s", fmt::format("|   |   (beyond the model, medians: the PC's turns {:.2f} s, "
                                  "the modem's turns {:.2f} s, the line idle inside runs "
                                  "{:.2f} s) | | | | | | |\n",
                                  Median(pcReaction), Median(modemReaction), Median(idleInRuns))
                          .c_str());
  }

  // Row 5: the same update at 1 ms with line errors, alternating with one without.
  std::vector<double> keep, errored;
  int noisyRuns = 0;
  int unverified = 0;
  for (int round = 0; round < rounds; ++round) {
    UpdateRun clean = RunUpdate(image, bytes, 1, 0, 0);
    UpdateRun noisy = RunUpdate(image, bytes, 1, kErrorPercent, 1000 + round);
    ++noisyRuns;
    // A frame with two errors of one bit in the same place passes the frame's 8-bit sum and
    // is written wrong; the update's verification finds it and the update fails, as it must.
    // That is the protocol's limit, not a failure of the benchmark.
    if (!noisy.ok && noisy.verifyFailed) ++unverified;
    if (!clean.ok || (!noisy.ok && !noisy.verifyFailed)) allOk = false;
    if (!clean.ok || !noisy.ok) continue;
    if (round < warmUp) continue;
    keep.push_back(clean.wallSeconds / noisy.wallSeconds);
    errored.push_back(noisy.wallSeconds);
  }
  const double kept = Median(keep);
  std::printf("%s",
              fmt::format("| 5 | {}% corrupted bytes both ways, 1 ms latency | the same without "
                          "errors | {:.2f} s | {:.2f} s | {:.3f} | >= 0.85 | {} |\n",
                          kErrorPercent, Median(errored), Median(cleanTimesAt1), kept,
                          kept >= 0.85 ? "met" : "short")
                  .c_str());
  std::printf("%s", fmt::format("|   |   ({} of {} updates with errors failed their verification: "
                                "two errors of one bit in the same place of a frame cancel in its "
                                "8-bit sum) | | | | | | |\n",
                                unverified, noisyRuns)
                        .c_str());
  if (!peers) std::printf("  ZMODEM and XMODEM-1K left out: lrzsz is not installed\n");
  std::printf("  every transferred file compared byte for byte: %s\n",
              allOk ? "all the same" : "FAILURES (see above)");
  return allOk ? 0 : 1;
}

}  // namespace
}  // namespace tovrel::bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args.size() == 1 && args[0] == "--quick")) {
    return tovrel::bench::Table(!args.empty());
  }
  if (args.size() == 3 && args[0] == "--peer") {
    // One ZMODEM and one XMODEM-1K transfer of a file: a look at the peers on the line.
    const std::string image = args[1];
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    for (auto peer : {tovrel::bench::Peer::kZmodem, tovrel::bench::Peer::kXmodem1k}) {
      auto t =
          tovrel::bench::RunPeer(peer, image, bytes, static_cast<unsigned>(std::stoul(args[2])));
      std::printf("%s: %s\n", peer == tovrel::bench::Peer::kZmodem ? "ZMODEM" : "XMODEM-1K",
                  t ? fmt::format("{:.2f} s", *t).c_str() : "failed");
    }
    return 0;
  }
  std::fprintf(stderr, "usage: bench_serial_update [--quick] | --peer FILE LATENCY_MS\n");
  return 2;
}
