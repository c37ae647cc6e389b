/*
 * Builds a throwaway folder holding settings, state and logs, and starts child processes whose XDG
 * directories all point into it. The constructor lays the folder out before a process can start;
 * StartModem then keeps its process in modem_, while RunCli blocks until its own process has
 * ended. Results come back through files in the folder: the ready file, the modem's log and the
 * captured output. The destructor ends a modem still held, then deletes the folder.
 */
#include "BenchSupport.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "platform/Clock.h"
#include "platform/Paths.h"

namespace tovrel::bench {

namespace fs = std::filesystem;

BenchWorld::BenchWorld() {
  std::random_device rd;
  dir_ = (fs::temp_directory_path() / ("tovrel-bench-" + std::to_string(rd()))).string();
  fs::create_directories(dir_ + "/config");
  fs::create_directories(dir_ + "/state");
  fs::create_directories(dir_ + "/run");
  auto exe = platform::ExecutablePath();
  // Two levels up from the executable, then src: /b/bench/x gives /b/src. The fallback is
  // relative, so it depends on the current directory.
  binDir_ = exe.ok() ? (fs::path(*exe).parent_path().parent_path() / "src").string() : "build/src";
  std::ofstream(dir_ + "/tovrel.ini") << "[LOG]\nlog=1\nfilename=" << dir_ << "/update.log\n";
  // A port of the system's choosing, not the product's outbound range that other runs and a
  // user's own program share.
  fs::create_directories(dir_ + "/config/Tarvex");
  std::ofstream(dir_ + "/config/Tarvex/Common.ini")
      << "[Download]\nMinOutboundPort=0\nMaxOutboundPort=0\n";
}

BenchWorld::~BenchWorld() {
  if (modem_) {
    modem_->Signal(platform::ProcessSignal::kTerminate);
    modem_->Wait(3000);
    modem_.reset();
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::pair<std::string, std::string>> BenchWorld::Env() const {
  return {{"XDG_CONFIG_HOME", dir_ + "/config"},
          {"XDG_STATE_HOME", dir_ + "/state"},
          {"XDG_RUNTIME_DIR", dir_ + "/run"},
          {"TOVREL_MODEM_PASSWORD", ""}};
}

std::string BenchWorld::StartModem(std::vector<std::string> args) {
  std::string ready = dir_ + "/ready";
  args.insert(args.begin(), binDir_ + "/sim/tovrel-modem-sim");
  args.push_back("--ready-file");
  args.push_back(ready);
  platform::ProcessOptions options;
  options.argv = args;
  options.stderrPath = dir_ + "/modem.log";
  options.env = Env();
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    std::cerr << started.message() << '\n';
    return {};
  }
  // Stored before the wait below, so a modem that never gets ready is still ended by the
  // destructor.
  modem_ = std::move(started.value());
  std::uint64_t deadline = platform::TickMs() + 10000;
  while (platform::TickMs() < deadline) {
    std::ifstream in(ready);
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    // The file is polled while the modem may still be writing it; a newline at the end marks a
    // finished line. Only that last newline is dropped.
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      return line;
    }
    platform::SleepMs(10);
  }
  std::cerr << "the simulated modem did not start\n";
  return {};
}

// Empty both when no modem is held and when the time runs out. Once a status arrives the handle is
// dropped, so the destructor has nothing left to signal.
std::optional<int> BenchWorld::WaitModem(int timeoutMs) {
  if (!modem_) return std::nullopt;
  auto status = modem_->Wait(timeoutMs);
  if (status) modem_.reset();
  return status;
}

std::string BenchWorld::ModemLog() const {
  std::ifstream in(dir_ + "/modem.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

CliOutcome BenchWorld::RunCli(const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.argv = {binDir_ + "/cli/tovrel-cli", "--ini", dir_ + "/tovrel.ini"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdoutPath = dir_ + "/cli.out";
  options.stderrPath = dir_ + "/cli.err";
  options.env = Env();
  CliOutcome outcome;
  std::uint64_t start = platform::TickMs();
  auto started = platform::StartProcess(options);
  // The outcome keeps its defaults here: status -1 and zero seconds.
  if (!started.ok()) {
    std::cerr << started.message() << '\n';
    return outcome;
  }
  auto status = started.value()->Wait(-1);
  // Includes starting the process, in steps of a whole millisecond.
  outcome.wallSeconds = static_cast<double>(platform::TickMs() - start) / 1000.0;
  outcome.status = status ? *status : -1;
  if (auto usage = started.value()->Usage()) outcome.usage = *usage;
  if (outcome.status != 0) {
    std::ifstream err(dir_ + "/cli.err");
    std::stringstream text;
    text << err.rdbuf();
    std::cerr << "tovrel-cli failed:\n" << text.str();
  }
  return outcome;
}

}  // namespace tovrel::bench
