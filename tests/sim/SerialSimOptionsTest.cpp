/*
 * Feeds text to the option parsers and checks both the values they produce and the inputs they
 * refuse. The small parsers for hex bytes, versions and bank words are called directly; the last
 * test passes whole command lines through Parse and looks at the filled options, the defaults, and
 * the exit status and text of a refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/SerialSimOptions.h"

namespace tovrel::sim {
namespace {

SerialSimCommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tovrel-modem-sim");
  std::vector<char*> argv;
  // The pointers are taken after the insert above, which may move the strings, and they stay valid
  // until args goes away on return. No null pointer closes the array, so the parser has to go by
  // the count.
  for (auto& arg : args) argv.push_back(arg.data());
  return ParseSerialSimOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(SerialSimOptionsTest, HexBytes) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;  // empty: refused
  };
  const Case cases[] = {
      {"0C 14 01", {0x0C, 0x14, 0x01}},
      {"0c1401", {0x0C, 0x14, 0x01}},
      {"5a:a5-3C c3", {0x5A, 0xA5, 0x3C, 0xC3}},
      {"0C1", {}},
      {"0 C14", {}},
      {"0G", {}},
      {"", {}},
      {"0102030405", {}},  // more than 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseHexBytes(c.text, 4);
    // A separator may stand between pairs but not inside one: "5a:a5-3C c3" gives four bytes,
    // while "0 C14" is refused although it has an even number of digits.
    EXPECT_EQ(parsed.ok(), !c.bytes.empty()) << parsed.message();
    if (parsed.ok()) {
      EXPECT_EQ(*parsed, c.bytes);
    }
  }
}

TEST(SerialSimOptionsTest, VersionsAndBankWords) {
  auto v = ParseBootLoaderVersion("1.05.0012");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 1);
  EXPECT_EQ(v->minor, 5);
  EXPECT_EQ(v->build, 12);
  // In order: too few parts, too many, a part above 255, a letter among the digits, and an empty
  // part.
  for (const char* bad : {"2.01", "2.01.0000.1", "256.0.0", "2.x1.0000", "2..0000"}) {
    EXPECT_FALSE(ParseBootLoaderVersion(bad).ok()) << bad;
  }
  auto words = ParseBankWords("0x0005,FFFF");
  ASSERT_TRUE(words.ok());
  EXPECT_EQ((*words)[0], 0x0005);
  EXPECT_EQ((*words)[1], 0xFFFF);
  // Two words are required and each must fit 16 bits, so 1FFFF is refused.
  for (const char* bad : {"FFFF", "1FFFF,0", ",0", "0,zz"}) {
    EXPECT_FALSE(ParseBankWords(bad).ok()) << bad;
  }
}

TEST(SerialSimOptionsTest, CommandLineFillsTheModemAndRefusesBadValues) {
  auto line = Parse({"--serial", "/tmp/x", "--reset", "--hardware-id", "0D 14 00", "--bank-words",
                     "5,7", "--access-code", "01020304", "--bootloader-version", "1.05.0012",
                     "--line-errors", "0.5", "--seed", "9", "--once"});
  ASSERT_TRUE(line.options) << line.text;
  const auto& o = *line.options;
  EXPECT_EQ(o.linkPath, "/tmp/x");
  EXPECT_TRUE(o.modem.announceAfterReset);
  // The three bytes given replace the whole default and the rest becomes zero. The default has
  // 0x03 at index 5, so a parser that overwrote just the first three bytes would fail here.
  const std::array<std::uint8_t, 16> id = {0x0D, 0x14, 0x00};
  EXPECT_EQ(o.modem.bootLoader.hardwareId, id);
  EXPECT_EQ(o.modem.bootLoader.bankWordA, 5);
  EXPECT_EQ(o.modem.bootLoader.bankWordB, 7);
  EXPECT_EQ(o.modem.brisken.accessCode, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(o.modem.bootLoader.major, 1);
  EXPECT_DOUBLE_EQ(o.lineErrorPercent, 0.5);
  EXPECT_EQ(o.seed, std::optional<std::uint64_t>(9));
  EXPECT_TRUE(o.once);

  auto defaults = Parse({"--serial", "/tmp/x"});
  ASSERT_TRUE(defaults.options);
  EXPECT_EQ(defaults.options->modem.bootLoader.hardwareId,
            (std::array<std::uint8_t, 16>{0x0C, 0x14, 0x01, 0x00, 0x00, 0x03}));
  // The seed is optional so that a missing --seed can be told from any number given.
  EXPECT_FALSE(defaults.options->seed);

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {},
           {"--serial", "/tmp/x", "--access-code", "010203"},
           {"--serial", "/tmp/x", "--line-errors", "101"},
           {"--serial", "/tmp/x", "--product", std::string(252, 'p')},
       }) {
    auto refused = Parse(bad);
    EXPECT_FALSE(refused.options);
    // A refusal has no options, exit status 2 and a text to show. The first case has no arguments
    // at all, so --serial cannot be left out.
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_FALSE(refused.text.empty());
  }
}

}  // namespace
}  // namespace tovrel::sim
