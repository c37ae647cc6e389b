#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace tovrel::test {

std::string WriteImage(const E2eWorld& world, std::size_t size, unsigned seed) {
  std::string path = world.dir().File("zepra-" + std::to_string(seed) + ".bin");
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  WriteFileText(path, bytes);
  return path;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string SimPath() { return BinDir() + "/sim/tovrel-modem-sim"; }
std::string CliPath() { return BinDir() + "/cli/tovrel-cli"; }

std::string CarriedImagePath() { return SourceDir() + "/resources/ZEPRA_2108_QX4410.BIN"; }

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

E2eWorld::E2eWorld() {
  std::filesystem::create_directories(dir_.File("config"));
  std::filesystem::create_directories(dir_.File("state"));
  std::filesystem::create_directories(dir_.File("run"));
  std::filesystem::create_directories(DumpDir());
  WriteFileText(IniPath(), "[LOG]\nlog=1\nfilename=" + LogPath() + "\n");
  // The product's outbound range is shared by every run on the machine (and by a user's own
  // program): each world's updates bind a free port of the system's choosing instead.
  std::filesystem::create_directories(dir_.File("config/Tarvex"));
  SetOutboundPorts(0, 0);
}

std::string E2eWorld::CommonIniPath() const { return dir_.File("config/Tarvex/Common.ini"); }

void E2eWorld::SetOutboundPorts(unsigned low, unsigned high) {
  WriteFileText(CommonIniPath(), "[Download]\nMinOutboundPort=" + std::to_string(low) +
                                     "\nMaxOutboundPort=" + std::to_string(high) + "\n");
}

E2eWorld::~E2eWorld() {
  if (modem_) StopModem(3000);
}

void E2eWorld::AddIni(const std::string& text) {
  std::ofstream out(IniPath(), std::ios::app);
  out << text;
}

std::vector<std::pair<std::string, std::string>> E2eWorld::Env() const {
  std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", dir_.File("config")},
                                            {"XDG_STATE_HOME", dir_.File("state")},
                                            {"XDG_RUNTIME_DIR", dir_.File("run")},
                                            {"HOME", dir_.path()},
                                            {"TOVREL_MODEM_PASSWORD", ""}};
  for (const auto& [name, value] : extraEnv_) env[name] = value;
  return {env.begin(), env.end()};
}

std::string E2eWorld::StartModem(std::vector<std::string> args) {
  std::string ready = dir_.File("modem.ready");
  std::filesystem::remove(ready);
  args.insert(args.begin(), SimPath());
  args.push_back("--ready-file");
  args.push_back(ready);
  platform::ProcessOptions options;
  options.argv = args;
  options.stderrPath = dir_.File("modem.log");
  options.env = Env();
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    ADD_FAILURE() << "cannot start the simulated modem: " << started.message();
    return {};
  }
  modem_ = std::move(started.value());
  bool up = WaitUntil([&] {
    std::string text = ReadFileText(ready);
    return !text.empty() && text.back() == '\n';
  });
  if (!up) {
    ADD_FAILURE() << "the simulated modem did not get ready:\n" << ModemLog();
    return {};
  }
  std::string text = ReadFileText(ready);
  text.pop_back();
  return text;
}

std::string E2eWorld::StartOtaModem(const std::vector<std::string>& extra,
                                    const std::string& listen) {
  std::vector<std::string> args = {"--ota", listen, "--dump", DumpDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartModem(args);
}

std::string E2eWorld::StartSerialModem(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--serial", dir_.File("ttyMODEM"), "--dump", DumpDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartModem(args);
}

std::string E2eWorld::StartPppModem(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--ppp", dir_.File("ttyPPP"), "--dump", DumpDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartModem(args);
}

std::optional<int> E2eWorld::StopModem(int timeoutMs) {
  if (!modem_) return std::nullopt;
  modem_->Signal(platform::ProcessSignal::kTerminate);
  auto status = modem_->Wait(timeoutMs);
  modem_.reset();
  return status;
}

std::string E2eWorld::ModemLog() const { return ReadFileText(dir_.File("modem.log")); }

std::unique_ptr<platform::Process> E2eWorld::StartCli(const std::vector<std::string>& args,
                                                      const std::string& outName,
                                                      const std::string& errName, bool withIni) {
  platform::ProcessOptions options;
  options.argv = {CliPath()};
  if (withIni) options.argv.insert(options.argv.end(), {"--ini", IniPath()});
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdoutPath = dir_.File(outName);
  options.stderrPath = dir_.File(errName);
  options.env = Env();
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    ADD_FAILURE() << "cannot start tovrel-cli: " << started.message();
    return nullptr;
  }
  return std::move(started.value());
}

CliRun E2eWorld::RunCli(const std::vector<std::string>& args, int timeoutMs) {
  std::string n = std::to_string(runs_++);
  CliRun run;
  auto cli = StartCli(args, "cli" + n + ".out", "cli" + n + ".err");
  if (!cli) return run;
  auto status = cli->Wait(timeoutMs);
  run.status = status ? *status : -1;
  run.out = ReadFileText(dir_.File("cli" + n + ".out"));
  run.err = ReadFileText(dir_.File("cli" + n + ".err"));
  return run;
}

}  // namespace tovrel::test
