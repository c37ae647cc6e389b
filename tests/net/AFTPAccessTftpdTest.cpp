// The transfer client against an implementation that is not ours: Debian's tftpd-hpa, started
// on loopback on a free port, serving a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "TestSupport.h"
#include "TransferPeer.h"
#include "net/AFTPAccess.h"
#include "net/BufferedUDPSocket.h"
#include "platform/Environment.h"
#include "platform/Process.h"

namespace tovrel {
namespace {

// tftpd-hpa's server: TOVREL_TFTPD, else the copy that scripts/deps unpacks into .tools/ of
// the source tree (unpacked, not installed, so that no TFTP service starts on the machine),
// else an installed one.
std::string TftpdPath() {
  auto path = platform::GetEnvironmentVariable("TOVREL_TFTPD");
  if (path && !path->empty()) return *path;
  std::string unpacked = test::SourceDir() + "/.tools/tftpd-hpa/usr/sbin/in.tftpd";
  if (std::filesystem::exists(unpacked)) return unpacked;
  return "/usr/sbin/in.tftpd";
}

TransferBytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  TransferBytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

class TftpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tftpd = TftpdPath();
    if (!std::filesystem::exists(tftpd)) {
      GTEST_SKIP() << tftpd << " is missing: install Debian's tftpd-hpa (scripts/deps does) to "
                   << "check the transfer client against a TFTP server that is not ours";
    }
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    {
      test::TransferPeer probe;  // a free port, given up again for the server
      port_ = probe.port();
    }
    platform::ProcessOptions options;
    options.argv = {
        tftpd,      "--foreground", "--listen", "--address", "127.0.0.1:" + std::to_string(port_),
        "--secure", "--create",     "--user",   "root",      "--verbose",
        root_};
    options.stdoutPath = options.stderrPath = dir_.File("tftpd.log");
    auto started = platform::StartProcess(options);
    ASSERT_TRUE(started.ok()) << started.message();
    server_ = std::move(started.value());
    // Ready once it answers: a request for a file that does not exist gets an error packet.
    test::TransferPeer probe;
    bool ready = test::WaitUntil([&] {
      if (!server_->Running()) return true;
      probe.SendTo(test::Text(std::string("\0\1nothing-here\0octet\0", 21)), "127.0.0.1", port_);
      auto answer = probe.Receive(200);
      return answer && answer->Opcode() == 5;
    });
    if (!server_->Running()) {
      GTEST_SKIP() << tftpd << " did not start; it must be tftpd-hpa's, run as root for "
                   << "--secure: " << test::ReadFileText(dir_.File("tftpd.log"));
    }
    ASSERT_TRUE(ready) << test::ReadFileText(dir_.File("tftpd.log"));
  }

  std::unique_ptr<AFTPAccess> Client() {
    auto socket = std::make_unique<BufferedUDPSocket>();
    EXPECT_TRUE(socket->SetPeer("127.0.0.1", port_));
    auto client = std::make_unique<AFTPAccess>();
    client->SetSocket(std::move(socket));
    client->SetRetries(3, 3000);
    return client;
  }

  void Put(const std::string& name, const TransferBytes& bytes) {
    test::WriteFileText(root_ + "/" + name, std::string(bytes.begin(), bytes.end()));
  }
  TransferBytes Stored(const std::string& name) {
    std::string text = test::ReadFileText(root_ + "/" + name);
    return TransferBytes(text.begin(), text.end());
  }

  test::TempDir dir_;
  std::string root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::Process> server_;
};

TEST_F(TftpdTest, DownloadsArriveByteForByte) {
  const struct {
    const char* name;
    std::size_t size;
    std::uint16_t blockSize;
  } files[] = {
      {"several.bin", 5000, 512},
      {"exact.bin", 1024, 512},  // ends with an empty block
      {"empty.bin", 0, 512},
      {"large-blocks.bin", 3000, 1024},  // agreed by an option acknowledgement
  };
  unsigned seed = 1;
  for (const auto& f : files) {
    TransferBytes content = RandomBytes(f.size, seed++);
    Put(f.name, content);
    auto client = Client();
    client->SetBlockSize(f.blockSize);
    TransferBytes got;
    EXPECT_EQ(client->Download(f.name, got), DownloadOk()) << f.name;
    EXPECT_EQ(got, content) << f.name;
    EXPECT_EQ(client->BlockSize(), f.blockSize) << f.name;
  }
}

TEST_F(TftpdTest, AMissingFileIsNotFound) {
  TransferBytes got;
  EXPECT_EQ(Client()->Download("absent.bin", got), FileNotFoundError());
  EXPECT_TRUE(got.empty());
}

TEST_F(TftpdTest, UploadsAreStoredByteForByte) {
  const struct {
    const char* name;
    std::size_t size;
  } files[] = {{"up.bin", 3000}, {"up-exact.bin", 1536}};
  unsigned seed = 10;
  for (const auto& f : files) {
    TransferBytes content = RandomBytes(f.size, seed++);
    EXPECT_EQ(Client()->Upload(f.name, content), DownloadOk()) << f.name;
    EXPECT_EQ(Stored(f.name), content) << f.name;
  }
}

TEST_F(TftpdTest, DiscoverReadsTheServersAnswerOnce) {
  std::string xml = "<modem><inf id=\"11\">tftpd</inf></modem>";
  Put("discover", TransferBytes(xml.begin(), xml.end()));
  auto client = Client();
  client->SetRetries(3, 2500);  // past the server's first repeat, had the block gone unanswered
  std::string document;
  EXPECT_EQ(client->Discover(document), DownloadOk());
  EXPECT_EQ(document, "<discoveryList><discovery address=\"127.0.0.1\">" + xml +
                          "</discovery></discoveryList>");
}

}  // namespace
}  // namespace tovrel
