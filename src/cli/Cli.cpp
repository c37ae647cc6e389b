/*
 * Declares the subcommands with CLI11, parses the arguments and calls the run function of the
 * chosen command, whose return value becomes the exit status. The option records are locals of
 * Main bound by reference: parsing fills them, and they must outlive both parsing and dispatch.
 * Conflicts between options surface as exceptions inside app.parse, while a named INI is checked
 * after it, before any command runs. Both kinds of usage error end in kExitUsage and, when JSON
 * was asked for, are reported in that form too.
 */
#include "cli/Cli.h"

#include <CLI/CLI.hpp>
#include <cstring>
#include <iostream>

#include "cli/Commands.h"
#include "cli/DiscoverCommand.h"
#include "cli/ImageCommand.h"
#include "cli/Json.h"
#include "platform/Files.h"
#include "session/StandInFirmware.h"

#ifndef TOVREL_VERSION
// Used when the build defines no version, so that VersionText still has a literal to join.
#define TOVREL_VERSION "unknown"
#endif
#ifndef TOVREL_BUILD_ID
#define TOVREL_BUILD_ID "unknown"
#endif

namespace tovrel::cli {
namespace {

// Shown in the program's own help and again under update and identify, so a change to the meaning
// of a status has to be made in this text as well.
constexpr const char* kExitStatuses =
    "Exit status: 0 success; 1 failed at the modem or on the line; 2 usage error; 3 no contact "
    "with the modem; 4 refused by the modem (password, product, size, the commit); 5 a bad image "
    "file; 6 written, but the commit was not confirmed; 130 Ctrl-C (SIGINT) and 143 SIGTERM "
    "before the update was complete (a signal during a boot-loader stage that then completed "
    "it: 0). With --json the last object is the result, whose \"code\" is ok, line, usage, "
    "no-contact, refused, bad-image, unconfirmed or cancelled.";

// In the SMS example each "\\\n" prints a backslash and a line break, so the command can be pasted
// into a shell as it is shown.
constexpr const char* kUpdateExamples =
    "Examples:\n"
    "  tovrel-cli update --interface IP --address 10.20.0.7\n"
    "  tovrel-cli update --interface IP --address 10.20.0.7:17336 --zepra new.bin --json\n"
    "  tovrel-cli update --interface IP --address 10.20.0.7 --boot-image boot.bin --tries 0\n"
    "  tovrel-cli update --interface Boot --port /dev/ttyUSB0 --baud 115200\n"
    "  tovrel-cli update --interface Boot --port COM1 --nvram offset:4096:256 --no-zepra\n"
    "  tovrel-cli update --interface PPP --port /dev/ttyUSB0\n"
    "  tovrel-cli update --interface SMS --number 5551234567 --carrier Verizon \\\n"
    "      --smtp-server smtp.example.com:587 --smtp-from me@example.com \\\n"
    "      --smtp-user me@example.com --host-address 198.51.100.7\n"
    "  tovrel-cli update --interface Ethernet\n"
    "  tovrel-cli update --interface Ethernet --address 192.168.13.31 --json";
constexpr const char* kIdentifyExamples =
    "Examples:\n"
    "  tovrel-cli identify --interface IP --address 10.20.0.7\n"
    "  tovrel-cli identify --interface IP --address 10.20.0.7:17336 --tries 3 --json";
constexpr const char* kImageExamples =
    "Examples:\n"
    "  tovrel-cli image new.hex\n"
    "  tovrel-cli image new.hex --save new.bin\n"
    "  tovrel-cli image --resource ZEPRA_2108_QX4410.BIN --json";
constexpr const char* kSettingsExamples =
    "Examples:\n"
    "  tovrel-cli settings\n"
    "  tovrel-cli --ini ./tovrel.ini settings --json";
constexpr const char* kDiscoverExamples =
    "Examples:\n"
    "  tovrel-cli discover\n"
    "  tovrel-cli discover --json --timeout 3";
constexpr const char* kCarriersExamples =
    "Examples:\n"
    "  tovrel-cli carriers\n"
    "  tovrel-cli carriers --json";
constexpr const char* kPortsExamples =
    "Examples:\n"
    "  tovrel-cli ports\n"
    "  tovrel-cli ports --json";

// Scans the raw arguments because a parse error can strike before the bound flags are filled, and
// its report still needs the right form. Only the exact word "--json" counts, at any position
// after the program name.
bool AskedForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// The program's own version and build, beside the firmware it carries.
std::string VersionText() {
  // Starting from a std::string makes each + a concatenation; two plain character pointers could
  // not be added.
  return std::string("tovrel-cli ") + TOVREL_VERSION + " (build " + TOVREL_BUILD_ID +
         "), firmware " + CarriedFirmwareLabel();
}

}  // namespace

int Main(int argc, char** argv) {
  MsSinceStart();  // the events' time counts from here
  const bool json = AskedForJson(argc, argv);
  CLI::App app{"tovrel-cli: firmware updates of the Halcyx EV-DO+ modem from the command line"};
  app.set_version_flag("--version", VersionText());
  // Exactly one command must be given; none at all is a parse error and ends in kExitUsage.
  app.require_subcommand(1);
  app.footer(kExitStatuses);
  GlobalOptions global;
  // Bound to the top-level app and not to a command, so it is given before the command name:
  // "--ini FILE settings".
  app.add_option("--ini", global.iniPath,
                 "program INI to use instead of tovrel.ini beside the program");

  // settings
  bool settingsJson = false;
  CLI::App* settings =
      app.add_subcommand("settings", "show the effective settings and where they came from");
  settings->add_flag("--json", settingsJson, "print one JSON object");
  settings->footer(kSettingsExamples);

  // image
  ImageOptions image;
  CLI::App* imageCmd = app.add_subcommand(
      "image", "describe a firmware image, optionally save it in another format");
  auto* fileOpt =
      imageCmd->add_option("file", image.file, "a binary (.bin) or Intel HEX (.hex, .hxl) image");
  auto* resOpt = imageCmd->add_option("--resource", image.resource,
                                      "a firmware image carried inside the program");
  // Giving both sources is a parse error, so RunImage never gets a file and a resource together.
  fileOpt->excludes(resOpt);
  imageCmd->add_option("--save", image.saveTo,
                       "write the image to OUT, in the format of OUT's extension");
  imageCmd->add_flag("--json", image.json, "print one JSON object");
  imageCmd->footer(kImageExamples);
  // Either source will do, so neither option can be marked required by itself. CLI11 runs this
  // callback inside app.parse once the command has been seen, so the exception reaches the
  // ParseError handler below and ends as a usage error.
  imageCmd->callback([&] {
    if (image.file.empty() && image.resource.empty())
      throw CLI::RequiredError("FILE or --resource NAME");
  });

  // update and identify
  UpdateOptions update;
  CLI::App* updateCmd = app.add_subcommand("update", "write the firmware into a modem");
  AddUpdateOptions(*updateCmd, update, /*identifyOnly=*/false);
  updateCmd->footer(std::string(kUpdateExamples) + "\n\n" + kExitStatuses);
  // A separate record, because both commands register their options before it is known which one
  // was chosen; sharing one would mix what the two registrations bind.
  UpdateOptions identify;
  CLI::App* identifyCmd = app.add_subcommand(
      "identify",
      "contact a modem, show its identity and whether this firmware fits it; writes nothing");
  AddUpdateOptions(*identifyCmd, identify, /*identifyOnly=*/true);
  identifyCmd->footer(std::string(kIdentifyExamples) + "\n\n" + kExitStatuses);

  // discover
  DiscoverOptions discover;
  CLI::App* discoverCmd = app.add_subcommand(
      "discover", "search the local network for modems and list each as it answers");
  AddDiscoverOptions(*discoverCmd, discover);
  discoverCmd->footer(kDiscoverExamples);

  // ports
  bool portsJson = false;
  CLI::App* ports = app.add_subcommand("ports", "list the serial ports");
  ports->add_flag("--json", portsJson, "print one JSON object");
  ports->footer(kPortsExamples);

  // carriers
  bool carriersJson = false;
  CLI::App* carriers =
      app.add_subcommand("carriers", "list the wireless carriers and their e-mail-to-SMS gateways");
  carriers->add_flag("--json", carriersJson, "print one JSON object");
  carriers->footer(kCarriersExamples);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Requests for help and the version arrive as exceptions too; exit prints their text and
    // returns 0. This handler must stay ahead of the next, since CLI::Success derives from
    // CLI::ParseError and would otherwise be treated as a usage error.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. Its return value is dropped because CLI11 has codes of its
    // own, such as 106 for a RequiredError, which are not among the statuses documented above.
    app.exit(e);
    // The message is already on standard error; this adds the closing result object on standard
    // output, so a reader of the JSON stream gets one even when no command ran.
    if (json) std::cout << JsonText(ResultEvent(false, CodeOf(kExitUsage), e.what())) << std::endl;
    return kExitUsage;
  }

  // A program INI that was named must be there: a mistyped name would run on defaults.
  if (!global.iniPath.empty()) {
    // A failed read and an absent file are told apart: the first reports the read's own message,
    // the second "no such file". The content itself is not used here. The check applies to
    // whichever command was chosen, even one that takes no global options.
    auto read = platform::ReadWholeFile(global.iniPath);
    if (!read.ok() || !read.value()) {
      ReportUsageError("--ini " + global.iniPath + ": " +
                           (read.ok() ? std::string("no such file") : read.message()),
                       json);
      return kExitUsage;
    }
  }

  // A new subcommand needs its own line in this chain as well as its declaration above.
  if (settings->parsed()) return RunSettings(global, settingsJson);
  if (imageCmd->parsed()) return RunImage(image);
  if (updateCmd->parsed()) return RunUpdate(global, update);
  if (identifyCmd->parsed()) return RunIdentify(global, identify);
  if (ports->parsed()) return RunPorts(global, portsJson);
  if (discoverCmd->parsed()) return RunDiscover(global, discover);
  if (carriers->parsed()) return RunCarriers(global, carriersJson);
  // Since parsing demands one command, this is reached only if a declared command has no line in
  // the chain.
  return kExitUsage;
}

}  // namespace tovrel::cli
