// Over the air on slow links (table rows 1 and 2): whole updates through tovrel-cli and the
// simulated modem, against the window protocol's ceiling G and against atftp/atftpd (TFTP with
// blksize 1016, windowsize 8 and 1) through the same relay.
//
// Row 1: round trips of 350 and 500 ms, made by the simulator's --delay and by the relay.
// Row 2: a round trip of 350 ms through the relay with 1% and 3% loss each way, and with 15 ms
// of jitter each way, against a modem that acknowledges 30 ms and 1 s after its last block.
//
// Each lane runs its transfers one after the other, the updater and its peer alternating (even
// lanes start with the updater, odd lanes with the peer), and yields one ratio per comparison;
// a row's figure is the median of its lanes' ratios. The lanes run at the same time: the
// transfers wait on the link, not on the processor. Every transferred file is compared with
// what was sent, byte for byte; a transfer that fails or differs fails the benchmark.
//
//   bench_ota_pace [--quick] [--pairs N]
// --quick: a 16 KiB image and five lanes per row, for a smoke run in well under a minute.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OtaBench.h"

namespace tovrel::bench {
namespace {

constexpr double kLossLowPct = 1;
constexpr double kLossHighPct = 3;
constexpr double kJitterMs = 15;
constexpr double kRow2RoundTripMs = 350;
constexpr unsigned kShortAckDelayMs = 30;
constexpr unsigned kLongAckDelayMs = 1000;
constexpr double kStallMs = 10000;

struct Setup {
  bool quick = false;
  int lanes = 10;  // row 1; row 2 uses five
  std::vector<std::uint8_t> bytes;
  std::string imageFile;    // the image on disk, for atftp
  std::string tovrelImage;  // what tovrel-cli is given (empty: the carried image)
  bool atftp = false;
};

// Collects named samples from every lane, and counts failures.
class Samples {
 public:
  void Add(const std::string& key, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key].push_back(value);
  }
  std::vector<double> Of(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    return found == values_.end() ? std::vector<double>{} : found->second;
  }
  void Fail(const std::string& what) {
    Note("FAILED: " + what);
    failures_.fetch_add(1);
  }
  int Failures() const { return failures_.load(); }
  // A peer that gave up is the peer's figure, not a fault of ours: counted and left out.
  void PeerFailed(const std::string& key, const std::string& what) {
    Note("peer gave up: " + what);
    std::lock_guard<std::mutex> lock(mutex_);
    ++peerFailures_[key];
  }
  int PeerFailures(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peerFailures_.find(key);
    return found == peerFailures_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<double>> values_;
  std::map<std::string, int> peerFailures_;
  std::atomic<int> failures_{0};
};

RelayOptions Link(double rttMs, double lossPct, double jitterMs, std::uint64_t seed) {
  RelayOptions o;
  o.oneWayMs = rttMs / 2;
  o.lossPct = lossPct;
  o.jitterMs = jitterMs;
  o.seed = seed;
  return o;
}

// The outcome of one transfer, or nothing when it failed: a failure of ours fails the
// benchmark; one of the peer's (`peerKey` set) is counted under that key.
std::optional<RunResult> Checked(Samples& samples, const std::string& what, const RunResult& r,
                                 const std::string& peerKey = {}) {
  if (!r.ok) {
    if (!peerKey.empty() && !r.differs) {
      samples.PeerFailed(peerKey, what + ": " + r.error);
    } else {
      samples.Fail(what + ": " + r.error);
    }
    return std::nullopt;
  }
  Note(fmt::format(
      "  {}: {:.2f} s{}", what, r.seconds,
      r.relay.toServer + r.relay.toClient > 0
          ? fmt::format(" (dropped {}/{} to the server, {}/{} back; longest client "
                        "silence {:.0f} ms)",
                        r.relay.toServerDropped, r.relay.toServer + r.relay.toServerDropped,
                        r.relay.toClientDropped, r.relay.toClient + r.relay.toClientDropped,
                        r.relay.longestClientSilenceMs)
          : std::string()));
  return r;
}

// Row 1, one lane at round trip `rtt`.
void Row1Lane(const Setup& setup, Samples& samples, double rtt, int lane) {
  const std::string tag = fmt::format("R{:.0f}", rtt);
  const double g = WindowCeiling(rtt);
  const std::size_t size = setup.bytes.size();
  const std::uint64_t seed = static_cast<std::uint64_t>(rtt) * 100 + static_cast<unsigned>(lane);
  std::optional<double> tovrelRelay, ws8, ws1;
  auto ours = [&] {
    TovrelRun viaSim{setup.tovrelImage, static_cast<unsigned>(rtt / 2), 0, std::nullopt};
    if (auto r =
            Checked(samples, fmt::format("row 1 {} lane {} tovrel, simulator delay", tag, lane),
                    RunTovrel(viaSim, setup.bytes))) {
      samples.Add(tag + " sim G", r->BytesPerSecond(size) / g);
    }
    TovrelRun viaRelay{setup.tovrelImage, 0, 0, Link(rtt, 0, 0, seed)};
    if (auto r = Checked(samples, fmt::format("row 1 {} lane {} tovrel, relay", tag, lane),
                         RunTovrel(viaRelay, setup.bytes))) {
      samples.Add(tag + " relay G", r->BytesPerSecond(size) / g);
      tovrelRelay = r->seconds;
    }
  };
  auto peers = [&] {
    if (!setup.atftp) return;
    for (unsigned window : {8u, 1u}) {
      AtftpRun run{setup.imageFile, window, Link(rtt, 0, 0, seed)};
      if (auto r = Checked(samples,
                           fmt::format("row 1 {} lane {} atftp windowsize {}", tag, lane, window),
                           RunAtftp(run, setup.bytes), fmt::format("{} ws{}", tag, window))) {
        (window == 8 ? ws8 : ws1) = r->seconds;
        samples.Add(fmt::format("{} ws{} G", tag, window), r->BytesPerSecond(size) / g);
      }
    }
  };
  if (lane % 2 == 0) {
    ours();
    peers();
  } else {
    peers();
    ours();
  }
  if (tovrelRelay && ws1) samples.Add(tag + " vs ws1", *ws1 / *tovrelRelay);
  if (tovrelRelay && ws8) samples.Add(tag + " vs ws8", *ws8 / *tovrelRelay);
}

// Row 2, one lane: each loss level and the jitter for both acknowledgement delays, and atftp
// windowsize 8 at each loss level.
void Row2Lane(const Setup& setup, Samples& samples, int lane) {
  const double g = WindowCeiling(kRow2RoundTripMs);
  const std::size_t size = setup.bytes.size();
  const std::uint64_t seed = 7000 + static_cast<unsigned>(lane) * 10;
  struct Condition {
    const char* name;
    double lossPct;
    double jitterMs;
  };
  const Condition conditions[] = {{"lossless", 0, 0},
                                  {"loss 1%", kLossLowPct, 0},
                                  {"loss 3%", kLossHighPct, 0},
                                  {"jitter", 0, kJitterMs}};
  std::map<std::string, double> seconds;
  auto silence = [&](const char* who, const RunResult& r) {
    samples.Add(fmt::format("silence {}", who), r.relay.longestClientSilenceMs);
  };
  auto ours = [&] {
    for (unsigned ack : {kShortAckDelayMs, kLongAckDelayMs}) {
      for (std::size_t c = 0; c < std::size(conditions); ++c) {
        const Condition& k = conditions[c];
        TovrelRun run{setup.tovrelImage, 0, ack,
                      Link(kRow2RoundTripMs, k.lossPct, k.jitterMs, seed + c)};
        const std::string key = fmt::format("ack {} {}", ack, k.name);
        if (auto r = Checked(samples, fmt::format("row 2 lane {} tovrel, {}", lane, key),
                             RunTovrel(run, setup.bytes))) {
          seconds[key] = r->seconds;
          silence("tovrel", *r);
          if (k.jitterMs > 0) samples.Add(key + " G", r->BytesPerSecond(size) / g);
        }
      }
    }
  };
  auto peers = [&] {
    if (!setup.atftp) return;
    for (std::size_t c = 0; c < 3; ++c) {
      const Condition& k = conditions[c];
      AtftpRun run{setup.imageFile, 8, Link(kRow2RoundTripMs, k.lossPct, 0, seed + c)};
      const std::string key = fmt::format("ws8 {}", k.name);
      if (auto r =
              Checked(samples, fmt::format("row 2 lane {} atftp windowsize 8, {}", lane, k.name),
                      RunAtftp(run, setup.bytes), key)) {
        seconds[key] = r->seconds;
        silence("ws8", *r);
      }
    }
  };
  if (lane % 2 == 0) {
    ours();
    peers();
  } else {
    peers();
    ours();
  }
  // Each lossy transfer against the lossless one of the same lane and peer.
  for (const char* who : {"ack 30", "ack 1000", "ws8"}) {
    for (const char* loss : {"loss 1%", "loss 3%"}) {
      auto lossless = seconds.find(fmt::format("{} lossless", who));
      auto lossy = seconds.find(fmt::format("{} {}", who, loss));
      if (lossless != seconds.end() && lossy != seconds.end()) {
        samples.Add(fmt::format("{} {}", who, loss), lossless->second / lossy->second);
      }
    }
  }
}

// ", gave up in N runs" when the peer under `key` did.
std::string GaveUp(const Samples& samples, const std::string& key) {
  const int n = samples.PeerFailures(key);
  return n > 0 ? fmt::format(" (it gave up in {} run{})", n, n == 1 ? "" : "s") : std::string();
}

std::string Verdict(const Setup& setup, bool met, const std::string& shortfall) {
  if (setup.quick) return "quick: not judged";
  return met ? "met" : "short: " + shortfall;
}

std::string Figures(const std::vector<double>& v, const char* unit = "") {
  return fmt::format("median {:.2f}{}, min {:.2f}, max {:.2f} ({} runs)", Median(v), unit, Min(v),
                     Max(v), v.size());
}

void PrintRows(const Setup& setup, const Samples& samples) {
  const std::string image = setup.quick
                                ? fmt::format("{} bytes", setup.bytes.size())
                                : fmt::format("carried image, {} bytes", setup.bytes.size());
  for (double rtt : {350.0, 500.0}) {
    const std::string tag = fmt::format("R{:.0f}", rtt);
    const std::string peerG = fmt::format("G = {:.1f} KB/s", WindowCeiling(rtt) / 1000);
    for (const char* how : {"sim", "relay"}) {
      auto v = samples.Of(fmt::format("{} {} G", tag, how));
      PrintRow("1",
               fmt::format("over the air, R = {:.0f} ms ({}), {}", rtt,
                           std::string(how) == "sim" ? "simulator --delay" : "relay", image),
               peerG, Figures(v, " of G"), "≥ 0.95 of G in every run",
               Verdict(setup, !v.empty() && Min(v) >= 0.95, fmt::format("{:.2f}", Min(v))));
    }
    if (setup.atftp) {
      auto ws1 = samples.Of(tag + " vs ws1");
      PrintRow(
          "1", fmt::format("over the air, R = {:.0f} ms (relay)", rtt),
          "atftp windowsize 1, same relay" + GaveUp(samples, tag + " ws1"), Figures(ws1, "×"),
          "≥ 5 × atftp windowsize 1",
          Verdict(setup, !ws1.empty() && Median(ws1) >= 5, fmt::format("{:.2f}×", Median(ws1))));
      auto ws8 = samples.Of(tag + " vs ws8");
      auto ws8g = samples.Of(tag + " ws8 G");
      PrintRow("1", fmt::format("over the air, R = {:.0f} ms (relay)", rtt),
               "atftp windowsize 8, same relay" + GaveUp(samples, tag + " ws8"),
               fmt::format("{}; atftp windowsize 8 reaches {:.2f} of G", Figures(ws8, "×"),
                           Median(ws8g)),
               "–", "–");
    } else {
      PrintRow("1", fmt::format("over the air, R = {:.0f} ms (relay)", rtt), "atftp", "–",
               "≥ 5 × atftp windowsize 1", "skipped: atftp/atftpd not installed");
    }
  }

  const double goals[] = {0.90, 0.80};
  const char* losses[] = {"loss 1%", "loss 3%"};
  for (unsigned ack : {kShortAckDelayMs, kLongAckDelayMs}) {
    for (int i = 0; i < 2; ++i) {
      auto ours = samples.Of(fmt::format("ack {} {}", ack, losses[i]));
      auto theirs = samples.Of(fmt::format("ws8 {}", losses[i]));
      PrintRow("2",
               fmt::format("R = 350 ms (relay), {} each way, modem acknowledges {} ms after "
                           "its last block",
                           losses[i], ack),
               setup.atftp
                   ? fmt::format("lossless run of the same lane; atftp windowsize 8 "
                                 "keeps {:.2f} of its own{}",
                                 Median(theirs), GaveUp(samples, fmt::format("ws8 {}", losses[i])))
                   : std::string("lossless run of the same lane"),
               Figures(ours, " of lossless"), fmt::format("≥ {:.2f} of lossless", goals[i]),
               Verdict(setup, !ours.empty() && Median(ours) >= goals[i],
                       fmt::format("{:.2f}", Median(ours))));
    }
    auto jitter = samples.Of(fmt::format("ack {} jitter G", ack));
    PrintRow("2",
             fmt::format("R = 350 ms (relay), 0 to {:.0f} ms jitter each way, modem acknowledges "
                         "{} ms after its last block",
                         kJitterMs, ack),
             fmt::format("G = {:.1f} KB/s", WindowCeiling(kRow2RoundTripMs) / 1000),
             Figures(jitter, " of G"), "≥ 0.9 of G",
             Verdict(setup, !jitter.empty() && Median(jitter) >= 0.9,
                     fmt::format("{:.2f}", Median(jitter))));
  }
  auto silence = samples.Of("silence tovrel");
  PrintRow("2", "every run of row 2: the longest time tovrel-cli sent nothing",
           setup.atftp
               ? fmt::format("atftp windowsize 8: {:.1f} s", Max(samples.Of("silence ws8")) / 1000)
               : std::string("–"),
           fmt::format("{:.1f} s", Max(silence) / 1000), "no stall of 10 s",
           Verdict(setup, Max(silence) < kStallMs, fmt::format("{:.1f} s", Max(silence) / 1000)));
}

}  // namespace
}  // namespace tovrel::bench

int main(int argc, char** argv) {
  using namespace tovrel::bench;
  CLI::App app{"Over the air on slow links: rows 1 and 2 of the benchmark table"};
  Setup setup;
  int pairs = 0;
  app.add_flag("--quick", setup.quick, "a small image and five lanes per row");
  app.add_option("--pairs", pairs, "lanes per comparison of row 1 (default 10; row 2: 5)")
      ->check(CLI::Range(5, 50));
  CLI11_PARSE(app, argc, argv);
  setup.lanes = pairs > 0 ? pairs : setup.quick ? 5 : 10;
  const int row2Lanes = std::max(5, pairs > 0 ? pairs / 2 : 5);

  setup.bytes = BenchImage(setup.quick ? 16 * 1024 : 0);
  if (setup.bytes.empty()) {
    Note("cannot load the carried image");
    return 1;
  }
  Scratch scratch;
  setup.imageFile = scratch.File("image.bin");
  if (!WriteBytes(setup.imageFile, setup.bytes)) {
    Note("cannot write " + setup.imageFile);
    return 1;
  }
  if (setup.quick) setup.tovrelImage = setup.imageFile;
  setup.atftp = HaveAtftp();
  if (!setup.atftp) Note("atftp or atftpd is missing: their comparisons are skipped");

  Samples samples;
  std::vector<std::thread> lanes;
  for (double rtt : {350.0, 500.0}) {
    for (int lane = 0; lane < setup.lanes; ++lane) {
      lanes.emplace_back([&, rtt, lane] { Row1Lane(setup, samples, rtt, lane); });
    }
  }
  for (int lane = 0; lane < row2Lanes; ++lane) {
    lanes.emplace_back([&, lane] { Row2Lane(setup, samples, lane); });
  }
  for (std::thread& t : lanes) t.join();

  PrintRows(setup, samples);
  if (samples.Failures() > 0) {
    Note(fmt::format("{} transfer(s) failed", samples.Failures()));
    return 1;
  }
  return 0;
}
