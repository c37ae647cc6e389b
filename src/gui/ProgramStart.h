#pragma once
// What `tovrel` settles before its window can open: --help and --version, which print and end
// without a window, and whether Qt has a display to open one on (without one Qt aborts).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::gui {

enum class StartRequest { kWizard, kHelp, kVersion };

// What the command line asks (the program name not included): "--help" or "-h", "--version";
// the first of them wins, and any other argument leaves the wizard to run.
StartRequest RequestOf(const std::vector<std::string>& arguments);

// The texts printed for --help and --version, and on standard error without a display; each
// ends with a line end.
std::string HelpText();
std::string VersionText();
std::string NoDisplayText();

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Whether Qt can open the window: the platform that Qt's option "-platform NAME" names, else
// QT_QPA_PLATFORM ("NAME[:OPTIONS]", alternatives separated by ";"), needs no display of ours
// (offscreen, vnc, wayland, which finds its compositor itself, ...); or "xcb" has DISPLAY or
// Qt's option "-display"; or, with no platform named, DISPLAY or WAYLAND_DISPLAY is set. An
// empty variable counts as not set.
bool HasDisplay(const std::vector<std::string>& arguments, const EnvironmentLookup& environment);

}  // namespace tovrel::gui
