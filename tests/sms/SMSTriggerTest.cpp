// The SMS trigger and the SMS updater, with a recording mail transport and a modem made of a
// datagram socket on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "net/BufferedUDPSocket.h"
#include "platform/HostName.h"
#include "platform/UdpSocket.h"
#include "settings/CommonINISettings.h"
#include "sms/AirSMSUpdater.h"
#include "sms/NetworkCarrier.h"
#include "sms/TCPSocket.h"
#include "updater/UpdateLog.h"

namespace tovrel::test {
namespace {

// What the transports were given, shared by every FakeMail of a test.
struct MailRecord {
  // Atomic because tests poll it while a worker thread triggers. The other fields are plain, so
  // the test thread may read them only once the worker is done with them.
  std::atomic<int> created{0};
  std::int32_t transport = -1;
  std::string recipient, sender, user, password, subject, server, body;
  int timeoutMs = 0;
  // What Deliver returns; false also sets an error text for the trigger to pass on.
  bool result = true;
  // Runs inside Deliver, as the message reaches the modem.
  std::function<void(const std::string& body)> onDeliver;
};

// The object under test gets a new mail from the factory for a trigger and owns it, so a test
// cannot look into it. Whatever it is told therefore goes into a MailRecord, which has to outlive
// it.
class FakeMail final : public SendMail {
 public:
  FakeMail(MailRecord& record, std::int32_t transport) : r_(record) {
    r_.transport = transport;
    // Counted after the transport is stored, so a thread that sees the new count also sees the
    // transport.
    ++r_.created;
  }
  bool SetRecipient(const std::string& a) override { return Keep(r_.recipient, a); }
  bool SetSender(const std::string& a) override { return Keep(r_.sender, a); }
  bool SetCredentials(const std::string& u, const std::string& p) override {
    r_.user = u;
    r_.password = p;
    return true;
  }
  bool SetSubject(const std::string& s) override { return Keep(r_.subject, s); }
  bool Deliver(const std::string& server, const std::string& body, int timeoutMs) override {
    r_.server = server;
    r_.body = body;
    r_.timeoutMs = timeoutMs;
    // The modem's answer is sent before Deliver returns, so it can already lie in the socket when
    // the trigger starts to wait. This also happens when the delivery is then reported as failed.
    if (r_.onDeliver) r_.onDeliver(body);
    if (!r_.result) SetError("SMTP server mail.test:25: refused");
    return r_.result;
  }

 private:
  static bool Keep(std::string& slot, const std::string& value) {
    slot = value;
    return true;
  }
  MailRecord& r_;
};

// The port at the end of a trigger's body.
std::uint16_t PortOf(const std::string& body) {
  return static_cast<std::uint16_t>(std::stoul(body.substr(body.rfind('/') + 1)));
}

// Plays both ends on loopback: modem_ stands for the modem and socket_ is the one handed to the
// trigger. Both bind port 0, so tests running side by side do not collide.
class SmsTrigger : public ::testing::Test {
 protected:
  SmsTrigger() : common_(dir_.File("Common.ini"), "") {
    // common_ is built before this file exists, and one test rewrites the file under the same
    // object, so the tests count on Timeout being read when a trigger asks for it.
    WriteFileText(dir_.File("Common.ini"), "[SMS]\nTimeout=5\n");
    auto opened = platform::OpenUdpSocket();
    EXPECT_TRUE(opened.ok());
    modem_ = std::move(opened.value());
    EXPECT_TRUE(modem_->Bind(0, "127.0.0.1").ok());
    std::string ip;
    EXPECT_TRUE(modem_->LocalAddress(ip, modemPort_).ok());
    EXPECT_TRUE(socket_->Bind(0));
  }

  // The factory captures the fixture, so `access` must not be used after the fixture is gone. A
  // test that wants other settings changes them after this call.
  void Configure(SMSAccess& access) {
    access.SetMailFactory(
        [this](std::int32_t transport) { return std::make_unique<FakeMail>(mail_, transport); });
    access.SetSMTPServer("mail.test:587");
    access.SetSender("me@example.com");
    access.SetCredentials("alice", "secret");
    access.SetHostAddress("127.0.0.1");
  }
  // The modem answers every trigger with these datagrams, in order.
  void Answer(std::vector<std::vector<std::uint8_t>> datagrams) {
    // The datagrams are captured by copy, since the callback runs after Answer has returned. They
    // go to the port named in the body, which is how the modem learns where to reply.
    mail_.onDeliver = [this, datagrams](const std::string& body) {
      for (const auto& d : datagrams) modem_->SendTo(d.data(), d.size(), "127.0.0.1", PortOf(body));
    };
  }
  std::uint16_t LocalPort() {
    std::string ip;
    std::uint16_t port = 0;
    socket_->GetLocalAddress(ip, port);
    return port;
  }

  // Declared before common_, whose initialiser already needs the folder.
  TempDir dir_;
  CommonINISettings common_;
  MailRecord mail_;
  std::unique_ptr<platform::UdpSocketHandle> modem_;
  std::uint16_t modemPort_ = 0;
  std::unique_ptr<BufferedUDPSocket> socket_ = std::make_unique<BufferedUDPSocket>();
};

TEST_F(SmsTrigger, MailsTheBodyAndTalksToWhoeverAcknowledged) {
  SMSAccess access(&common_);
  Configure(access);
  Answer({{0x01, 0x01, 0x00, 0x00}});
  std::uint32_t ms = 0;
  ASSERT_TRUE(access.Trigger("Updater", "5551234@vtext.com", *socket_, ms)) << access.LastError();
  EXPECT_EQ(ms, 5000u) << "0 means the common settings' Timeout, written back";
  EXPECT_EQ(mail_.transport, 0);
  EXPECT_EQ(mail_.recipient, "5551234@vtext.com");
  EXPECT_EQ(mail_.sender, "me@example.com");
  EXPECT_EQ(mail_.user, "alice");
  EXPECT_EQ(mail_.password, "secret");
  EXPECT_EQ(mail_.subject, "SMS Access");
  EXPECT_EQ(mail_.server, "mail.test:587");
  EXPECT_EQ(mail_.timeoutMs, 20000);
  EXPECT_EQ(mail_.body, "TarvexSMS::IP::Updater/127.0.0.1/" + std::to_string(LocalPort()));
  EXPECT_EQ(socket_->PeerHost(), "127.0.0.1");
  EXPECT_EQ(socket_->PeerPort(), modemPort_);
  EXPECT_EQ(access.AckSource(), "127.0.0.1:" + std::to_string(modemPort_));

  // The same object and socket trigger twice: the transport number set here reaches the factory
  // with the next mail.
  access.SetTransport(1);
  std::uint32_t again = 1000;
  EXPECT_TRUE(access.Trigger("Updater", "5551234@vtext.com", *socket_, again));
  EXPECT_EQ(mail_.transport, 1);
}

// A host name is resolved before it goes into the message, so the modem is given an address and
// not a name it would have to look up.
TEST_F(SmsTrigger, TheHostAddressIsKeptInDottedForm) {
  SMSAccess access(&common_);
  Configure(access);
  Answer({{0x01, 0x01, 0x00, 0x00}});
  access.SetHostAddress("localhost");
  std::uint32_t ms = 2000;
  ASSERT_TRUE(access.Trigger("Updater", "x@y.test", *socket_, ms)) << access.LastError();
  EXPECT_EQ(access.HostAddress(), "127.0.0.1");
  EXPECT_EQ(mail_.body.rfind("TarvexSMS::IP::Updater/127.0.0.1/", 0), 0u) << mail_.body;
}

// Whether the computer's own name resolves depends on the machine, so the test works that out
// first and checks the outcome that fits. With no address the trigger must fail before a mail is
// even created.
TEST_F(SmsTrigger, WithoutAHostAddressTheComputersNameIsUsed) {
  SMSAccess access(&common_);
  Configure(access);
  Answer({{0x01, 0x01, 0x00, 0x00}});
  access.SetHostAddress("");
  auto name = platform::HostName();
  ASSERT_TRUE(name.ok());
  std::string dotted = UDPSocket::NormaliseHost(*name);
  std::uint32_t ms = 2000;
  bool sent = access.Trigger("Updater", "x@y.test", *socket_, ms);
  if (dotted.empty()) {
    EXPECT_FALSE(sent);
    EXPECT_EQ(mail_.created, 0) << "nothing is sent without an address to name";
  } else {
    EXPECT_TRUE(sent) << access.LastError();
    EXPECT_EQ(mail_.body, "TarvexSMS::IP::Updater/" + dotted + "/" + std::to_string(LocalPort()));
  }
}

// In the first two rows a valid acknowledgement follows a bad datagram: one with another second
// byte, one a byte short. The trigger must fail on the first datagram and not read on to the good
// one.
TEST_F(SmsTrigger, TheFirstDatagramDecides) {
  const std::vector<std::vector<std::uint8_t>> refused[] = {
      {{0x01, 0x02, 0x00, 0x00}, {0x01, 0x01, 0x00, 0x00}},
      {{0x01, 0x01, 0x00}, {0x01, 0x01, 0x00, 0x00}},
      {{0x02, 0x01, 0x00, 0x00}},
  };
  for (const auto& datagrams : refused) {
    SMSAccess access(&common_);
    Configure(access);
    Answer(datagrams);
    // A new socket for each round, so that an unread second datagram cannot be taken for the next
    // round's answer.
    auto socket = std::make_unique<BufferedUDPSocket>();
    ASSERT_TRUE(socket->Bind(0));
    // Long enough that a bad datagram which was merely skipped would show up as a long wait and
    // another error text.
    std::uint32_t ms = 30000;
    EXPECT_FALSE(access.Trigger("Updater", "x@y.test", *socket, ms));
    EXPECT_NE(access.LastError().find("not an acknowledgement"), std::string::npos)
        << access.LastError();
    // A refused answer must not set the peer, or later traffic would go to whoever sent it.
    EXPECT_TRUE(socket->PeerHost().empty());
  }
}

TEST_F(SmsTrigger, NoAnswerOrAFailedMailIsAFailure) {
  SMSAccess access(&common_);
  Configure(access);
  // No answer has been set up yet, so the mail succeeds and the wait runs out after 100 ms.
  std::uint32_t ms = 100;
  EXPECT_FALSE(access.Trigger("Updater", "x@y.test", *socket_, ms));
  EXPECT_NE(access.LastError().find("no answer"), std::string::npos) << access.LastError();

  // Timeout 0 in the common settings: the trigger goes out and nobody waits.
  WriteFileText(dir_.File("Common.ini"), "[SMS]\nTimeout=0\n");
  Answer({{0x01, 0x01, 0x00, 0x00}});
  ms = 0;
  EXPECT_FALSE(access.Trigger("Updater", "x@y.test", *socket_, ms));
  // Two mails: the trigger with no waiting time was still sent, although it returned false.
  EXPECT_EQ(mail_.created, 2);

  // The modem still answers here, but a failed mail decides the result and its error text comes
  // through unchanged.
  mail_.result = false;
  ms = 1000;
  EXPECT_FALSE(access.Trigger("Updater", "x@y.test", *socket_, ms));
  EXPECT_EQ(access.LastError(), "SMTP server mail.test:25: refused");
}

// The count rises when the mail object is built, before the wait begins, so Cancel may land on
// either side of that moment and has to work in both cases.
TEST_F(SmsTrigger, CancelEndsTheWait) {
  SMSAccess access(&common_);
  Configure(access);
  std::atomic<bool> done{false};
  // Starts as true so that a result which was never stored fails the last check.
  std::atomic<bool> result{true};
  std::thread worker([&] {
    std::uint32_t ms = kWaitForever;
    result = access.Trigger("Updater", "x@y.test", *socket_, ms);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return mail_.created.load() == 1; }));
  access.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(2)));
  worker.join();
  EXPECT_FALSE(result);
}

// The modem connects while the mail is being delivered, before anything is accepted; the listening
// socket's queue holds the connection until then.
TEST_F(SmsTrigger, TheConnectBackVariantAcceptsTheModemsConnection) {
  SMSAccess access(&common_);
  Configure(access);
  TCPSocket listening;
  ASSERT_TRUE(listening.Bind(0));
  ASSERT_TRUE(listening.Listen(1));
  // Declared outside the callback, so that the modem's end stays open after Deliver returns.
  std::unique_ptr<TCPSocket> modem;
  mail_.onDeliver = [&](const std::string& body) {
    modem = std::make_unique<TCPSocket>();
    EXPECT_TRUE(modem->ConnectTo("127.0.0.1", PortOf(body)));
  };
  NetworkCarrier carrier("Test", "sms.test");
  std::uint32_t ms = 5000;
  auto accepted = access.TriggerNumberAndAccept("Updater", "5551234", carrier, listening, ms);
  ASSERT_TRUE(accepted) << access.LastError();
  EXPECT_TRUE(accepted->IsConnected());
  EXPECT_EQ(mail_.recipient, "5551234@sms.test");
}

// Adds an updater and its log to the trigger's fixture, so the same fake mail and loopback modem
// serve both.
class SmsUpdater : public SmsTrigger {
 protected:
  // Hands socket_ over to the updater: after this call the fixture's pointer is null and LocalPort
  // must not be used.
  std::unique_ptr<AirSMSUpdater> Make(const std::string& address = "5551234@vtext.com") {
    auto updater = std::make_unique<AirSMSUpdater>(&common_, &log_);
    Configure(updater->Mail());
    updater->SetAckTimeout(0);
    updater->SetSMSAddress(address);
    updater->SetSocket(std::move(socket_));
    // Text may arrive from the worker thread that runs Update while the test reads it, hence the
    // lock here and in LogText.
    log_.SetTee([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(logMutex_);
      logText_ += text;
    });
    return updater;
  }
  std::string LogText() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return logText_;
  }
  UpdateLog log_;
  std::mutex logMutex_;
  std::string logText_;
};

// The address is checked before a mail is created. Errors are shared objects compared by pointer,
// so asking for code 101 again gives the same one.
TEST_F(SmsUpdater, NoAddressIsError101AndNothingIsSent) {
  auto updater = Make("");
  EXPECT_EQ(updater->Update(-1), AirSMSUpdaterErrorInstance(101));
  EXPECT_EQ(mail_.created, 0);
}

// Both causes give the same code, and the log carries the transport's own reason. The second
// Update runs on the same updater, which works because a failed trigger leaves it its socket and
// returns it to idle.
TEST_F(SmsUpdater, AFailedOrUnansweredTriggerIsError102) {
  auto updater = Make();
  mail_.result = false;
  EXPECT_EQ(updater->Update(-1), AirSMSUpdaterErrorInstance(102));
  EXPECT_NE(LogText().find("\tSending the SMS trigger to 5551234@vtext.com ... failed!\n"
                           "\tSMTP server mail.test:25: refused\n"),
            std::string::npos)
      << LogText();
  Answer({{0x01, 0x02, 0x00, 0x00}});
  mail_.result = true;
  EXPECT_EQ(updater->Update(-1), AirSMSUpdaterErrorInstance(102));
  EXPECT_EQ(updater->GetState(), AirSMSUpdater::kIdle);
  EXPECT_NE(updater->Socket(), nullptr) << "kept for another try";
}

// Follows the socket from trigger to inner update: the modem must hear from the very port that the
// mail named, and the peer set by the acknowledgement must still be in place afterwards.
TEST_F(SmsUpdater, AnAcknowledgementHandsTheSocketToTheInnerUpdate) {
  auto updater = Make();
  Answer({{0x01, 0x01, 0x00, 0x00}});
  std::atomic<const UpdaterError*> result{nullptr};
  // Update blocks until the inner update ends, so it runs on a worker while this thread plays the
  // modem.
  std::thread worker([&] { result = updater->Update(-1); });
  // The inner update speaks to the modem from the trigger's socket.
  std::uint8_t buffer[1024];
  std::string ip;
  std::uint16_t port = 0;
  EXPECT_GT(modem_->ReceiveFromWithin(buffer, sizeof buffer, ip, port, 5000), 0);
  // The mail record is the worker's until the state says the trigger is over.
  EXPECT_TRUE(WaitUntil([&] { return updater->GetState() == AirSMSUpdater::kUpdating; }));
  EXPECT_EQ(port, PortOf(mail_.body));
  // Cancel now reaches the inner updater.
  updater->Cancel();
  EXPECT_TRUE(WaitUntil([&] { return result.load() != nullptr; }, std::chrono::seconds(3)));
  worker.join();
  // The worker hands the socket on after the state changes: looked at once it has ended.
  EXPECT_EQ(updater->Socket(), nullptr);
  // The inner updater hands out a more general socket type; the cast gets back to the one that
  // knows its peer.
  auto* inner = dynamic_cast<UDPSocket*>(updater->Inner().Socket());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->PeerPort(), modemPort_);
  EXPECT_NE(result.load(), AirSMSUpdaterErrorInstance(102)) << "the inner update's result";
  EXPECT_EQ(updater->GetState(), AirSMSUpdater::kIdle);
  EXPECT_NE(LogText().find("... succeeded!\n\tThe modem answered from 127.0.0.1:"),
            std::string::npos)
      << LogText();

  // The socket has gone to the inner updater: a second update sends nothing.
  EXPECT_EQ(updater->Update(300), AirSMSUpdaterErrorInstance(102));
  EXPECT_EQ(mail_.created, 1);
}

TEST_F(SmsUpdater, ACancelAsTheModemAnswersStopsTheInnerUpdate) {
  auto updater = Make();
  Answer({{0x01, 0x01, 0x00, 0x00}});
  // The Cancel lands after the trigger was answered and before the inner update starts, whose
  // start clears its own cancel flag.
  AirSMSUpdater* cancelled = updater.get();
  // Cancel is called from inside the log call, so it lands at the same point on every run and does
  // not depend on timing. The plain pointer stays valid because the worker is joined before the
  // updater is destroyed.
  log_.SetTee([cancelled](std::string_view text) {
    if (text.find("The modem answered from") != std::string_view::npos) cancelled->Cancel();
  });
  std::atomic<const UpdaterError*> result{nullptr};
  std::thread worker([&] { result = updater->Update(-1); });
  // Without the Cancel the inner update would wait 30 s for an identify reply.
  EXPECT_TRUE(WaitUntil([&] { return result.load() != nullptr; }, std::chrono::seconds(5)));
  worker.join();
  // Not error 102: the trigger itself had succeeded, and it is the update after it that was
  // stopped.
  EXPECT_EQ(result.load(), GenericFailure());
  EXPECT_EQ(updater->GetState(), AirSMSUpdater::kIdle);
}

// No answer is set up, and the 2-second limit is shorter than the 5 seconds in Common.ini, so a
// wait that simply timed out could not pass for a cancelled one.
TEST_F(SmsUpdater, CancelWhileTriggeringEndsWithError102) {
  auto updater = Make();
  updater->SetAckTimeout(-1);
  std::atomic<const UpdaterError*> result{nullptr};
  std::thread worker([&] { result = updater->Update(-1); });
  ASSERT_TRUE(WaitUntil([&] { return mail_.created.load() == 1; }));
  EXPECT_EQ(updater->GetState(), AirSMSUpdater::kTriggering);
  updater->Cancel();
  EXPECT_TRUE(WaitUntil([&] { return result.load() != nullptr; }, std::chrono::seconds(2)));
  worker.join();
  EXPECT_EQ(result.load(), AirSMSUpdaterErrorInstance(102));
  EXPECT_EQ(updater->GetState(), AirSMSUpdater::kIdle);
}

// An unknown carrier gives an empty address through SMSAddress, which ends in the same error as no
// address at all. Instance() is not built from this fixture's folder, so the name has to be one
// that no real table holds.
TEST_F(SmsUpdater, TheConfigurationPagesAddressForAnUnknownCarrierIsEmpty) {
  NetworkCarrierSet& table = *NetworkCarrierSet::Instance();
  auto updater = Make(SMSAddress("5551234", table.FindCarrier("NoSuchCarrier")));
  EXPECT_EQ(updater->Update(-1), AirSMSUpdaterErrorInstance(101));
}

}  // namespace
}  // namespace tovrel::test
