// tovrel-cli's command line through cli::Main with the real option set, without running a
// command: the target is linked with the command functions wrapped (see CMakeLists.txt), and
// each wrapper checks what the parse handed it and returns a mark instead. The input is the
// arguments, each ended by a NUL byte. Main throws nothing, returns 0 (help, version), the
// usage status or what the one command it ran returned; the options each command gets keep
// the rules the command line states; the values that the update parses later (--nvram,
// --baud) are read as the update reads them.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cli/Commands.h"
#include "cli/DiscoverCommand.h"
#include "cli/ImageCommand.h"
#include "cli/Text.h"
#include "wizard/CChooseFilePage.h"
#include "wizard/ConfigurationInput.h"

using namespace tovrel::cli;
using tovrel::fuzz::Broken;

namespace {

constexpr int kRan = 77;  // what a wrapped command returns
int commandsRun = 0;

void Ran() {
  if (++commandsRun > 1) Broken("one command line ran two commands");
}

void CheckSeconds(double seconds) {
  if (!(seconds >= 0.001 && seconds <= 3600.0)) Broken("a search time outside its range");
}

void CheckUpdate(const UpdateOptions& o, bool identifyOnly) {
  bool known = false;
  for (const char* name : {"IP", "Ethernet", "SMS", "Boot", "PPP"}) {
    known = known || (EqualsIgnoreCase(o.interfaceName, name) &&
                      (!identifyOnly || EqualsIgnoreCase(name, "IP")));
  }
  if (!known) Broken("a command ran for an interface it does not offer");
  if (o.tries < -1) Broken("a negative number of tries");
  if (o.noZepra && !o.zepra.empty()) Broken("--zepra with --no-zepra");
  CheckSeconds(o.searchSeconds);
  const bool serial =
      EqualsIgnoreCase(o.interfaceName, "Boot") || EqualsIgnoreCase(o.interfaceName, "PPP");
  if (serial && !o.address.empty()) Broken("a network address for a serial interface");
  if (!serial && !o.port.empty()) Broken("a serial port for a network interface");
  const tovrel::NvramChoice nvram = tovrel::ParseNvram(o.nvram);
  if (nvram.error.empty()) {
    if (nvram.mode < 0 || nvram.mode > 3) Broken("an NVRAM mode outside 0 to 3");
    if (nvram.mode == 2 && (nvram.length == 0 || nvram.offset < 0 || nvram.offset > 99999 ||
                            nvram.length < 0 || nvram.length > 99999)) {
      Broken("an NVRAM region outside its limits");
    }
    if (nvram.mode == 3 && nvram.signature.size() != 8) Broken("a signature of another length");
  }
  if (auto code = tovrel::LineRateCode(o.baud); code && *code > 7)
    Broken("a line-rate code above 7");
}

}  // namespace

namespace tovrel::cli {

// The wrapped functions, under the names that the linker's --wrap gives them.
int WrapSettings(const GlobalOptions&,
                 bool) __asm__("__wrap__ZN6tovrel3cli11RunSettingsERKNS0_13GlobalOptionsEb");
int WrapSettings(const GlobalOptions&, bool) {
  Ran();
  return kRan;
}
int WrapImage(const ImageOptions& o) __asm__(
    "__wrap__ZN6tovrel3cli8RunImageERKNS0_12ImageOptionsE");
int WrapImage(const ImageOptions& o) {
  Ran();
  if (o.file.empty() && o.resource.empty()) Broken("image without a file or a resource");
  return kRan;
}
int WrapUpdate(const GlobalOptions&, const UpdateOptions& o) __asm__(
    "__wrap__ZN6tovrel3cli9RunUpdateERKNS0_13GlobalOptionsERKNS0_13UpdateOptionsE");
int WrapUpdate(const GlobalOptions&, const UpdateOptions& o) {
  Ran();
  CheckUpdate(o, false);
  return kRan;
}
int WrapIdentify(const GlobalOptions&, const UpdateOptions& o) __asm__(
    "__wrap__ZN6tovrel3cli11RunIdentifyERKNS0_13GlobalOptionsERKNS0_13UpdateOptionsE");
int WrapIdentify(const GlobalOptions&, const UpdateOptions& o) {
  Ran();
  CheckUpdate(o, true);
  return kRan;
}
int WrapPorts(const GlobalOptions&,
              bool) __asm__("__wrap__ZN6tovrel3cli8RunPortsERKNS0_13GlobalOptionsEb");
int WrapPorts(const GlobalOptions&, bool) {
  Ran();
  return kRan;
}
int WrapDiscover(const GlobalOptions&, const DiscoverOptions& o) __asm__(
    "__wrap__ZN6tovrel3cli11RunDiscoverERKNS0_13GlobalOptionsERKNS0_15DiscoverOptionsE");
int WrapDiscover(const GlobalOptions&, const DiscoverOptions& o) {
  Ran();
  CheckSeconds(o.seconds);
  return kRan;
}
int WrapCarriers(const GlobalOptions&,
                 bool) __asm__("__wrap__ZN6tovrel3cli11RunCarriersERKNS0_13GlobalOptionsEb");
int WrapCarriers(const GlobalOptions&, bool) {
  Ran();
  return kRan;
}

}  // namespace tovrel::cli

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments = {"tovrel-cli"};
  std::string field;
  for (std::size_t i = 0; i < size && arguments.size() < 32; ++i) {
    if (data[i] == 0) {
      arguments.push_back(field);
      field.clear();
    } else {
      field.push_back(static_cast<char>(data[i]));
    }
  }
  if (!field.empty() && arguments.size() < 32) arguments.push_back(field);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  // What the parse prints (help, errors) is not looked at.
  std::ostringstream out, err;
  auto* coutBuffer = std::cout.rdbuf(out.rdbuf());
  auto* cerrBuffer = std::cerr.rdbuf(err.rdbuf());
  commandsRun = 0;
  const int status = Main(static_cast<int>(arguments.size()), argv.data());
  std::cout.rdbuf(coutBuffer);
  std::cerr.rdbuf(cerrBuffer);

  if (status == kRan) {
    if (commandsRun != 1) Broken("the mark of a command that did not run");
  } else {
    if (commandsRun != 0) Broken("a command ran, and Main returned something else");
    if (status != kExitOk && status != kExitUsage) Broken("a parse ended with another status");
    if (status == kExitUsage && err.str().empty()) Broken("a usage error that says nothing");
  }
  return 0;
}
