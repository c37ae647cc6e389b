// tovrel-cli's commands that need no modem: image, settings, ports, --version.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "E2eSupport.h"

namespace tovrel::test {
namespace {

// CRC-32/BZIP2, bit by bit: an independent check of the value the program reports.
std::uint32_t BitwiseCrc(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    // The byte enters at the top because the register shifts left, most significant bit first.
    crc ^= std::uint32_t{bytes[i]} << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  // The final complement is part of this CRC; without it the value would be the bitwise inverse of
  // the reported one.
  return ~crc;
}

// GoogleTest builds the fixture anew for each test, so each one starts with a world_ of its own.
class CliCommands : public ::testing::Test {
 protected:
  E2eWorld world_;
};

TEST_F(CliCommands, CarriedImageIsDescribedWithTheChecksumTheUpdateSends) {
  CliRun run = world_.RunCli({"image", "--resource", "ZEPRA_2108_QX4410.BIN", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["format"], "bin");
  EXPECT_EQ(j["size"], 1086140);
  EXPECT_EQ(j["start"], "0000:0000");
  // 64512 is 0xFC00 bytes, or 0x0FC0 paragraphs of 16, so a second segment at 0x0FC0 begins right
  // where a first of that length ends. Sixteen such segments hold 1032192 bytes, which leaves a
  // shorter seventeenth for the rest of the 1086140.
  ASSERT_EQ(j["segments"].size(), 17u);
  EXPECT_EQ(j["segments"][1]["segment"], 0x0FC0);
  EXPECT_EQ(j["segments"][1]["length"], 64512);
  char expected[16];
  // The first 12 bytes of the file stay out of the checksum. %08x keeps leading zeros, without
  // which a small value would not match the text.
  std::snprintf(expected, sizeof expected, "0x%08x", BitwiseCrc(ReadBytes(CarriedImagePath()), 12));
  EXPECT_EQ(j["crc32"], expected);
}

TEST_F(CliCommands, HexSavedAndReadAgainKeepsSegmentsAndStart) {
  std::string hex = world_.dir().File("in.hex");
  // Two segments (0000 and 1000) and a start address 1234:0100.
  WriteFileText(hex,
                ":020000020000FC\n:0400000001020304F2\n:020000021000EC\n:0400100005060708D2\n"
                ":0400000312340100B2\n:00000001FF\n");
  // The save goes to a .hex file, so the second run reads back what the first one wrote.
  CliRun toBin = world_.RunCli({"image", hex, "--save", world_.dir().File("out.hex"), "--json"});
  ASSERT_EQ(toBin.status, 0) << toBin.err;
  CliRun again = world_.RunCli({"image", world_.dir().File("out.hex"), "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto a = nlohmann::json::parse(toBin.out), b = nlohmann::json::parse(again.out);
  EXPECT_EQ(a["segments"], b["segments"]);
  EXPECT_EQ(b["start"], "1234:0100");
  // The type 02 record holding 1000 sets the segment base to 0x1000, and the data record after it
  // starts at offset 0x0010.
  EXPECT_EQ(b["segments"][1]["segment"], 0x1000);
  EXPECT_EQ(b["segments"][1]["offset"], 0x10);
}

TEST_F(CliCommands, BadImagesFailWithTheLineThatIsWrong) {
  std::string hex = world_.dir().File("bad.hex");
  WriteFileText(hex, ":0400000001020304F2\n:0400100005060708D3\n:00000001FF\n");
  CliRun run = world_.RunCli({"image", hex});
  EXPECT_EQ(run.status, 5);
  EXPECT_TRUE(Contains(run.err, "line 2")) << run.err;
  // A file that is not there counts as a bad image, status 5, while an unknown resource name or no
  // image at all gives 2.
  run = world_.RunCli({"image", world_.dir().File("missing.bin")});
  EXPECT_EQ(run.status, 5);
  EXPECT_TRUE(Contains(run.err, "missing.bin")) << run.err;
  run = world_.RunCli({"image", "--resource", "NOSUCH.BIN"});
  EXPECT_EQ(run.status, 2);
  run = world_.RunCli({"image"});
  EXPECT_EQ(run.status, 2);
}

TEST_F(CliCommands, SettingsShowEveryFieldItsSourceAndHideSecrets) {
  world_.AddIni("[Download]\nTimeout=42\nInterface=/dev/ttyUSB3\n");
  CliRun run = world_.RunCli({"settings", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["settings"]["timeoutSeconds"], 42);
  EXPECT_EQ(j["settings"]["portName"], "/dev/ttyUSB3");
  EXPECT_EQ(j["sources"]["timeoutSeconds"], "programIni");
  // Where each value came from, the defaults included.
  EXPECT_EQ(j["sources"]["otaWarning"], "default");
  EXPECT_EQ(j["sources"]["baudCode"], "default");
  EXPECT_EQ(j["sources"]["minOutboundPort"], "commonSettings");
  EXPECT_EQ(j["sources"]["customSet"], "default");
  EXPECT_EQ(j["settings"]["baudCode"], 7);
  EXPECT_EQ(j["settings"]["minOutboundPort"], 0);  // as the world's Common.ini says
  EXPECT_EQ(j["settings"]["defaultPassword"], "********");
  // Searches the whole output, since masking defaultPassword does not rule out the same text under
  // another key.
  EXPECT_FALSE(Contains(run.out, "80617"));
  EXPECT_EQ(j["files"]["programIni"], world_.IniPath());
  EXPECT_EQ(j["files"]["logFile"], world_.LogPath());
  // Looking at the settings writes nothing.
  EXPECT_FALSE(std::filesystem::exists(world_.LogPath()));
  for (const char* field : {"customSet", "nvramEraseMode", "interfaceName", "smtpPassword"}) {
    EXPECT_TRUE(j["settings"].contains(field)) << field;
  }
}

// The row of `settings` for `name` ("[SMS] Timeout"): its value and its source, or nothing.
std::optional<std::pair<std::string, std::string>> SettingsRow(const std::string& out,
                                                               const std::string& name) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The space at the end keeps a name from matching a longer key that begins with it.
    const std::string prefix = "  " + name + " ";
    if (line.rfind(prefix, 0) != 0) continue;
    // The last " (" opens the source, so a value with parentheses of its own stays whole: "5
    // (38400) (commonSettings)" splits into "5 (38400)" and "commonSettings".
    const std::size_t open = line.rfind(" (");
    if (open == std::string::npos || open < prefix.size() - 1 || line.back() != ')') continue;
    std::string value = line.substr(prefix.size(), open - prefix.size());
    // Padding between the columns goes. For a value of blanks alone the first erase empties the
    // string, and npos + 1 wraps to 0, so the second erase removes nothing.
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    // The 3 is the two characters " (" in front of the source and the ")" behind it.
    return std::pair{value, line.substr(open + 2, line.size() - open - 3)};
  }
  return std::nullopt;
}

TEST_F(CliCommands, SettingsNameEachValueByItsSectionAndKeyInTheFile) {
  struct Case {
    bool common;  // Common.ini, else the program INI
    const char* section;
    const char* key;
    const char* stored;
    const char* shown;      // when stored
    const char* byDefault;  // when the file lacks the key
    const char* jsonName;
  };
  const Case cases[] = {
      {false, "Download", "Timeout", "42", "42", "60", "timeoutSeconds"},
      {false, "Download", "Interface", "/dev/ttyUSB3", "/dev/ttyUSB3", "COM1", "portName"},
      {false, "OTA", "warning", "0", "false", "true", "otaWarning"},
      {true, "Download", "Baud", "5", "5 (38400)", "7 (115200)", "baudCode"},
      {true, "Download", "Carrier", "Sprint", "Sprint", "", "carrierName"},
      {true, "SMS", "Timeout", "45", "45", "120", "smsTimeoutSeconds"},
      {true, "SMS", "Transport", "1", "1 (MAPI)", "0 (SMTP)", "smsTransport"},
      {true, "SMTP", "Server", "mail.example.com", "mail.example.com", "", "smtpServer"},
      {true, "SMTP", "CAFile", "/etc/mail-ca.pem", "/etc/mail-ca.pem", "", "smtpCAFile"},
      {true, "SMTP", "AllowPlainAuth", "1", "true", "false", "smtpAllowPlainAuth"},
  };
  // Runs both output forms against the same table, so the text and the JSON cannot disagree on a
  // name or a source unnoticed. An ASSERT in here leaves the lambda, not the test, so a failed
  // first pass does not keep the second from running.
  const auto check = [&](bool stored) {
    CliRun run = world_.RunCli({"settings"});
    ASSERT_EQ(run.status, 0) << run.err;
    CliRun json = world_.RunCli({"settings", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto j = nlohmann::json::parse(json.out);
    for (const Case& c : cases) {
      const std::string name = std::string("[") + c.section + "] " + c.key;
      SCOPED_TRACE(name + (stored ? " stored" : " absent"));
      const auto row = SettingsRow(run.out, name);
      ASSERT_TRUE(row) << run.out;
      EXPECT_EQ(row->first, stored ? c.shown : c.byDefault);
      const std::string source = stored ? (c.common ? "commonSettings" : "programIni") : "default";
      EXPECT_EQ(row->second, source);
      EXPECT_EQ(j["keys"][c.jsonName], name);
      EXPECT_EQ(j["sources"][c.jsonName], source);
    }
  };
  // This pass has to come before the files are written below, while the keys of the table are
  // still absent.
  check(false);

  std::map<std::string, std::string> programIni, common;
  // Keys are gathered by section first, so that a section is written once with its keys under one
  // heading: Common.ini gets one [Download] with Baud, Carrier and the two outbound port keys.
  for (const Case& c : cases) {
    (c.common ? common : programIni)[c.section] += std::string(c.key) + "=" + c.stored + "\n";
  }
  common["Download"] += "MinOutboundPort=0\nMaxOutboundPort=0\n";  // as the world keeps them
  for (auto [file, sections] :
       {std::pair{world_.IniPath(), &programIni}, std::pair{world_.CommonIniPath(), &common}}) {
    std::string text;
    for (const auto& [section, keys] : *sections) text += "[" + section + "]\n" + keys;
    WriteFileText(file, text);
  }
  check(true);
  // The JSON keeps the types: 1 stored for Transport comes out as the number 1, but 1 stored for
  // AllowPlainAuth as true.
  CliRun json = world_.RunCli({"settings", "--json"});
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["settings"]["smsTimeoutSeconds"], 45);
  EXPECT_EQ(j["settings"]["smsTransport"], 1);
  EXPECT_EQ(j["settings"]["smtpCAFile"], "/etc/mail-ca.pem");
  EXPECT_EQ(j["settings"]["smtpAllowPlainAuth"], true);
  EXPECT_EQ(j["settings"]["baudCode"], 5);
}

TEST_F(CliCommands, EachCommandsHelpEndsWithExamplesOfIt) {
  struct Case {
    const char* command;
    std::vector<std::string> examples;  // besides "tovrel-cli COMMAND"
    const char* notSaid;                // a text that this help must not hold
  };
  const Case cases[] = {
      {"update",
       {"--interface IP", "--interface Boot", "--interface PPP", "--interface SMS",
        "--interface Ethernet"},
       nullptr},
      {"identify", {"--interface IP"}, "write this"},
      {"image", {}, nullptr},
      {"settings", {}, nullptr},
      {"ports", {}, nullptr},
      {"discover", {"--json"}, nullptr},
      {"carriers", {"--json"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CliRun run = world_.RunCli({c.command, "--help"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The checks for examples look at the text from this heading on, so the same words earlier in
    // the help cannot satisfy them.
    const std::size_t examples = run.out.find("\nExamples:\n");
    ASSERT_NE(examples, std::string::npos) << run.out;
    const std::string tail = run.out.substr(examples);
    // The line break and two spaces in front require the command to begin a line, as in "
    // tovrel-cli update --interface IP".
    const std::string example = std::string("\n  tovrel-cli ") + c.command;
    EXPECT_TRUE(Contains(tail, example)) << tail;
    for (const std::string& e : c.examples) {
      EXPECT_TRUE(Contains(tail, example + " " + e)) << e << " in\n" << tail;
    }
    if (c.notSaid) {
      EXPECT_FALSE(Contains(run.out, c.notSaid)) << run.out;
    }
  }
}

TEST_F(CliCommands, VersionAndHelp) {
  CliRun run = world_.RunCli({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Contains(run.out, "4.0.10.001")) << run.out;
  // A build with stand-in images says so beside the firmware's version.
  EXPECT_EQ(Contains(run.out, "firmware TVR2108_4.0.10.001 July 21 2011 (stand-in images)"),
            BuildCarriesStandIns())
      << run.out;
  run = world_.RunCli({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Contains(run.out, "update")) << run.out;
  // Which ports exist depends on the machine, so the test asks for the ports key alone, whatever
  // it holds.
  run = world_.RunCli({"ports", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(nlohmann::json::parse(run.out).contains("ports"));
}

}  // namespace
}  // namespace tovrel::test
