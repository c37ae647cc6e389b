// Bad input of every kind that reaches tovrel-cli from outside: the user sees what is wrong and
// where, the run ends with the matching status, and nothing is lost: the settings files keep
// every line they had, and no modem is written. (The unresolvable address, the missing image
// file and the HEX file with a bad checksum are rows of the exit-status table in e2e.)
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "E2eSupport.h"
#include "platform/SerialPort.h"
#include "platform/UdpSocket.h"

namespace tovrel::test {
namespace {

// A stand-in for the modem on loopback that answers every datagram with `reply`.
class JunkModem {
 public:
  explicit JunkModem(std::vector<std::uint8_t> reply) : reply_(std::move(reply)) {
    auto opened = platform::OpenUdpSocket();
    if (!opened.ok() || !opened.value()->Bind(0, "127.0.0.1").ok()) {
      ADD_FAILURE() << "cannot open the junk modem's socket";
      return;
    }
    socket_ = std::move(opened.value());
    std::string ip;
    if (!socket_->LocalAddress(ip, port_).ok()) ADD_FAILURE() << "no local address";
    thread_ = std::thread([this] { Run(); });
  }
  ~JunkModem() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Run() {
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_.load()) {
      std::string ip;
      std::uint16_t port = 0;
      int n = socket_->ReceiveFromWithin(buffer.data(), buffer.size(), ip, port, 100);
      if (n > 0) socket_->SendTo(reply_.data(), reply_.size(), ip, port);
    }
  }
  std::vector<std::uint8_t> reply_;
  std::unique_ptr<platform::UdpSocketHandle> socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::uint8_t> IdentifyReply(std::size_t length) {
  std::vector<std::uint8_t> reply(length, 0);
  reply[0] = 1;
  if (length > 5) reply[5] = 4;  // largest message 1024
  return reply;
}

// What a row sets up, in the world where it runs.
struct RowWorld {
  E2eWorld& world;
  std::map<std::string, std::string> words;  // replaced in the arguments ("IMAGE" -> path)
  std::vector<std::unique_ptr<JunkModem>> junk;
  std::vector<std::unique_ptr<platform::SerialPort>> held;
  std::string workingDir;  // the CLI's current folder; empty: the test's
};

struct Row {
  const char* name;
  std::function<void(RowWorld&)> prepare;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> says;  // each on standard error
  bool commonUnchanged = false;   // the common settings are byte for byte as they were
};

// A modem that refuses the password: the run gets to the Programming page, so it writes the
// settings back, and what the files held before must still be in them.
void RefusingModem(RowWorld& s) {
  s.words["MODEM"] = s.world.StartOtaModem({"--password", "letmein"});
}

std::string Garbage(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::uint32_t x = seed;
  for (char& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

// A FIFO at `path`: opening it for reading waits for a writer, and for writing for a reader.
void MakeFifo(const std::string& path) {
  auto made = platform::StartProcess({{"mkfifo", path}, "", "", {}, ""});
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_EQ((*made)->Wait(10000), 0);
}

std::vector<Row> Rows() {
  using V = std::vector<std::string>;
  const V update = {"update", "--interface", "IP", "--address", "MODEM", "--password", "guess"};
  auto with = [](V args, const V& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto image = [](const char* name, std::string bytes) {
    return [name, bytes](RowWorld& s) {
      RefusingModem(s);
      s.words["IMAGE"] = s.world.dir().File(name);
      WriteFileText(s.words["IMAGE"], bytes);
    };
  };
  auto commonSettings = [](std::string text) {
    return [text](RowWorld& s) {
      RefusingModem(s);
      WriteFileText(s.world.CommonIniPath(), ReadFileText(s.world.CommonIniPath()) + text);
    };
  };
  auto programIni = [](std::string text) {
    return [text](RowWorld& s) {
      RefusingModem(s);
      s.world.AddIni(text);
    };
  };
  auto junk = [](std::vector<std::uint8_t> reply) {
    return [reply](RowWorld& s) {
      s.junk.push_back(std::make_unique<JunkModem>(reply));
      s.words["JUNK"] = s.junk.back()->Address();
    };
  };
  auto carriers = [](std::string text) {
    return [text](RowWorld& s) {
      WriteFileText(s.world.dir().File("carriers.ini"), text);
      s.workingDir = s.world.dir().path();
    };
  };
  const V identifyJunk = {"identify", "--interface", "IP", "--address", "JUNK"};
  return {
      // Image files: refused before the modem is contacted, naming the file and what is wrong.
      {"ImageIsAFolder",
       [](RowWorld& s) {
         RefusingModem(s);
         s.words["IMAGE"] = s.world.dir().File("folder.bin");
         std::filesystem::create_directories(s.words["IMAGE"]);
       },
       with(update, {"--zepra", "IMAGE"}),
       5,
       {"--zepra: cannot open ", "folder.bin: it is a folder"}},
      {"EmptyImage",
       image("empty.bin", ""),
       with(update, {"--zepra", "IMAGE"}),
       5,
       {"--zepra: ", "empty.bin"}},
      {"ImageShorterThanItsHeader",
       image("cut.bin", "ZEPRA"),
       with(update, {"--zepra", "IMAGE"}),
       5,
       {"--zepra: ", "cut.bin"}},
      {"HexCutInTheMiddleOfARecord",
       image("cut.hex", ":0400000001020304F2\n:04001000050607"),
       with(update, {"--zepra", "IMAGE"}),
       5,
       {"cut.hex: line 2: too short"}},
      {"HexRecordOutsideTheImage",
       image("far.hex", ":02000004FFFFFC\n:0400000001020304F2\n:00000001FF\n"),
       with(update, {"--zepra", "IMAGE"}),
       5,
       {"far.hex: line 1: extended linear address FFFF lies beyond the first megabyte"}},
      {"HexWithoutEndRecord",
       image("noend.hex", ":0400000001020304F2\n"),
       with(update, {"--zepra", "IMAGE"}),
       5,
       {"noend.hex: no end-of-file record"}},
      {"BootImageEmpty",
       image("boot.bin", ""),
       with(update, {"--boot-image", "IMAGE"}),
       5,
       {"--boot-image: ", "boot.bin"}},
      // A FIFO is no image file: refused at once, never opened (which would wait for a writer).
      {"ZepraImageIsAFifo",
       [](RowWorld& s) {
         RefusingModem(s);
         s.words["IMAGE"] = s.world.dir().File("fifo.bin");
         MakeFifo(s.words["IMAGE"]);
       },
       with(update, {"--zepra", "IMAGE"}),
       5,
       {"--zepra: cannot open ", "fifo.bin: it is not a regular file"}},
      {"BootImageIsAFifo",
       [](RowWorld& s) {
         RefusingModem(s);
         s.words["IMAGE"] = s.world.dir().File("boot.bin");
         MakeFifo(s.words["IMAGE"]);
       },
       with(update, {"--boot-image", "IMAGE"}),
       5,
       {"--boot-image: cannot open ", "boot.bin: it is not a regular file"}},
      // A log that is a FIFO is not opened (which would wait for a reader): the update runs
      // unlogged and says so.
      {"UpdateLogIsAFifo",
       [](RowWorld& s) {
         RefusingModem(s);
         std::filesystem::remove(s.world.LogPath());
         MakeFifo(s.world.LogPath());
       },
       update,
       4,
       {"cannot open the update log ",
        "update.log (it is a FIFO, not a regular file or a terminal); this update is not logged",
        "Password is invalid."}},
      // Settings files: read as far as they make sense, the run goes on, and the write-back
      // keeps every line that was there, garbage included.
      {"CommonSettingsFullOfGarbage",
       commonSettings(Garbage(4000, 1) + "\n"),
       update,
       4,
       {"Password is invalid."}},
      {"ProgramIniFullOfGarbage",
       programIni(Garbage(4000, 2) + "\n"),
       update,
       4,
       {"Password is invalid."}},
      {"SettingsWithVeryLongLines",
       commonSettings("[SMS]\nTimeout=" + std::string(300000, '7') +
                      "\n[OtherTool]\nNote=" + std::string(300000, 's') + "\n"),
       update,
       4,
       {"Password is invalid."}},
      // Too large to be settings: refused, named, and never written.
      {"CommonSettingsOverTheSizeBound",
       commonSettings("[OtherTool]\nNote=" + std::string(1100000, 'n') + "\n"),
       update,
       4,
       {"Password is invalid.", "Common.ini: it is larger than 1048576 bytes",
        "The defaults are used instead of the settings in ", "The settings were not saved to "},
       true},
      {"SettingsInAWindowsCodePage",
       commonSettings("[SMTP]\nServer=sm\xfctp.example\nFrom=Jos\xe9@example\n"),
       update,
       4,
       {"Password is invalid."}},
      // The carriers file in the current folder: what is skipped is said, and a file in a
      // Windows code page is listed, in JSON too.
      {"CarriersFileWithBrokenSections",
       carriers("[NetworkCarriers]\nA=1\nB=1\nC=1\nD=1\n[A]\nName=Alpha\n[B]\nName=Beta\n"
                "SMSGateway=beta.example\n[D\nName=Delta\nSMSGateway=d.example\n"),
       {"carriers"},
       0,
       {"carriers.ini: carrier A: no SMSGateway in section [A], skipped",
        "carriers.ini: carrier C: no section [C], skipped",
        "carriers.ini: carrier D: no section [D], skipped", "From ./carriers.ini:"}},
      {"CarriersFileWithoutItsSection",
       carriers("Name=Alpha\nSMSGateway=alpha.example\n"),
       {"carriers"},
       0,
       {"carriers.ini: no [NetworkCarriers] section"}},
      {"CarriersFileWithAnEmptySection",
       carriers("[NetworkCarriers]\n\n[A]\nName=Alpha\nSMSGateway=alpha.example\n"),
       {"carriers"},
       0,
       {"carriers.ini: the [NetworkCarriers] section is empty: it names no carrier section",
        "The built-in carriers"}},
      {"CarriersFileInAWindowsCodePage",
       carriers("[NetworkCarriers]\nT=1\n[T]\nName=Telef\xf3nica\nSMSGateway=t.example\n"),
       {"carriers", "--json"},
       0,
       {}},
      // Serial ports.
      {"PortThatDoesNotExist",
       [](RowWorld& s) { s.words["PORT"] = s.world.dir().File("ttyNONE"); },
       {"update", "--interface", "Boot", "--port", "PORT"},
       3,
       {"ttyNONE"}},
      {"PortThatIsNotASerialDevice",
       [](RowWorld& s) { s.words["PORT"] = s.world.IniPath(); },
       {"update", "--interface", "Boot", "--port", "PORT"},
       3,
       {"tovrel.ini: not a serial port"}},
      {"PortThatIsBusy",
       [](RowWorld& s) {
         s.words["PORT"] = s.world.StartSerialModem({});
         auto port = platform::OpenSerialPort(s.words["PORT"]);
         if (!port.ok()) {
           ADD_FAILURE() << port.message();
           return;
         }
         s.held.push_back(std::move(port.value()));
       },
       {"update", "--interface", "Boot", "--port", "PORT"},
       3,
       {"the port is in use by another program"}},
      {"PppPortThatIsNotASerialDevice",
       [](RowWorld& s) { s.words["PORT"] = s.world.IniPath(); },
       {"update", "--interface", "PPP", "--port", "PORT"},
       3,
       {"tovrel.ini: not a serial port"}},
      // A modem whose replies this program cannot use: it says what came back.
      {"ReplyTooShort", junk({1, 0, 0}), identifyJunk, 3, {"JUNK", "3 bytes"}},
      {"IdentifyReplyWithoutIdentity",
       junk(IdentifyReply(20)),
       identifyJunk,
       3,
       {"JUNK", "20 bytes"}},
      {"ReplyTooLong", junk(IdentifyReply(2000)), identifyJunk, 3, {"JUNK", "2000 bytes"}},
      {"ReplyOfUnknownType", junk({99, 0, 0, 0}), identifyJunk, 3, {"JUNK", "type 99"}},
  };
}

std::string Replace(std::string text, const std::map<std::string, std::string>& words) {
  for (const auto& [from, to] : words) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every line of `before` is still in the file at `path`.
void ExpectKept(const std::string& path, const std::string& before) {
  const std::vector<std::string> now = Lines(ReadFileText(path));
  for (const std::string& line : Lines(before)) {
    if (std::find(now.begin(), now.end(), line) == now.end()) {
      ADD_FAILURE() << path << " lost the line \"" << line.substr(0, 80) << "\"";
      return;
    }
  }
}

// The rows run side by side, each in a world of its own (the modems that answer junk make
// their rows wait out one identify request).
TEST(BadInput, EachIsNamedInTheMessageAndLosesNothing) {
  const std::vector<Row> rows = Rows();
  struct Running {
    std::unique_ptr<E2eWorld> world;
    std::unique_ptr<RowWorld> setup;
    std::string iniBefore, commonBefore;
    std::unique_ptr<platform::Process> cli;
  };
  std::vector<Running> running(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    Running& r = running[i];
    r.world = std::make_unique<E2eWorld>();
    r.setup = std::make_unique<RowWorld>(RowWorld{*r.world, {}, {}, {}, {}});
    rows[i].prepare(*r.setup);
    ASSERT_FALSE(HasFatalFailure());
    r.iniBefore = ReadFileText(r.world->IniPath());
    r.commonBefore = ReadFileText(r.world->CommonIniPath());
    std::vector<std::string> args;
    for (const std::string& a : rows[i].args) args.push_back(Replace(a, r.setup->words));
    if (r.setup->workingDir.empty()) {
      r.cli = r.world->StartCli(args);
    } else {
      platform::ProcessOptions options;
      options.argv = {CliPath(), "--ini", r.world->IniPath()};
      options.argv.insert(options.argv.end(), args.begin(), args.end());
      options.stdoutPath = r.world->dir().File("cli.out");
      options.stderrPath = r.world->dir().File("cli.err");
      options.env = r.world->Env();
      options.workingDir = r.setup->workingDir;
      auto started = platform::StartProcess(options);
      ASSERT_TRUE(started.ok()) << started.message();
      r.cli = std::move(started.value());
    }
    ASSERT_TRUE(r.cli);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Running& r = running[i];
    SCOPED_TRACE(row.name);
    auto status = r.cli->Wait(120000);
    ASSERT_TRUE(status.has_value()) << "did not end";
    const std::string err = ReadFileText(r.world->dir().File("cli.err"));
    EXPECT_EQ(*status, row.status) << err;
    for (const std::string& part : row.says) {
      EXPECT_TRUE(Contains(err, Replace(part, r.setup->words))) << "missing: " << part << "\n"
                                                                << err.substr(0, 2000);
    }
    // The modem that answers junk makes the updater ask again within its one attempt's wait:
    // those are no attempts of their own.
    EXPECT_FALSE(Contains(err, "attempt 2 of 1")) << err.substr(0, 2000);
    ExpectKept(r.world->IniPath(), r.iniBefore);
    ExpectKept(r.world->CommonIniPath(), r.commonBefore);
    if (row.commonUnchanged) {
      EXPECT_TRUE(ReadFileText(r.world->CommonIniPath()) == r.commonBefore) << "it was written";
    }
    EXPECT_FALSE(std::filesystem::exists(r.world->DumpDir() + "/application.bin"));
  }
}

}  // namespace
}  // namespace tovrel::test
