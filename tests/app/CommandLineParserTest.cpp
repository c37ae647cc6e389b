/*
 * Checks how command-line switches and an ini file together fill a SessionSettings. IsSwitch is
 * tried directly on single arguments. The fixture tests that need an ini file write it first, then
 * call Parse, which builds a parser on that path and returns fresh settings to inspect. The order
 * matters, since a parse can only see what the file holds at that moment.
 */
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "app/CommandLineParser.h"

namespace tovrel {
namespace {

using test::TempDir;
using test::WriteFileText;

TEST(CommandLineParser, SwitchNamesIgnoreLetterCaseAndOneLeadingMark) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"fromfiles", "fromfiles", true},
      {"/FROMFILES", "fromfiles", true},
      {"-FromFiles", "fromfiles", true},
      {"/boot", "boot", true},
      {"BOOT", "boot", true},
      {"--boot", "boot", false},
      {"//boot", "boot", false},
      {"boot2", "boot", false},
      {"/fromfile", "fromfiles", false},
      {"", "boot", false},
      {"/", "boot", false},
  };
  // Just one leading mark may be dropped: "/boot" matches, while "--boot" would still have a mark
  // in front of the name. A bare "/" has no name left to match.
  for (const auto& [argument, name, expected] : cases) {
    EXPECT_EQ(CommandLineParser::IsSwitch(argument, name), expected) << argument;
  }
}

class CommandLineParserTest : public ::testing::Test {
 protected:
  // SessionSettings holds the update log and cannot be copied.
  std::unique_ptr<SessionSettings> Parse(const std::vector<std::string>& arguments) {
    auto settings = std::make_unique<SessionSettings>();
    CommandLineParser(ini_).Parse(arguments, *settings);
    return settings;
  }
  TempDir dir_;
  // Declared after dir_ because members are initialized in declaration order and this path is
  // built from dir_. Only the path is made here, so a test that writes no file parses without one.
  std::string ini_ = dir_.File("tovrel.ini");
};

TEST_F(CommandLineParserTest, FromFilesReadsTheFirmwareSet) {
  WriteFileText(
      ini_,
      "[ZEPRA]\nprogram=1\nfilename=/fw/zepra.hex\n[MODEM]\nprogram=7\nfilename=modem.bin\n"
      "[NVRAM]\nerase=5\noffset=4096\nlength=256\nsignature=NVR1\n");
  for (const char* argument : {"fromfiles", "/FromFiles", "-FROMFILES"}) {
    // The switch stands second on purpose: an unknown word before it must not stop it from being
    // found.
    auto s = Parse({"unrelated", argument});
    EXPECT_TRUE(s->customSet) << argument;
    EXPECT_TRUE(s->bootInterface);
    EXPECT_TRUE(s->programZepra);
    EXPECT_EQ(s->zepraFileName, "/fw/zepra.hex");
    EXPECT_TRUE(s->programModem) << "any non-zero value is set";
    EXPECT_EQ(s->modemFileName, "modem.bin");
    EXPECT_EQ(s->nvramEraseMode, 5) << "kept as read";
    EXPECT_EQ(s->nvramOffset, 4096);
    EXPECT_EQ(s->nvramLength, 256);
    EXPECT_EQ(s->nvramSignature, "NVR1");
  }
}

TEST_F(CommandLineParserTest, ProgramFlagsDependOnFromFiles) {
  // No [ZEPRA] or [MODEM] keys: with "fromfiles" both are off, without it both stay on.
  WriteFileText(ini_, "[Download]\nInterface=COM2\n");
  auto with = Parse({"fromfiles"});
  EXPECT_FALSE(with->programZepra);
  EXPECT_FALSE(with->programModem);
  auto without = Parse({});
  EXPECT_TRUE(without->programZepra);
  EXPECT_TRUE(without->programModem);

  // The keys are not even read without "fromfiles".
  WriteFileText(ini_, "[ZEPRA]\nprogram=0\nfilename=z.bin\n");
  // With program=0 in the file, reading the section would turn programZepra off, so the true below
  // shows that "boot" leaves it alone.
  auto plain = Parse({"boot"});
  EXPECT_TRUE(plain->programZepra);
  EXPECT_EQ(plain->zepraFileName, "");
}

TEST_F(CommandLineParserTest, BootAloneOffersTheBootInterfaceOnly) {
  auto boot = Parse({"/Boot"});
  EXPECT_TRUE(boot->bootInterface);
  EXPECT_FALSE(boot->customSet);
  // None of these may count as a switch: an extra mark, a missing letter and an added letter are
  // all near misses.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {}, {"file.bin"}, {"--boot"}, {"/fromfile", "bootx"}}) {
    auto s = Parse(arguments);
    EXPECT_FALSE(s->bootInterface);
    EXPECT_FALSE(s->customSet);
  }
}

}  // namespace
}  // namespace tovrel
