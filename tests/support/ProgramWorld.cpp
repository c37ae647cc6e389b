/*
 * Builds a private folder with settings files and runs the modem simulator and the command-line
 * program against it as child processes. The constructor writes the program INI first; AddIni and
 * SetSimulatedModem later read that file whole, edit the text and write it back, so such changes
 * belong before the start of the program that should see them. The serial, PPP and over-the-air
 * starters only assemble arguments for StartModem, which keeps the process in modem_ for WaitModem
 * and StopModem. RunCli is StartCli plus a wait and the collected output. Each child's environment
 * is computed by Env() at its start, so a later SetEnv does not reach it.
 */
#include "ProgramWorld.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "platform/Clock.h"

namespace tovrel::test {

// The same size and seed give the same bytes. The seed alone names the file, so a second call with
// that seed in the same world overwrites the first image, even at another size.
std::string WriteImage(const ProgramWorld& world, std::size_t size, unsigned seed) {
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

bool BuildCarriesStandIns() { return TOVREL_CARRIES_STANDINS; }

std::string SimPath() { return BinDir() + "/sim/tovrel-modem-sim"; }
std::string CliPath() { return BinDir() + "/cli/tovrel-cli"; }

std::string CarriedImagePath() { return CarriedFirmwareDir() + "/ZEPRA_2108_QX4410.BIN"; }

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

ProgramWorld::ProgramWorld(Reporter report) : report_(std::move(report)) {
  if (!report_) report_ = [](const std::string& problem) { std::cerr << problem << '\n'; };
  // Called here for the folders it creates; the variables it returns are asked for again in Env().
  UserFolderEnv(dir_.path());
  std::filesystem::create_directories(DumpDir());
  WriteFileText(IniPath(), "[LOG]\nlog=1\nfilename=" + LogPath() + "\n");
  // Needs the INI written just above, since it reads the file and adds a [Download] section after
  // [LOG].
  SetSimulatedModem(true);
  // Must come before SetOutboundPorts: opening Common.ini for writing does not create its folder.
  std::filesystem::create_directories(dir_.File("config/Tarvex"));
  SetOutboundPorts(0, 0);
}

std::string ProgramWorld::CommonIniPath() const { return dir_.File("config/Tarvex/Common.ini"); }

void ProgramWorld::SetOutboundPorts(unsigned low, unsigned high) {
  WriteFileText(CommonIniPath(), "[Download]\nMinOutboundPort=" + std::to_string(low) +
                                     "\nMaxOutboundPort=" + std::to_string(high) + "\n");
}

ProgramWorld::~ProgramWorld() {
  // Runs before the members are destroyed, so the modem can end while its dump folder and log
  // still exist.
  if (modem_) StopModem(3000);
}

std::optional<int> ProgramWorld::WaitModem(int timeoutMs) {
  if (!modem_) return std::nullopt;
  auto status = modem_->Wait(timeoutMs);
  // After a timeout modem_ is kept, so the caller can wait again or call StopModem. An empty
  // result therefore means either no modem or one still running.
  if (status) modem_.reset();
  return status;
}

namespace {

constexpr const char* kSimulatedModemLine = "SimulatedModem=1\n";

// Where the line after the first "[Download]" header of `text` starts; npos without one.
std::size_t AfterDownloadHeader(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A header on a last line without a line end is not reported, as no line starts after it.
    if (end == std::string::npos) return std::string::npos;
    std::string line = text.substr(at, end - at);
    // Dropping the carriage return and the case lets "[DOWNLOAD]\r\n" match too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line == "[download]") return end + 1;
    at = end + 1;
  }
  return std::string::npos;
}

}  // namespace

// Adding "[Download]\nA=1\n[X]\nB=2\n" to an INI that has a [Download] section puts "A=1\n" right
// under the existing header and "[X]\nB=2\n" at the end of the file. The body should end with a
// line end, because existing lines may follow the place where it is inserted.
void ProgramWorld::AddIni(const std::string& text) {
  std::string ini = ReadFileText(IniPath());
  const std::size_t into = AfterDownloadHeader(ini);
  const std::size_t firstLineEnd = text.find('\n');
  // True only when the first line of the text is the header itself; a [Download] section further
  // down leaves the whole text to be appended.
  const bool startsWithDownload =
      firstLineEnd != std::string::npos && AfterDownloadHeader(text) == firstLineEnd + 1;
  // Only the first [Download] section counts: the lines of an added one join it.
  if (into != std::string::npos && startsWithDownload) {
    const std::size_t bodyStart = firstLineEnd + 1;
    // The search starts at the header's own line end, so an empty section works: in
    // "[Download]\n[X]\n" both bodyStart and bodyEnd are 11 and nothing is inserted.
    const std::size_t next = text.find("\n[", firstLineEnd);
    std::size_t bodyEnd = next == std::string::npos ? text.size() : next + 1;
    ini.insert(into, text.substr(bodyStart, bodyEnd - bodyStart));
    ini += text.substr(bodyEnd);
  } else {
    ini += text;
  }
  WriteFileText(IniPath(), ini);
}

// Repeating a call changes nothing: the line is added only when absent and removed only when
// present. Switching off deletes the line instead of writing another value.
void ProgramWorld::SetSimulatedModem(bool simulated) {
  std::string ini = ReadFileText(IniPath());
  const std::size_t line = ini.find(kSimulatedModemLine);
  if (!simulated) {
    if (line != std::string::npos) ini.erase(line, std::string(kSimulatedModemLine).size());
  } else if (line == std::string::npos) {
    const std::size_t into = AfterDownloadHeader(ini);
    if (into != std::string::npos) {
      ini.insert(into, kSimulatedModemLine);
    } else {
      // Without this line end the new header would be glued to an unfinished last line.
      if (!ini.empty() && ini.back() != '\n') ini += '\n';
      ini += std::string("[Download]\n") + kSimulatedModemLine;
    }
  }
  WriteFileText(IniPath(), ini);
}

std::vector<std::pair<std::string, std::string>> ProgramWorld::Env() const {
  std::map<std::string, std::string> env = {{"TOVREL_MODEM_PASSWORD", ""}};
  for (const auto& [name, value] : UserFolderEnv(dir_.path())) env[name] = value;
  // Applied last, so a value from SetEnv wins over both the password entry and the user folders.
  for (const auto& [name, value] : extraEnv_) env[name] = value;
  return {env.begin(), env.end()};
}

std::string ProgramWorld::StartModem(std::vector<std::string> args) {
  std::string ready = dir_.File("modem.ready");
  // A ready file left by an earlier start would end the wait below at once and return the old
  // address.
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
    report_("cannot start the simulated modem: " + started.message());
    return {};
  }
  modem_ = std::move(started.value());
  bool up = WaitUntil([&] {
    std::string text = ReadFileText(ready);
    return !text.empty() && text.back() == '\n';
  });
  if (!up) {
    // modem_ stays set here, so StopModem or the destructor still ends the process that did not
    // get ready.
    report_("the simulated modem did not get ready:\n" + ModemLog());
    return {};
  }
  std::string text = ReadFileText(ready);
  text.pop_back();
  return text;
}

std::string ProgramWorld::StartOtaModem(const std::vector<std::string>& extra,
                                        const std::string& listen) {
  std::vector<std::string> args = {"--ota", listen, "--dump", DumpDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartModem(args);
}

std::string ProgramWorld::StartSerialModem(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--serial", dir_.File("ttyMODEM"), "--dump", DumpDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartModem(args);
}

std::string ProgramWorld::StartPppModem(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--ppp", dir_.File("ttyPPP"), "--dump", DumpDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartModem(args);
}

std::optional<int> ProgramWorld::StopModem(int timeoutMs) {
  if (!modem_) return std::nullopt;
  modem_->Signal(platform::ProcessSignal::kTerminate);
  auto status = modem_->Wait(timeoutMs);
  // Dropped even when the wait timed out, unlike in WaitModem, so modem() is null after this call.
  modem_.reset();
  return status;
}

std::string ProgramWorld::ModemLog() const { return ReadFileText(dir_.File("modem.log")); }

std::unique_ptr<platform::Process> ProgramWorld::StartCli(const std::vector<std::string>& args,
                                                          const std::string& outName,
                                                          const std::string& errName,
                                                          bool withIni) {
  platform::ProcessOptions options;
  options.argv = {CliPath()};
  if (withIni) options.argv.insert(options.argv.end(), {"--ini", IniPath()});
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdoutPath = dir_.File(outName);
  options.stderrPath = dir_.File(errName);
  options.env = Env();
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    report_("cannot start tovrel-cli: " + started.message());
    return nullptr;
  }
  return std::move(started.value());
}

CliRun ProgramWorld::RunCli(const std::vector<std::string>& args, int timeoutMs) {
  // Counted up even when the start fails, so each run has its own pair of output files.
  std::string n = std::to_string(runs_++);
  CliRun run;
  const std::uint64_t start = platform::TickMs();
  auto cli = StartCli(args, "cli" + n + ".out", "cli" + n + ".err");
  if (!cli) return run;
  auto status = cli->Wait(timeoutMs);
  // The start was taken before StartCli, so creating the process is included, while reading the
  // output files is not.
  run.wallSeconds = static_cast<double>(platform::TickMs() - start) / 1000.0;
  run.status = status ? *status : -1;
  if (auto usage = cli->Usage()) run.usage = *usage;
  run.out = ReadFileText(dir_.File("cli" + n + ".out"));
  run.err = ReadFileText(dir_.File("cli" + n + ".err"));
  return run;
}

}  // namespace tovrel::test
