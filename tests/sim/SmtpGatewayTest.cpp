// The simulated SMS gateway: the trigger it reads, and its refusals of what breaks SMTP.
#include <gtest/gtest.h>

#include <mutex>

#include "TestSupport.h"
#include "platform/TcpSocket.h"
#include "sim/SmtpGateway.h"

namespace tovrel::sim {
namespace {

TEST(SmsTriggerText, OnlyTheExactFormIsATrigger) {
  auto ok = ParseSmsTrigger("TarvexSMS::IP::Updater/198.51.100.7/17390");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tag, "Updater");
  EXPECT_EQ(ok->ip, "198.51.100.7");
  EXPECT_EQ(ok->port, 17390);
  // Each text breaks one rule: a line end after the port, an empty tag, a host name, three address
  // parts, port 0, a port above 65535, a leading zero, a prefix in lower case, no port.
  for (const char* bad :
       {"TarvexSMS::IP::Updater/198.51.100.7/17390\r\n", "TarvexSMS::IP::/198.51.100.7/17390",
        "TarvexSMS::IP::Updater/host/1", "TarvexSMS::IP::Updater/1.2.3/17390",
        "TarvexSMS::IP::Updater/1.2.3.4/0", "TarvexSMS::IP::Updater/1.2.3.4/65536",
        "TarvexSMS::IP::Updater/01.2.3.4/5", "tarvexsms::IP::Updater/1.2.3.4/5",
        "TarvexSMS::IP::Updater/1.2.3.4"}) {
    EXPECT_FALSE(ParseSmsTrigger(bad)) << bad;
  }
}

class Gateway : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free one, so tests do not collide; Converse reads the real port
  // from Address(). User and password are set in every run, but login is demanded only if
  // mechanisms are listed: with none, the trigger mail passes without AUTH, and with LOGIN, MAIL
  // is refused with 530.
  void Start(std::vector<std::string> mechanisms = {}) {
    SmtpGatewayOptions options;
    options.listen = "127.0.0.1:0";
    options.mechanisms = std::move(mechanisms);
    options.user = "alice";
    options.password = "secret";
    auto started = SmtpGateway::Start(
        options,
        [this](const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>&) {
          // The gateway serves the connection while the test thread waits in Converse, so this
          // runs on another thread and shares acks_ with Acks() under the lock. It records the
          // address and reports success without sending anything.
          std::lock_guard<std::mutex> lock(mutex_);
          acks_.push_back(ip + ":" + std::to_string(port));
          return true;
        },
        nullptr);
    ASSERT_TRUE(started.ok()) << started.message();
    gateway_ = std::move(started.value());
  }
  // Sends `text` on a fresh connection and returns everything the gateway answered until it
  // closed or went quiet.
  std::string Converse(const std::string& text) {
    auto opened = platform::OpenTcpSocket();
    EXPECT_TRUE(opened.ok());
    auto& socket = *opened.value();
    const std::string& address = gateway_->Address();
    EXPECT_TRUE(
        socket
            .Connect("127.0.0.1",
                     static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1))),
                     5000)
            .ok());
    // The whole script goes out at once, without waiting for the greeting or for replies, so the
    // gateway must take its lines one by one from a filled buffer.
    socket.Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string answer;
    std::uint8_t chunk[1024];
    // Half a second of silence ends the conversation, which a script without QUIT relies on. A
    // gateway that pauses longer between replies would have its answer cut short.
    while (socket.WaitReadable(500) > 0) {
      int n = socket.Receive(chunk, sizeof chunk);
      if (n <= 0) break;
      answer.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
    return answer;
  }
  // Returns a copy made under the lock, so the caller can compare it while the gateway still runs.
  std::vector<std::string> Acks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acks_;
  }
  std::unique_ptr<SmtpGateway> gateway_;
  std::mutex mutex_;
  std::vector<std::string> acks_;
};

TEST_F(Gateway, ATriggerMailIsAcknowledgedToTheAddressItNames) {
  Start();
  std::string answer = Converse(
      "EHLO pc\r\nMAIL FROM:<me@x.test>\r\nRCPT TO:<5551234@vtext.com>\r\nDATA\r\n"
      "Subject: SMS Access\r\n\r\nTarvexSMS::IP::Updater/127.0.0.1/40000\r\n.\r\nQUIT\r\n");
  EXPECT_NE(answer.find("250 2.0.0 Queued"), std::string::npos) << answer;
  EXPECT_EQ(Acks(), std::vector<std::string>{"127.0.0.1:40000"});
  EXPECT_EQ(gateway_->Violations(), 0u);
}

TEST_F(Gateway, RefusesWhatBreaksTheProtocol) {
  struct Case {
    const char* name;
    std::vector<std::string> mechanisms;
    std::string text;
    const char* answer;
    bool violation;
  };
  // Being refused and counting as a violation are separate things. Commands out of order, a
  // missing login, a wrong password and a recipient without a domain draw a 5xx reply and leave
  // the counter at 0; a bare line feed and text that is not Base64 raise it.
  const Case cases[] = {
      {"BareLineFeed", {}, "EHLO pc\n", "500 5.5.2 Lines must end with CRLF", true},
      {"MailBeforeHello", {}, "MAIL FROM:<me@x.test>\r\n", "503 5.5.1", false},
      {"RcptBeforeMail", {}, "EHLO pc\r\nRCPT TO:<a@b.test>\r\n", "503 5.5.1", false},
      {"MailWithoutLogin", {"LOGIN"}, "EHLO pc\r\nMAIL FROM:<me@x.test>\r\n", "530 5.7.0", false},
      {"WrongPassword",
       {"PLAIN"},
       "EHLO pc\r\nAUTH PLAIN AGFsaWNlAHdyb25n\r\n",
       "535 5.7.8",
       false},
      {"NotBase64", {"LOGIN"}, "EHLO pc\r\nAUTH LOGIN\r\n!!!\r\n", "501 5.5.2", true},
      {"RecipientWithoutDomain",
       {},
       "EHLO pc\r\nMAIL FROM:<me@x.test>\r\nRCPT TO:<5551234>\r\n",
       "550 5.1.3",
       false},
  };
  for (const Case& c : cases) {
    // A new gateway per case starts with its violation count at zero, so one case cannot colour
    // the next. acks_ is not cleared between cases, which works because none of them may add to
    // it.
    Start(c.mechanisms);
    std::string answer = Converse(c.text);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.name << ":\n" << answer;
    EXPECT_EQ(gateway_->Violations() > 0, c.violation) << c.name;
    EXPECT_TRUE(Acks().empty()) << c.name;
    gateway_.reset();
  }
}

TEST_F(Gateway, AMailThatIsNoTriggerIsAcceptedButNotAnswered) {
  Start();
  std::string answer = Converse(
      "HELO pc\r\nMAIL FROM:<me@x.test>\r\nRCPT TO:<5551234@vtext.com>\r\nDATA\r\n"
      "Subject: hello\r\n\r\nsee you at 5\r\n.\r\nQUIT\r\n");
  EXPECT_NE(answer.find("250 2.0.0 Queued"), std::string::npos) << answer;
  EXPECT_TRUE(Acks().empty());
  // The sender gets the same 250 as for a trigger, so the missing acknowledgement and this count
  // are what tell the two mails apart.
  EXPECT_EQ(gateway_->Violations(), 1u);
}

}  // namespace
}  // namespace tovrel::sim
