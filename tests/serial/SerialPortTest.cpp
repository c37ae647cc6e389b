#include <gtest/gtest.h>

#include <filesystem>

#include "PtyPeer.h"
#include "TestSupport.h"
#include "platform/SerialPort.h"
#include "serial/BootLoaderPort.h"
#include "serial/ComPorts.h"
#include "serial/ModuleLoaderPort.h"

namespace tovrel {
namespace {

using test::Bytes;
using test::PtyPeer;

// Rate codes 4 and 7 show up at the far end as 19200 and 115200. Reading 'r' first proves that the
// two 'q' bytes sent before SetRate were dropped.
TEST(BootLoaderPortTest, SetRateDiscardsEarlierInputAndChangesTheRate) {
  PtyPeer peer;
  BootLoaderPort port;
  ASSERT_TRUE(port.Open(peer.Path(), 4));
  EXPECT_EQ(peer.Pty().ClientBaudRate(), 19200u);
  peer.Send({'q', 'q'});
  ASSERT_TRUE(port.SetRate(7));
  EXPECT_EQ(peer.Pty().ClientBaudRate(), 115200u);
  peer.Send({'r'});
  std::uint8_t b = 0;
  ASSERT_TRUE(port.ReadByte(b));
  EXPECT_EQ(b, 'r');
  EXPECT_FALSE(port.ReadByte(b));  // a silent line: the read gives up
  // A time-out is not a failure: Failed() stays false here, unlike when the peer has gone.
  EXPECT_FALSE(port.Failed());
}

TEST(BootLoaderPortTest, OpenDiscardsWhatWasPendingAndWritesThrough) {
  PtyPeer peer;
  // Sent before the port opens the line, so none of it may reach the reader afterwards.
  peer.Send({'s', 't', 'a', 'l', 'e'});
  BootLoaderPort port;
  ASSERT_TRUE(port.Open(peer.Path(), 4));
  std::uint8_t b;
  EXPECT_FALSE(port.ReadByte(b));
  const std::uint8_t out[] = {1, 2, 3};
  ASSERT_TRUE(port.Write(out, 3));
  EXPECT_EQ(peer.Read(3), (Bytes{1, 2, 3}));
}

TEST(BootLoaderPortTest, OpenFailuresSayWhy) {
  test::TempDir dir;
  test::WriteFileText(dir.File("plain"), "not a tty");
  PtyPeer peer;
  BootLoaderPort first;
  // Holds the line throughout the loop, which is what makes the third case fail as already open.
  ASSERT_TRUE(first.Open(peer.Path(), 4));

  struct Case {
    std::string name;
    std::string says;
  };
  for (const Case& c :
       {Case{dir.File("missing"), "no such device"}, Case{dir.File("plain"), "not a serial port"},
        Case{peer.Path(), "already open"}}) {
    SCOPED_TRACE(c.name);
    BootLoaderPort port;
    Status st = port.Open(c.name, 4);
    ASSERT_FALSE(st);
    // The message has to carry both the path and the reason, so that a user can tell which port
    // failed and why.
    EXPECT_NE(st.message().find(c.name), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(c.says), std::string::npos) << st.message();
  }
  // Released on close.
  first.Close();
  BootLoaderPort again;
  EXPECT_TRUE(again.Open(peer.Path(), 4));
}

TEST(BootLoaderPortTest, ReadFailsAtOnceWhenThePeerIsGone) {
  auto peer = std::make_unique<PtyPeer>();
  BootLoaderPort port;
  ASSERT_TRUE(port.Open(peer->Path(), 4));
  // Destroying the peer closes the far end of the line. The next read must then report a failure
  // through Failed(), not just an ordinary time-out.
  peer.reset();
  std::uint8_t b;
  EXPECT_FALSE(port.ReadByte(b));
  EXPECT_TRUE(port.Failed());
}

TEST(ModuleLoaderPortTest, ShortNameFailsWithoutOpening) {
  ModuleLoaderPort port;
  EXPECT_FALSE(port.Open("CO"));
  EXPECT_FALSE(port.IsOpen());
}

TEST(ModuleLoaderPortTest, SetRateBySelection) {
  PtyPeer peer;
  ModuleLoaderPort port;
  ASSERT_TRUE(port.Open(peer.Path()));
  EXPECT_EQ(peer.Pty().ClientBaudRate(), 19200u);
  struct Case {
    unsigned selection;
    unsigned rate;
  };
  // Selection 9 lies outside 0 to 3 and falls back to 19200. It follows the 115200 case, so a port
  // that merely kept its old rate would fail here.
  for (const Case& c :
       {Case{0, 9600}, Case{1, 19200}, Case{2, 38400}, Case{3, 115200}, Case{9, 19200}}) {
    SCOPED_TRACE(c.selection);
    ASSERT_TRUE(port.SetRate(c.selection));
    EXPECT_EQ(peer.Pty().ClientBaudRate(), c.rate);
    EXPECT_EQ(port.Rate(), c.rate);
  }
  // A new open starts at 19200 again.
  ASSERT_TRUE(port.SetRate(3));
  port.Close();
  ASSERT_TRUE(port.Open(peer.Path()));
  EXPECT_EQ(peer.Pty().ClientBaudRate(), 19200u);
}

TEST(ModuleLoaderPortTest, OpenAndRateChangesLeaveWhatTheBootLoaderPortWroteOnTheLine) {
  // The serial updater acknowledges the boot loader's last reply, closes that port and opens
  // this one at once: the acknowledgement must still reach the modem, however late it reads.
  // (Bytes beyond what the far end's read buffer holds wait in the line; an output purge of
  // the new handle would drop them.)
  PtyPeer peer;
  BootLoaderPort boot;
  ASSERT_TRUE(boot.Open(peer.Path(), 4));
  Bytes written(6000, 'x');
  // A distinct last byte makes a lost tail visible, and the comparison with the whole vector below
  // also catches a gap or a changed order.
  written.back() = 'A';
  ASSERT_TRUE(boot.Write(written.data(), written.size()));
  boot.Close();
  ModuleLoaderPort port;
  ASSERT_TRUE(port.Open(peer.Path()));
  ASSERT_TRUE(port.SetRate(1));
  EXPECT_EQ(peer.Read(written.size(), 500), written);
}

TEST(ModuleLoaderPortTest, ReadsNeverBlockAndReadByteWithinWaitsForOne) {
  PtyPeer peer;
  ModuleLoaderPort port;
  ASSERT_TRUE(port.Open(peer.Path()));
  std::uint8_t buffer[8];
  // With nothing queued, Read returns 0 at once instead of waiting.
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
  std::uint8_t b;
  EXPECT_FALSE(port.ReadByteWithin(100, b));

  peer.Send({7, 8, 9});
  ASSERT_TRUE(port.ReadByteWithin(2000, b));
  EXPECT_EQ(b, 7);
  // Read does not wait, so it is polled until the byte arrives. Taking 7, 8 and 9 through
  // alternating calls shows that both ways of reading share one stream and that neither swallows a
  // byte meant for the other.
  ASSERT_TRUE(test::WaitUntil([&] { return port.Read(buffer, 1) == 1; }));
  EXPECT_EQ(buffer[0], 8);
  ASSERT_TRUE(port.ReadByteWithin(2000, b));
  EXPECT_EQ(b, 9);
  ASSERT_TRUE(port.WriteByte(0x42));
  EXPECT_EQ(peer.Read(1), Bytes{0x42});
}

// The relay hand-over: the boot loader's port writes its last acknowledgement and closes, and
// the module loader's port opens the line at once and purges it. On a serial line that byte
// has left; the far end of a pseudo-terminal, which has not read it yet, must still get it.
TEST(PseudoTerminalTest, AReopeningPortKeepsWhatThePreviousOpenerSent) {
  auto pty = platform::OpenPseudoTerminal("");
  ASSERT_TRUE(pty) << pty.message();
  // Whether a byte is lost in the hand-over can depend on timing, so one good round would prove
  // little.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    BootLoaderPort boot;
    ASSERT_TRUE(boot.Open((*pty)->ClientPath(), 4));
    ASSERT_TRUE(boot.WriteByte('A'));
    boot.Close();
    ModuleLoaderPort module;
    ASSERT_TRUE(module.Open((*pty)->ClientPath()));
    std::uint8_t b = 0;
    // The far end reads only now, after the second port has opened the line, so the 'A' has had to
    // survive that open.
    ASSERT_EQ((*pty)->Read(&b, 1, 5000), 1);
    EXPECT_EQ(b, 'A');
    module.Close();
  }
}

TEST(PseudoTerminalTest, SurvivesTheClientReopeningAndRemovesItsLink) {
  test::TempDir dir;
  std::string link = dir.File("modem");
  {
    auto pty = platform::OpenPseudoTerminal(link);
    ASSERT_TRUE(pty) << pty.message();
    EXPECT_EQ((*pty)->ClientPath(), link);
    // Each round opens a new client, and the previous one is destroyed at the end of its round.
    // Two different rates show that the far end sees the current client's setting.
    for (unsigned rate : {9600u, 38400u}) {
      auto client = platform::OpenSerialPort(link);
      ASSERT_TRUE(client) << client.message();
      platform::SerialLineSettings line;
      line.bitsPerSecond = rate;
      ASSERT_TRUE((*client)->Configure(line));
      EXPECT_EQ((*pty)->ClientBaudRate(), rate);
      const std::uint8_t hello[] = {'h', 'i'};
      ASSERT_EQ((*client)->Write(hello, 2, 1000), 2);
      std::uint8_t got[2];
      ASSERT_EQ((*pty)->Read(got, 2, 2000), 2);
      EXPECT_EQ(got[1], 'i');
    }
    // Closed client: reads time out instead of failing.
    std::uint8_t b;
    // 0 means that the time ran out; a negative result would mean failure.
    EXPECT_EQ((*pty)->Read(&b, 1, 50), 0);
  }
  // The block above has destroyed the pseudo-terminal. symlink_status looks at the link itself,
  // whereas a check that follows it would also call a dangling link absent.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// Like a serial line, a pseudo-terminal with nobody reading loses what is sent instead of
// stalling the sender; a client that opens it later still gets what comes after.
TEST(PseudoTerminalTest, WritesToAnUnreadLineDoNotStall) {
  test::TempDir dir;
  auto pty = platform::OpenPseudoTerminal(dir.File("modem"));
  ASSERT_TRUE(pty) << pty.message();
  const std::vector<std::uint8_t> chunk(4096, 'A');
  // 64 chunks of 4096 bytes make 256 KiB with no client open, and each write must still report
  // success.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE((*pty)->Write(chunk.data(), chunk.size()));
  auto client = platform::OpenSerialPort(dir.File("modem"));
  ASSERT_TRUE(client) << client.message();
  // Clears any 'A' bytes that the line did keep, so that the first byte read is the 'h' sent
  // afterwards.
  ASSERT_TRUE((*client)->DiscardInput());
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE((*pty)->Write(hello, 2));
  std::uint8_t got = 0;
  ASSERT_EQ((*client)->Read(&got, 1, 2000), 1);
  EXPECT_EQ(got, 'h');
}

// A pseudo-terminal has no latency setting: the request is refused and the port carries on.
TEST(PseudoTerminalTest, LowLatencyRequestIsRefusedAndThePortStillWorks) {
  test::TempDir dir;
  auto pty = platform::OpenPseudoTerminal(dir.File("modem"));
  ASSERT_TRUE(pty) << pty.message();
  auto client = platform::OpenSerialPort(dir.File("modem"));
  ASSERT_TRUE(client) << client.message();
  EXPECT_FALSE((*client)->RequestLowLatency());
  // After the refusal the line must still accept settings and carry data both ways, which the rest
  // checks.
  ASSERT_TRUE((*client)->Configure(platform::SerialLineSettings{}));
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ((*client)->Write(hello, 2, 1000), 2);
  std::uint8_t got[2];
  ASSERT_EQ((*pty)->Read(got, 2, 2000), 2);
  EXPECT_EQ(got[0], 'h');
  ASSERT_TRUE((*pty)->Write(hello, 1));
  ASSERT_EQ((*client)->Read(got, 1, 2000), 1);
  EXPECT_EQ(got[0], 'h');
}

TEST(PseudoTerminalTest, DoesNotReplaceAFileThatIsNoLink) {
  test::TempDir dir;
  test::WriteFileText(dir.File("keep"), "data");
  // The path for the link is taken by a regular file, so opening must fail and leave its content
  // alone.
  EXPECT_FALSE(platform::OpenPseudoTerminal(dir.File("keep")));
  EXPECT_EQ(test::ReadFileText(dir.File("keep")), "data");
}

// COMn maps to ttyS(n-1) in either case of letters, so COM10 gives /dev/ttyS9. Names without a
// valid number, such as COM0 or COM1x, come back unchanged.
TEST(PortNamesTest, DevicePathOfPortNames) {
  struct Case {
    const char* name;
    const char* device;
  };
  for (const Case& c : {Case{"COM1", "/dev/ttyS0"}, Case{"COM10", "/dev/ttyS9"},
                        Case{"com2", "/dev/ttyS1"}, Case{"COM0", "COM0"}, Case{"COM", "COM"},
                        Case{"COM1x", "COM1x"}, Case{"/dev/ttyUSB0", "/dev/ttyUSB0"}}) {
    EXPECT_EQ(platform::SerialDevicePath(c.name), c.device) << c.name;
  }
}

// Stricter than SerialDevicePath: lower case, a leading zero and numbers above 31 all give 0, the
// value for no COM port.
TEST(PortNamesTest, ComPortNumberKnowsCom1ToCom31Exactly) {
  struct Case {
    const char* name;
    int number;
  };
  for (const Case& c : {Case{"COM1", 1}, Case{"COM31", 31}, Case{"COM32", 0}, Case{"com1", 0},
                        Case{"COM01", 0}, Case{"/dev/ttyS0", 0}, Case{"", 0}}) {
    EXPECT_EQ(ComPortNumber(c.name), c.number) << c.name;
  }
}

TEST(PortListTest, ListsPortsFromTheDeviceListInOrder) {
  test::TempDir root;
  namespace fs = std::filesystem;
  // Builds one entry of a made-up sys tree; the device directory and the type file are optional,
  // as the cases below need them.
  auto tty = [&](const std::string& name, bool device, const char* type) {
    fs::path dir = fs::path(root.path()) / "sys/class/tty" / name;
    fs::create_directories(dir);
    if (device) fs::create_directories(dir / "device");
    if (type) test::WriteFileText((dir / "type").string(), std::string(type) + "\n");
  };
  tty("ttyS0", true, "4");
  tty("ttyS1", true, "0");       // a slot without a UART
  tty("ttyS2", false, nullptr);  // no port behind it
  // Without a type file the port still counts, and it is listed as COM11.
  tty("ttyS10", true, nullptr);
  tty("tty0", true, nullptr);
  fs::path dev = fs::path(root.path()) / "dev";
  fs::create_directories(dev / "serial/by-id");
  // Created out of order on purpose: ttyUSB2 must come before ttyUSB10, by number and not by text.
  // ttyUSBx has no number and is left out, and ttyS0 must not appear a second time beside COM1.
  for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyUSBx"}) {
    test::WriteFileText((dev / name).string(), "");
  }
  test::WriteFileText((dev / "serial/by-id/usb-Maker_Cable-if00").string(), "");

  auto ports = platform::ListSerialDevices({root.path() + "/sys", dev.string()});
  EXPECT_EQ(ports,
            (std::vector<std::string>{"COM1", "COM11", (dev / "ttyUSB2").string(),
                                      (dev / "ttyUSB10").string(), (dev / "ttyACM0").string(),
                                      (dev / "serial/by-id/usb-Maker_Cable-if00").string()}));
}

TEST(PortListTest, AddsTheConfiguredPortWhenItExists) {
  PtyPeer peer;
  auto ports = ListComPorts(peer.Path());
  // Stops the test here on an empty list, on which back() would be undefined.
  ASSERT_FALSE(ports.empty());
  EXPECT_EQ(ports.back(), peer.Path());
  // The configured port is appended once, not repeated.
  EXPECT_EQ(std::count(ports.begin(), ports.end(), peer.Path()), 1);
  auto without = ListComPorts("/nonexistent/port");
  EXPECT_EQ(std::count(without.begin(), without.end(), "/nonexistent/port"), 0);
}

TEST(PortWarningTest, AdviceNamesTheDeviceInTheUdevRule) {
  std::string usb = platform::ModemManagerAdvice("ttyUSB0", "0403", "6001");
  EXPECT_NE(usb.find("ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
                     "ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
            std::string::npos)
      << usb;
  // Without USB ids the rule has to match on the kernel's device name instead.
  std::string builtIn = platform::ModemManagerAdvice("ttyS0", "", "");
  EXPECT_NE(builtIn.find("KERNEL==\"ttyS0\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos)
      << builtIn;
  EXPECT_NE(builtIn.find("udevadm"), std::string::npos);
}

TEST(PortWarningTest, NoWarningForAPseudoTerminal) {
  PtyPeer peer;
  EXPECT_EQ(ComPortWarning(peer.Path()), "");
}

}  // namespace
}  // namespace tovrel
