#include "cli/Cli.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/Commands.h"
#include "cli/ImageCommand.h"
#include "updater/StringTable.h"

namespace tovrel::cli {

int Main(int argc, char** argv) {
  CLI::App app{"tovrel-cli: firmware updates of the Halcyx EV-DO+ modem from the command line"};
  app.set_version_flag("--version", VersionLabel());
  app.require_subcommand(1);
  GlobalOptions global;
  app.add_option("--ini", global.iniPath,
                 "program INI to use instead of tovrel.ini beside the program");

  // settings
  bool settingsJson = false;
  CLI::App* settings =
      app.add_subcommand("settings", "show the effective settings and where they came from");
  settings->add_flag("--json", settingsJson, "print one JSON object");

  // image
  ImageOptions image;
  CLI::App* imageCmd = app.add_subcommand(
      "image", "describe a firmware image, optionally save it in another format");
  auto* fileOpt =
      imageCmd->add_option("file", image.file, "a binary (.bin) or Intel HEX (.hex, .hxl) image");
  auto* resOpt = imageCmd->add_option("--resource", image.resource,
                                      "a firmware image carried inside the program");
  fileOpt->excludes(resOpt);
  imageCmd->add_option("--save", image.saveTo,
                       "write the image to OUT, in the format of OUT's extension");
  imageCmd->add_flag("--json", image.json, "print one JSON object");
  imageCmd->callback([&] {
    if (image.file.empty() && image.resource.empty())
      throw CLI::RequiredError("FILE or --resource NAME");
  });

  // update and identify
  UpdateOptions update;
  CLI::App* updateCmd = app.add_subcommand("update", "write the firmware into a modem");
  AddUpdateOptions(*updateCmd, update, /*identifyOnly=*/false);
  UpdateOptions identify;
  CLI::App* identifyCmd = app.add_subcommand(
      "identify",
      "contact a modem, show its identity and whether this firmware fits it; writes nothing");
  AddUpdateOptions(*identifyCmd, identify, /*identifyOnly=*/true);

  // ports
  bool portsJson = false;
  CLI::App* ports = app.add_subcommand("ports", "list the serial ports");
  ports->add_flag("--json", portsJson, "print one JSON object");

  // carriers
  bool carriersJson = false;
  CLI::App* carriers =
      app.add_subcommand("carriers", "list the wireless carriers and their e-mail-to-SMS gateways");
  carriers->add_flag("--json", carriersJson, "print one JSON object");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  if (settings->parsed()) return RunSettings(global, settingsJson);
  if (imageCmd->parsed()) return RunImage(image);
  if (updateCmd->parsed()) return RunUpdate(global, update);
  if (identifyCmd->parsed()) return RunIdentify(global, identify);
  if (ports->parsed()) return RunPorts(global, portsJson);
  if (carriers->parsed()) return RunCarriers(global, carriersJson);
  return kExitUsage;
}

}  // namespace tovrel::cli
