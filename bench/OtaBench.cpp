/*
 * Runs single transfers to a simulated modem or a TFTP server as child processes, times the
 * client, and compares the file that arrived with the bytes that were sent. A run starts the
 * receiving side first, learns its port, puts a relay in front of it if one is asked for, and only
 * then starts the client. Once the client has ended, the relay's counts are read and the receiver
 * is brought to its end before the comparison. Failures come back as text in the result, usually
 * with the end of a child's log. Runs may go on in parallel threads, since files and ports belong
 * to one run, while the printing functions take a lock.
 */
#include "OtaBench.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "ProgramWorld.h"
#include "image/ImageFile.h"
#include "image/ImageLoader.h"
#include "image/Resources.h"
#include "net/AirUpdater.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/UdpSocket.h"
#include "sim/OtaModem.h"

namespace tovrel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Empty when `path` holds exactly `bytes`, else what differs.
std::string Compare(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  auto text = ReadFile(path);
  if (!text) return fmt::format("{} was not written", path);
  if (text->size() != bytes.size()) {
    return fmt::format("{} holds {} bytes, {} were sent", path, text->size(), bytes.size());
  }
  // The size check above must come first: this form of std::equal takes its length from `bytes`
  // alone and would read past a shorter text.
  if (!std::equal(bytes.begin(), bytes.end(),
                  reinterpret_cast<const std::uint8_t*>(text->data()))) {
    return fmt::format("{} differs from what was sent", path);
  }
  return {};
}

// A file that cannot be read gives an empty string, so this can be put straight into an error
// message. Of a 2500-byte log, the last 2000 bytes are kept, after an ellipsis.
std::string Tail(const std::string& path) {
  auto text = ReadFile(path).value_or("");
  if (text.size() > 2000) text = "…" + text.substr(text.size() - 2000);
  return text;
}

// Runs `options` to its end; fills the time and usage of `result`.
bool RunClient(const platform::ProcessOptions& options, RunResult& result) {
  // The clock starts before the process does, so the measured time includes launching the client.
  const Clock::time_point start = Clock::now();
  auto started = platform::StartProcess(options);
  if (!started) {
    result.error = started.message();
    return false;
  }
  auto status = started.value()->Wait(-1);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken before the status is judged, so a failed run carries its figures too. Without usage data
  // they stay 0.
  if (auto usage = started.value()->Usage()) {
    result.cpuSeconds = usage->userSeconds + usage->systemSeconds;
    result.peakBytes = usage->peakMemoryBytes;
  }
  // An absent status also compares unequal to 0, so it counts as a failure and is reported as -1.
  if (status != 0) {
    result.error =
        fmt::format("{} ended with status {}", options.argv.front(), status.value_or(-1));
    return false;
  }
  return true;
}

// Waits for `path` to hold a line; the line.
std::string AwaitLine(const std::string& path, int timeoutMs) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < until) {
    std::string text = ReadFile(path).value_or("");
    // The closing newline is the sign that the writer has finished. Text without one may be half
    // an address, so it is read again 5 ms later. An empty result means the time ran out.
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort() {
  // Binding to port 0 lets the system choose. The port is not reserved for the caller, so another
  // process can take it first; RunAtftp retries for that reason. 0 means failure.
  auto opened = platform::OpenUdpSocket();
  if (!opened || !opened.value()->Bind(0, "127.0.0.1")) return 0;
  std::string ip;
  std::uint16_t port = 0;
  if (!opened.value()->LocalAddress(ip, port)) return 0;
  return port;
}

// Whether something is bound to `port` on 127.0.0.1.
bool PortTaken(std::uint16_t port) {
  // Probes by trying to bind the port itself. A bind that fails for another reason than the port
  // being in use counts as not taken.
  auto opened = platform::OpenUdpSocket();
  if (!opened) return false;
  bool inUse = false;
  return !opened.value()->Bind(port, "127.0.0.1", &inUse) && inUse;
}

}  // namespace

std::uint32_t WindowBlocks() { return AirUpdater::kWindowBlocks; }
std::uint32_t BlockBytes() { return AirUpdater::PayloadFor(sim::OtaModemConfig{}.maxMessage); }
std::uint32_t FloorWaitMs() { return AirUpdater::kWaitFloorMs; }

double WindowCeiling(double rttMs) {
  // With made-up figures: 4 blocks of 1000 bytes, a 10 ms wait and a 350 ms round trip take 350 +
  // 3 · 10 = 380 ms, so the ceiling is 4000 / 0.38, about 10526 bytes per second.
  const double window = static_cast<double>(WindowBlocks()) * BlockBytes();
  const double seconds = (rttMs + (WindowBlocks() - 1.0) * FloorWaitMs()) / 1000.0;
  return window / seconds;
}

std::vector<std::uint8_t> BenchImage(std::size_t size) {
  if (size == 0) {
    // A binary image is held in consecutive segments of at most 64 KiB.
    auto image = LoadImageResource(kZepraResource, "BIN");
    // Joining the segments in order restores the flat image. If it cannot be loaded the result is
    // empty, which callers must check.
    std::vector<std::uint8_t> bytes;
    if (!image) return bytes;
    for (const ImageSegment& segment : image->Segments()) {
      bytes.insert(bytes.end(), segment.data.begin(), segment.data.end());
    }
    return bytes;
  }
  std::vector<std::uint8_t> bytes(size);
  // The constant seed gives the same bytes for the same size in every run, so results can be
  // compared between runs.
  std::mt19937 random(14);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// `bytes` must be the content of `run.imagePath`, or of the carried image when that is empty;
// otherwise a good transfer is reported as differing.
RunResult RunTovrel(const TovrelRun& run, const std::vector<std::uint8_t>& bytes) {
  RunResult result;
  // Its outbound range is 0-0: many updates at once each take a free port of their own.
  test::ProgramWorld world;
  const test::TempDir& s = world.dir();

  platform::ProcessOptions modem;
  // Port 0 leaves the choice to the system; the address actually in use is then read from the
  // ready file.
  modem.argv = {test::BinDir() + "/sim/tovrel-modem-sim",
                "--ota",
                "127.0.0.1:0",
                "--once",
                "--dump",
                s.File("dump"),
                "--ready-file",
                s.File("ready")};
  if (run.simDelayMs > 0) {
    modem.argv.insert(modem.argv.end(), {"--delay", std::to_string(run.simDelayMs)});
  }
  if (run.ackDelayMs > 0) {
    modem.argv.insert(modem.argv.end(), {"--ack-delay", std::to_string(run.ackDelayMs)});
  }
  modem.stderrPath = s.File("modem.log");
  auto sim = platform::StartProcess(modem);
  if (!sim) {
    result.error = sim.message();
    return result;
  }
  std::string address = AwaitLine(s.File("ready"), 10000);
  if (address.empty()) {
    result.error = "the simulated modem did not start: " + Tail(s.File("modem.log"));
    return result;
  }
  std::unique_ptr<UdpRelay> relay;
  if (run.relay) {
    // A copy, because the port is known only now and `run` is const. From here on the client is
    // given the relay's address instead of the modem's.
    RelayOptions options = *run.relay;
    options.serverPort = PortOf(address);
    auto started = UdpRelay::Start(options);
    if (!started) {
      result.error = started.message();
      return result;
    }
    relay = std::move(started.value());
    address = relay->Address();
  }

  platform::ProcessOptions cli;
  cli.argv = {test::BinDir() + "/cli/tovrel-cli",
              "--ini",
              s.File("tovrel.ini"),
              "update",
              "--interface",
              "IP",
              "--address",
              address};
  if (!run.imagePath.empty()) cli.argv.insert(cli.argv.end(), {"--zepra", run.imagePath});
  cli.stdoutPath = s.File("cli.out");
  cli.stderrPath = s.File("cli.err");
  cli.env = world.Env();
  const bool ran = RunClient(cli, result);
  if (relay) result.relay = relay->Counts();
  // The modem is awaited even when the client failed, and before the dump is compared.
  auto simStatus = sim.value()->Wait(15000);
  if (!ran) {
    result.error += ": " + Tail(s.File("cli.err"));
    return result;
  }
  if (simStatus != 0) {
    result.error = fmt::format("the simulated modem ended with status {}: {}",
                               simStatus.value_or(-1), Tail(s.File("modem.log")));
    return result;
  }
  result.error = Compare(s.File("dump/application.bin"), bytes);
  result.ok = result.error.empty();
  // Set only when both programs ended well but the bytes are wrong, which lets callers tell a
  // corrupt transfer from one that gave up.
  result.differs = !result.ok;
  return result;
}

bool HaveAtftp() {
  for (const char* program : {"atftp", "atftpd"}) {
    platform::ProcessOptions options;
    options.argv = {program, "--version"};
    options.stdoutPath = "/dev/null";
    options.stderrPath = "/dev/null";
    auto started = platform::StartProcess(options);
    // Only starting and ending within the wait matters; the exit status itself is not looked at.
    if (!started || !started.value()->Wait(5000)) return false;
  }
  return true;
}

RunResult RunAtftp(const AtftpRun& run, const std::vector<std::uint8_t>& bytes) {
  RunResult result;
  Scratch s;
  const std::string served = s.File("served");
  fs::create_directories(served);
  // The server drops to an unprivileged user and writes there as that user.
  fs::permissions(served, fs::perms::all);

  std::unique_ptr<platform::Process> server;
  std::uint16_t port = 0;
  // A port found free may be gone by the time atftpd binds it, so up to five ports are tried. A
  // program that cannot be started at all is not retried.
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    port = FreePort();
    platform::ProcessOptions options;
    options.argv = {"atftpd",         "--daemon",  "--no-fork", "--port", std::to_string(port),
                    "--bind-address", "127.0.0.1", "--logfile", "-",      served};
    options.stdoutPath = s.File("atftpd.log");
    options.stderrPath = s.File("atftpd.log");
    auto started = platform::StartProcess(options);
    if (!started) {
      result.error = started.message();
      return result;
    }
    const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until && started.value()->Running() && !PortTaken(port)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Both checks are needed: a taken port with a dead server means that some other process holds
    // it.
    if (started.value()->Running() && PortTaken(port)) server = std::move(started.value());
  }
  if (!server) {
    result.error = "atftpd did not start: " + Tail(s.File("atftpd.log"));
    return result;
  }

  std::unique_ptr<UdpRelay> relay;
  std::uint16_t to = port;
  if (run.relay) {
    RelayOptions options = *run.relay;
    options.serverPort = port;
    auto started = UdpRelay::Start(options);
    if (!started) {
      result.error = started.message();
      return result;
    }
    relay = std::move(started.value());
    to = relay->Port();
  }
  platform::ProcessOptions client;
  // The block size equals the updater's own payload, so both protocols are measured with equal
  // blocks. The remote name must match the file compared at the end.
  client.argv = {"atftp",
                 "--option",
                 fmt::format("blksize {}", BlockBytes()),
                 "--option",
                 fmt::format("windowsize {}", run.windowSize),
                 "--put",
                 "--local-file",
                 run.filePath,
                 "--remote-file",
                 "image.bin",
                 "127.0.0.1",
                 std::to_string(to)};
  client.stdoutPath = s.File("atftp.log");
  client.stderrPath = s.File("atftp.log");
  const bool ran = RunClient(client, result);
  if (relay) result.relay = relay->Counts();
  // The server may still be writing the last block when the client ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Unlike the modem with --once, this server is stopped by a signal. That happens before the
  // client's failure is handled, so both outcomes pass through it.
  server->Signal(platform::ProcessSignal::kTerminate);
  server->Wait(5000);
  if (!ran) {
    result.error += ": " + Tail(s.File("atftp.log"));
    return result;
  }
  result.error = Compare(served + "/image.bin", bytes);
  result.ok = result.error.empty();
  result.differs = !result.ok;
  return result;
}

// An empty list gives 0, as dereferencing the end iterator would be undefined. PrintRows therefore
// tests for emptiness before judging by a minimum.
double Min(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Max(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void PrintRow(const std::string& number, const std::string& workload, const std::string& peer,
              const std::string& measured, const std::string& goal, const std::string& verdict) {
  // One lock shared by all callers keeps a row and its flush together. Cells are not escaped, so a
  // "|" inside one would split it.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fputs(fmt::format("| {} | {} | {} | {} | {} | {} |\n", number, workload, peer, measured,
                         goal, verdict)
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

void Note(const std::string& line) {
  // Lanes report from their own threads; the lock is separate from PrintRow's because the stream
  // is a different one.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace tovrel::bench
