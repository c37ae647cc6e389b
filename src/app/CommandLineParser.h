#pragma once
// The command line: the switches "fromfiles" and "boot".

#include <string>
#include <string_view>
#include <vector>

#include "app/SessionSettings.h"

namespace tovrel {

class CommandLineParser {
 public:
  static constexpr const char* kFromFiles = "fromfiles";
  static constexpr const char* kBoot = "boot";

  // `programIniPath`: the program INI, from which "fromfiles" reads the firmware set.
  explicit CommandLineParser(std::string programIniPath);

  // Applies the switches among `arguments` (the program name not included) to `settings`:
  // "fromfiles" sets customSet and bootInterface and reads [ZEPRA], [MODEM] and [NVRAM] of the
  // program INI; "boot" sets bootInterface. Any other argument is ignored.
  void Parse(const std::vector<std::string>& arguments, SessionSettings& settings) const;

  // Whether `argument` is the switch `name`: compared without regard to letter case, after
  // one leading "/" or "-".
  static bool IsSwitch(std::string_view argument, std::string_view name);

 private:
  std::string programIniPath_;
};

}  // namespace tovrel
