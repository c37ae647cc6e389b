#pragma once
// The world of the real programs, shared by the end-to-end tests and the benchmarks: the
// simulated modem and tovrel-cli, each run in a private temporary folder with its own user
// folders (settings, state, runtime) and its own common settings, whose outbound port range is
// 0-0, so that every update binds a free port of the system's choosing instead of the product's
// range that other runs and a user's own program share.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "platform/Process.h"

namespace tovrel::test {

struct CliRun {
  int status = -1;  // exit status, -1 when it did not start or end in time
  std::string out;  // standard output
  std::string err;  // standard error
  double wallSeconds = 0;
  platform::ProcessUsage usage;
};

class ProgramWorld {
 public:
  // Hears each failure to start a program or to see it ready; the default writes it to
  // standard error.
  using Reporter = std::function<void(const std::string& problem)>;

  explicit ProgramWorld(Reporter report = {});
  // Stops the modem if it still runs; removes the folder with everything in it.
  virtual ~ProgramWorld();
  ProgramWorld(const ProgramWorld&) = delete;
  ProgramWorld& operator=(const ProgramWorld&) = delete;

  const TempDir& dir() const { return dir_; }
  // The program INI given to every CLI run (--ini); writes the log to LogPath() and marks the
  // modem as simulated ([Download] SimulatedModem=1), so that a build with stand-in images
  // writes them.
  std::string IniPath() const { return dir_.File("tovrel.ini"); }
  std::string LogPath() const { return dir_.File("update.log"); }
  std::string DumpDir() const { return dir_.File("dump"); }
  // Appends lines to the program INI. SimulatedModem=1 stays in its first [Download] section,
  // which is the one that counts: a [Download] section appended here receives it.
  void AddIni(const std::string& text);
  // Whether the program INI marks the modem as simulated (at the start it does).
  void SetSimulatedModem(bool simulated);
  // The common settings of the world's runs, and the outbound range written there (0, 0 at
  // the start).
  std::string CommonIniPath() const;
  void SetOutboundPorts(unsigned low, unsigned high);

  // Starts tovrel-modem-sim with `args` and --ready-file, and returns what it wrote there
  // ("HOST:PORT" or the link's path) once it is ready; empty when it did not get ready.
  std::string StartModem(std::vector<std::string> args);
  // Starts `tovrel-modem-sim --ota LISTEN ... --dump DumpDir()` and returns its "HOST:PORT"
  // once it listens (port 0 in `listen`: one of the system's choosing).
  std::string StartOtaModem(const std::vector<std::string>& extra = {},
                            const std::string& listen = "127.0.0.1:0");
  // Starts `tovrel-modem-sim --serial LINK ...` and returns the link's path once it is ready.
  std::string StartSerialModem(const std::vector<std::string>& extra = {});
  // Starts `tovrel-modem-sim --ppp LINK ... --dump DumpDir()` and returns the link's path once
  // it is ready.
  std::string StartPppModem(const std::vector<std::string>& extra = {});
  platform::Process* modem() { return modem_.get(); }
  // Stops the modem (SIGTERM) and returns its exit status.
  std::optional<int> StopModem(int timeoutMs = 5000);
  // Waits up to `timeoutMs` for the modem to end by itself; its exit status.
  std::optional<int> WaitModem(int timeoutMs);
  std::string ModemLog() const;

  // Runs tovrel-cli --ini IniPath() ARGS and waits up to `timeoutMs` (-1: no limit).
  CliRun RunCli(const std::vector<std::string>& args, int timeoutMs = 120000);
  // Starts tovrel-cli (with --ini IniPath() first unless `withIni` is false) without waiting;
  // its output goes to the files `outName` and `errName` of the world's folder.
  std::unique_ptr<platform::Process> StartCli(const std::vector<std::string>& args,
                                              const std::string& outName = "cli.out",
                                              const std::string& errName = "cli.err",
                                              bool withIni = true);

  // The environment every child gets: UserFolderEnv of the world's folder, no modem password
  // from the caller's environment, and what SetEnv added.
  std::vector<std::pair<std::string, std::string>> Env() const;
  void SetEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }

 private:
  Reporter report_;
  TempDir dir_;
  std::unique_ptr<platform::Process> modem_;
  int runs_ = 0;
  std::map<std::string, std::string> extraEnv_;
};

// A file of `size` deterministic bytes in the world's folder, to use as a custom ZEPRA image.
std::string WriteImage(const ProgramWorld& world, std::size_t size, unsigned seed);
bool Contains(const std::string& text, const std::string& part);
// Whether this build carries the stand-in images (configured without TOVREL_FIRMWARE_DIR).
bool BuildCarriesStandIns();

std::string SimPath();
std::string CliPath();
// The file of the carried ZEPRA image: the stand-in of the source tree, or the maker's image
// of TOVREL_FIRMWARE_DIR.
std::string CarriedImagePath();
std::vector<std::uint8_t> ReadBytes(const std::string& path);

}  // namespace tovrel::test
