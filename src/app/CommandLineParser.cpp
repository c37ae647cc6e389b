/*
 * Turns command-line switches into changes to the caller's SessionSettings record. Parse tests
 * each argument with IsSwitch and sets fields on a match; one switch also reads the firmware set
 * through ProgramIni. Fields that no matched switch covers keep the values they came in with.
 */
#include "app/CommandLineParser.h"

#include <cctype>

#include "app/ProgramIni.h"

namespace tovrel {

CommandLineParser::CommandLineParser(std::string programIniPath)
    : programIniPath_(std::move(programIniPath)) {}

bool CommandLineParser::IsSwitch(std::string_view argument, std::string_view name) {
  // Only one prefix character is dropped, so "/BOOT" matches "boot" but "--boot" leaves "-boot"
  // and fails the length test.
  if (!argument.empty() && (argument[0] == '/' || argument[0] == '-')) argument.remove_prefix(1);
  if (argument.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(argument[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

void CommandLineParser::Parse(const std::vector<std::string>& arguments,
                              SessionSettings& settings) const {
  for (const auto& argument : arguments) {
    if (IsSwitch(argument, kBoot)) {
      settings.bootInterface = true;
    } else if (IsSwitch(argument, kFromFiles)) {
      settings.customSet = true;
      settings.bootInterface = true;
      ProgramIni ini(programIniPath_);
      // The fallbacks are false, empty and 0, not the values already in settings, so a missing key
      // turns an image off although SessionSettings starts with both flags true.
      settings.programZepra = ini.Flag("ZEPRA", "program", false);
      settings.zepraFileName = ini.Text("ZEPRA", "filename", "");
      settings.programModem = ini.Flag("MODEM", "program", false);
      settings.modemFileName = ini.Text("MODEM", "filename", "");
      settings.nvramEraseMode = ini.Int("NVRAM", "erase", 0);
      settings.nvramOffset = ini.Int("NVRAM", "offset", 0);
      settings.nvramLength = ini.Int("NVRAM", "length", 0);
      settings.nvramSignature = ini.Text("NVRAM", "signature", "");
    }
  }
}

}  // namespace tovrel
