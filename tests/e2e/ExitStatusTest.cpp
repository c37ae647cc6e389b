// What scripts read from tovrel-cli: the exit status, the JSON result's code and the first line
// of its message, for each way a command ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "E2eSupport.h"
#include "platform/UdpSocket.h"

namespace tovrel::test {
namespace {

struct Row {
  const char* name;
  // Options of tovrel-modem-sim; none: no modem. "ADDRESS" in the arguments is the modem's
  // HOST:PORT, "BADHEX" a HEX file with a bad checksum in line 2, "PORT" a serial path, "IMAGE"
  // a 4000-byte binary image, "NOPORT" a serial port that does not exist.
  std::optional<std::vector<std::string>> modem;
  std::vector<std::string> args;
  int status;
  const char* code;
  const char* firstLine;  // the message's first line starts with this
  std::vector<std::string> alsoSays = {};
  bool takeOutboundRange = false;  // all of a one-port outbound range is in use
  // "ADDRESS" is a loopback port where nothing listens (the row has no modem).
  bool nothingListens = false;
  // The command ends within this many milliseconds of its start (0: no bound): far less than
  // the waits that a fault would make it sit out.
  int withinMs = 0;
  bool simulatedModem = true;  // the program INI marks the modem as simulated
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The last JSON object on standard output: the result.
std::optional<nlohmann::json> LastObject(const std::string& out) {
  std::optional<nlohmann::json> last;
  std::istringstream lines(out);
  std::string line;
  std::string pending;
  while (std::getline(lines, line)) {
    pending += line + "\n";
    // Objects on one line each, or an indented object that ends with "}".
    auto parsed = nlohmann::json::parse(pending, nullptr, false);
    if (!parsed.is_discarded()) {
      last = parsed;
      pending.clear();
    }
  }
  return last;
}

std::vector<Row> Rows() {
  using V = std::vector<std::string>;
  std::vector<Row> rows = {
      {"NoAddress",
       std::nullopt,
       {"update", "--interface", "IP", "--json"},
       2,
       "usage",
       "--address is required"},
      {"PortWithIp",
       std::nullopt,
       {"update", "--interface", "IP", "--address", "127.0.0.1", "--port", "COM1", "--json"},
       2,
       "usage",
       "--port: applies to the Boot and PPP interfaces only"},
      {"AddressWithBoot",
       std::nullopt,
       {"update", "--interface", "Boot", "--port", "COM1", "--address", "127.0.0.1", "--json"},
       2,
       "usage",
       "--address: applies to the network interfaces only"},
      {"NvramWithIp",
       std::nullopt,
       {"update", "--interface", "IP", "--address", "127.0.0.1", "--nvram", "all", "--json"},
       2,
       "usage",
       "--nvram applies to the Boot interface only"},
      {"IniThatIsMissing",
       std::nullopt,
       {"--ini", "MISSINGINI", "settings", "--json"},
       2,
       "usage",
       "--ini ",
       {"no such file"}},
      {"Ipv6Address",
       std::nullopt,
       {"update", "--interface", "IP", "--address", "[::1]:17336", "--json"},
       2,
       "usage",
       "--address [::1]:17336: IPv6 is not supported by the modem's update service"},
      {"UnresolvableHost",
       std::nullopt,
       {"update", "--interface", "IP", "--address", "no-such-host.invalid", "--json"},
       3,
       "no-contact",
       "cannot resolve the modem's address no-such-host.invalid"},
      {"OutboundRangeTaken",
       V{},
       {"update", "--interface", "IP", "--address", "ADDRESS", "--json"},
       3,
       "no-contact",
       "Unable to open a socket to the specified modem.",
       {"(no free local port in ", ": all in use)", "MinOutboundPort and MaxOutboundPort"},
       true},
      {"SmsOutboundRangeTaken",
       std::nullopt,
       {"update", "--interface", "SMS", "--number", "5551234567", "--carrier", "Verizon",
        "--smtp-server", "127.0.0.1:1", "--smtp-from", "me@example.com", "--json"},
       3,
       "no-contact",
       "Unable to open a socket to the specified modem.",
       {"(no free local port in ", ": all in use)"},
       true},
      {"SilentModemTwoTries",
       V{"--silent"},
       {"update", "--interface", "IP", "--address", "ADDRESS", "--tries", "2", "--json"},
       3,
       "no-contact",
       "no answer from ADDRESS (UDP) after 2 attempts"},
      {"SilentModemIdentify",
       V{"--silent"},
       {"identify", "--interface", "IP", "--address", "ADDRESS", "--json"},
       3,
       "no-contact",
       "no answer from ADDRESS (UDP) after 1 attempt"},
      {"CommitRefusedByAnErrorReport",
       V{"--commit-refusal", "4"},
       {"update", "--interface", "IP", "--address", "ADDRESS", "--json"},
       4,
       "refused",
       "Firmware image is corrupt.",
       {},
       false,
       false,
       60000},
      {"NothingListensUpdate",
       std::nullopt,
       {"update", "--interface", "IP", "--address", "ADDRESS", "--json"},
       3,
       "no-contact",
       "nothing answers at ADDRESS: the host reports the port unreachable",
       {},
       false,
       true,
       20000},
      {"NothingListensIdentify",
       std::nullopt,
       {"identify", "--interface", "IP", "--address", "ADDRESS", "--json"},
       3,
       "no-contact",
       "nothing answers at ADDRESS: the host reports the port unreachable",
       {},
       false,
       true,
       20000},
      {"WrongPassword",
       V{"--password", "letmein"},
       {"update", "--interface", "IP", "--address", "ADDRESS", "--password", "guess", "--json"},
       4,
       "refused",
       "Password is invalid."},
      {"ForeignHardware",
       V{"--hardware-id", "0c140200000300000000000000000000"},
       {"update", "--interface", "IP", "--address", "ADDRESS", "--json"},
       4,
       "refused",
       "This updater is for a different product"},
      {"HexWithBadChecksum",
       V{},
       {"update", "--interface", "IP", "--address", "ADDRESS", "--zepra", "BADHEX", "--json"},
       5,
       "bad-image",
       "--zepra: ",
       {"line 2"}},
      {"ImageCommandBadChecksum",
       std::nullopt,
       {"image", "BADHEX", "--json"},
       5,
       "bad-image",
       "",
       {"line 2"}},
      {"MissingImageFile",
       V{},
       {"update", "--interface", "IP", "--address", "ADDRESS", "--zepra", "MISSINGBIN", "--json"},
       5,
       "bad-image",
       "--zepra: ",
       {"missing.bin"}},
  };
  // A build with stand-in images writes them to a modem marked simulated only, and refuses
  // before the modem (or the port) is contacted; one with the maker's images has no such end.
  if (BuildCarriesStandIns()) {
    rows.push_back({"StandInToAModemNotMarkedSimulated",
                    V{},
                    {"update", "--interface", "IP", "--address", "ADDRESS", "--json"},
                    2,
                    "usage",
                    "This build carries stand-in images",
                    {"the carried ZEPRA image", "--simulated-modem", "SimulatedModem=1"},
                    false,
                    false,
                    0,
                    false});
    rows.push_back({"StandInNvramAppletThroughTheBootLoader",
                    std::nullopt,
                    {"update", "--interface", "Boot", "--port", "NOPORT", "--zepra", "IMAGE",
                     "--nvram", "all", "--json"},
                    2,
                    "usage",
                    "This build carries stand-in images",
                    {"the carried NVRAM erase applet", "--simulated-modem"},
                    false,
                    false,
                    0,
                    false});
  }
  return rows;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every row runs at once, each in a world of its own: the rows that wait for a silent modem
// take their 30 s per attempt side by side.
TEST(ExitStatus, EachEndHasItsStatusCodeAndMessage) {
  const std::vector<Row> rows = Rows();
  struct Running {
    std::unique_ptr<E2eWorld> world;
    std::string address;
    std::unique_ptr<platform::Process> cli;
    std::unique_ptr<platform::UdpSocketHandle> taken;
  };
  std::vector<Running> running(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Running& r = running[i];
    r.world = std::make_unique<E2eWorld>();
    r.world->SetSimulatedModem(row.simulatedModem);
    if (row.modem) r.address = r.world->StartOtaModem(*row.modem);
    if (row.nothingListens) {
      // A port that was free a moment ago: nothing listens there once the socket is closed.
      auto socket = platform::OpenUdpSocket();
      ASSERT_TRUE(socket.ok()) << socket.message();
      ASSERT_TRUE(socket.value()->Bind(0, "127.0.0.1").ok());
      std::string ip;
      std::uint16_t port = 0;
      ASSERT_TRUE(socket.value()->LocalAddress(ip, port).ok());
      r.address = "127.0.0.1:" + std::to_string(port);
    }
    if (row.takeOutboundRange) {
      auto socket = platform::OpenUdpSocket();
      ASSERT_TRUE(socket.ok()) << socket.message();
      r.taken = std::move(socket.value());
      ASSERT_TRUE(r.taken->Bind(0).ok());
      std::string ip;
      std::uint16_t port = 0;
      ASSERT_TRUE(r.taken->LocalAddress(ip, port).ok());
      r.world->SetOutboundPorts(port, port);
    }
    const std::string badHex = r.world->dir().File("bad.hex");
    WriteFileText(badHex, ":0400000001020304F2\n:0400100005060708D3\n:00000001FF\n");
    const std::string image = WriteImage(*r.world, 4000, 7);
    std::vector<std::string> args;
    for (const std::string& a : row.args) {
      std::string arg = Replace(a, "ADDRESS", r.address);
      arg = Replace(arg, "BADHEX", badHex);
      arg = Replace(arg, "MISSINGBIN", r.world->dir().File("missing.bin"));
      arg = Replace(arg, "MISSINGINI", r.world->dir().File("missing.ini"));
      arg = Replace(arg, "IMAGE", image);
      arg = Replace(arg, "NOPORT", r.world->dir().File("no-such-port"));
      args.push_back(arg);
    }
    // A row that names its own program INI runs without the world's.
    const bool ownIni = !args.empty() && args[0] == "--ini";
    r.cli = ownIni ? r.world->StartCli(args, "cli.out", "cli.err", /*withIni=*/false)
                   : r.world->StartCli(args);
    ASSERT_TRUE(r.cli) << row.name;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Running& r = running[i];
    SCOPED_TRACE(row.name);
    auto status = r.cli->Wait(120000);
    ASSERT_TRUE(status.has_value()) << "did not end";
    const std::string out = ReadFileText(r.world->dir().File("cli.out"));
    const std::string err = ReadFileText(r.world->dir().File("cli.err"));
    EXPECT_EQ(*status, row.status) << err;
    auto result = LastObject(out);
    ASSERT_TRUE(result.has_value()) << out;
    EXPECT_EQ((*result)["ok"], false) << out;
    EXPECT_EQ((*result)["code"], row.code) << out;
    EXPECT_TRUE(result->contains("t")) << out;
    if (row.withinMs > 0 && result->contains("t")) {
      EXPECT_LT((*result)["t"].get<double>(), row.withinMs) << out;
    }
    std::string message = result->value("message", "");
    std::string first = Replace(row.firstLine, "ADDRESS", r.address);
    EXPECT_EQ(FirstLine(message).substr(0, first.size()), first) << message;
    for (const std::string& part : row.alsoSays) EXPECT_TRUE(Contains(message, part)) << message;
    // No row writes anything.
    EXPECT_FALSE(std::filesystem::exists(r.world->DumpDir() + "/application.bin"));
  }
}

}  // namespace
}  // namespace tovrel::test
