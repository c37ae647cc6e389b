/*
 * Decides from the argument list and the environment alone whether the program prints a text and
 * ends or goes on to open its window, and supplies the texts for each outcome. Nothing here keeps
 * state: variables come in through the caller's lookup function, so an answer depends only on what
 * is passed in. RequestOf and HasDisplay each walk the arguments on their own, and neither removes
 * what it recognises.
 */
#include "gui/ProgramStart.h"

#include <string_view>

#include "session/StandInFirmware.h"
#include "updater/StringTable.h"

#ifndef TOVREL_VERSION
// A build that defines no version still compiles, and --version then prints "tovrel unknown".
#define TOVREL_VERSION "unknown"
#endif

namespace tovrel::gui {
namespace {

// Qt reads its options with one leading "-" or two.
bool IsQtOption(std::string_view argument, std::string_view name) {
  // Dropping one of two dashes leaves a single form to compare: "--platform" becomes "-platform",
  // whose 9 characters match the name's 8 plus 1. The size test runs first, so an empty argument
  // never reaches argument[0].
  if (argument.substr(0, 2) == "--") argument.remove_prefix(1);
  return argument.size() == name.size() + 1 && argument[0] == '-' && argument.substr(1) == name;
}

// Unset and empty both come back as "", so the callers need only test for empty().
std::string Variable(const EnvironmentLookup& environment, const std::string& name) {
  return environment(name).value_or("");
}

}  // namespace

StartRequest RequestOf(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") return StartRequest::kHelp;
    if (argument == "--version") return StartRequest::kVersion;
  }
  return StartRequest::kWizard;
}

std::string HelpText() {
  return "Usage: tovrel [fromfiles] [boot] [Qt's options]\n"
         "       tovrel --help | --version\n"
         "\n"
         "The wizard that updates the firmware of the Halcyx EV-DO+ modem, page by page: it\n"
         "asks how to reach the modem, connects to it and puts it into programming mode, and\n"
         "writes the firmware. Everything that happens during an update is also written to the\n"
         "update log.\n"
         "\n"
         "Switches (without regard to letter case, a leading \"/\" or \"-\" allowed; other\n"
         "arguments are ignored):\n"
         "  fromfiles   choose the firmware set file by file on the Choose files page (from the\n"
         "              [ZEPRA], [MODEM] and [NVRAM] keys of the program INI); also offers the\n"
         "              Boot and PPP interfaces\n"
         "  boot        also offer the Boot interface (the modem's serial boot loader) and PPP\n"
         "  --help      print this help and end\n"
         "  --version   print the program's version and the firmware it carries, and end\n"
         "\n"
         "Qt's own options, such as -platform NAME or -style NAME, are taken by Qt.\n"
         "\n"
         "The wizard needs a display (X11 or Wayland); without one it ends with exit status 2.\n"
         "tovrel-cli runs the same updates from the command line, with the same settings files.\n";
}

std::string VersionText() {
  return std::string("tovrel ") + TOVREL_VERSION + ", firmware " + CarriedFirmwareLabel() + "\n";
}

std::string NoDisplayText() {
  return "tovrel: the wizard needs a display, and there is none (DISPLAY and WAYLAND_DISPLAY are "
         "not set).\n"
         "Start it in a desktop session, or update from the command line with tovrel-cli (see "
         "tovrel-cli --help).\n";
}

bool HasDisplay(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
  bool displayOption = false;
  std::optional<std::string> platformOption;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // An option counts only when a value follows it. The extra ++i steps over that value so that
    // it is not taken for an option itself: in "-display -platform xcb" the display is
    // "-platform", and no platform is named.
    if (IsQtOption(arguments[i], "display") && i + 1 < arguments.size()) {
      displayOption = true;
      ++i;
    } else if (IsQtOption(arguments[i], "platform") && i + 1 < arguments.size()) {
      // A later platform option replaces an earlier one.
      platformOption = arguments[++i];
    }
  }
  const bool x11 = displayOption || !Variable(environment, "DISPLAY").empty();
  const bool wayland = !Variable(environment, "WAYLAND_DISPLAY").empty();
  // The option wins over the variable, as in Qt.
  const std::string platforms = platformOption.value_or(Variable(environment, "QT_QPA_PLATFORM"));

  bool named = false;
  std::string_view rest = platforms;
  // Walks the alternatives until one can be used. For "xcb:a;offscreen" without an X11 display,
  // "xcb" sets named but fails the test, then "offscreen" returns true.
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Cuts off the options after ":"; without a colon, find gives npos and the whole entry stays.
    entry = entry.substr(0, entry.find(':'));
    // Entries without a name, as in ";;", do not count as naming a platform.
    if (entry.empty()) continue;
    named = true;
    if (entry != "xcb" || x11) return true;
  }
  // With a platform named, this is reached only if each one was "xcb" without X11, so a Wayland
  // display does not help then.
  return !named && (x11 || wayland);
}

}  // namespace tovrel::gui
