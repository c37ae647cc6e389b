// The program's switches ("boot", "fromfiles"; CommandLineParser) with a program INI that
// "fromfiles" reads. The input is the number of arguments (first byte, modulo 8), the
// arguments, each ended by a NUL byte, then the program INI's text. Only the switches set the
// flags, and the firmware set comes from the INI's texts.
// tovrel-cli has no parse function of its own: cli::Main parses and then runs the command
// (which contacts modems and writes files), so it is not fuzzed in-process.
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "app/CommandLineParser.h"
#include "app/ProgramIni.h"

using tovrel::CommandLineParser;
using tovrel::fuzz::Broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovrel::fuzz::FuzzInput input(data, size);
  const int count = input.Byte() % 8;
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(input.Field(0));
  const auto rest = input.Rest();
  const std::string path = tovrel::fuzz::ScratchFile("program.ini");
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));

  tovrel::SessionSettings settings;
  CommandLineParser(path).Parse(arguments, settings);

  bool boot = false;
  bool fromFiles = false;
  for (const auto& a : arguments) {
    boot = boot || CommandLineParser::IsSwitch(a, CommandLineParser::kBoot);
    fromFiles = fromFiles || CommandLineParser::IsSwitch(a, CommandLineParser::kFromFiles);
  }
  if (settings.bootInterface != (boot || fromFiles) || settings.customSet != fromFiles) {
    Broken("the switches set other flags than they name");
  }
  if (settings.zepraFileName.size() >= tovrel::kProgramIniTextBuffer ||
      settings.modemFileName.size() >= tovrel::kProgramIniTextBuffer ||
      settings.nvramSignature.size() >= tovrel::kProgramIniTextBuffer) {
    Broken("a text of the program INI is longer than its buffer");
  }
  return 0;
}
