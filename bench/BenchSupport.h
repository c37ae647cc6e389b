#pragma once
// Runs the simulated modem and tovrel-cli for the benchmarks, in a private temporary folder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace tovrel::bench {

struct CliOutcome {
  int status = -1;
  double wallSeconds = 0;
  platform::ProcessUsage usage;
};

class BenchWorld {
 public:
  BenchWorld();
  ~BenchWorld();
  const std::string& Dir() const { return dir_; }
  // Starts the simulated modem with `args` and returns what it wrote to its ready file.
  std::string StartModem(std::vector<std::string> args);
  CliOutcome RunCli(const std::vector<std::string>& args);
  // Waits up to `timeoutMs` for the modem to end by itself; its exit status.
  std::optional<int> WaitModem(int timeoutMs);
  // What the modem wrote to its standard error.
  std::string ModemLog() const;

 private:
  std::vector<std::pair<std::string, std::string>> Env() const;
  std::string dir_;
  std::string binDir_;
  std::unique_ptr<platform::Process> modem_;
};

}  // namespace tovrel::bench
