/*
 * Mails a modem the address and port it should answer to, then waits for its first datagram or its
 * TCP connection. Both kinds of trigger go through SendTrigger, which reads the port from the
 * caller's socket, so that socket must already have a local port. active_ is true for the length
 * of one trigger, and both waits look at it between slices of at most kPollMs, so that Cancel
 * works from another thread. The mail client lives inside SendTrigger, and mail_ lends it to
 * Cancel under mailMutex_. A failure leaves its text in lastError_.
 */
#include "sms/SMSAccess.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "net/UDPSocket.h"
#include "platform/Clock.h"
#include "platform/HostName.h"
#include "settings/CommonINISettings.h"
#include "sms/MAPIClient.h"
#include "sms/NetworkCarrier.h"
#include "sms/SMTPClient.h"
#include "sms/TCPSocket.h"

namespace tovrel {
namespace {

// The common settings' Timeout in ms; negative reads as 0.
std::uint32_t TimeoutMs(std::int32_t seconds) {
  if (seconds <= 0) return 0;
  // The product needs 64 bits: 2147483647 s is 2147483647000 ms. The cap stays one below
  // kWaitForever so that a very long setting cannot turn into a wait without limit.
  std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000u;
  return ms >= kWaitForever ? kWaitForever - 1 : static_cast<std::uint32_t>(ms);
}

// 1500 ms reads as "1.5 s"; dividing by a double keeps the fraction.
std::string WaitText(std::uint32_t ms) {
  return ms == kWaitForever ? std::string("without limit") : fmt::format("{} s", ms / 1000.0);
}

// `length` must not exceed bytes.size(), because it bounds the index. Ten bytes give eight pairs
// of digits and " ..."; exactly eight give no dots.
std::string HexStart(const std::vector<std::uint8_t>& bytes, int length) {
  std::string text;
  for (int i = 0; i < std::min(length, 8); ++i) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:02X}", bytes[static_cast<std::size_t>(i)]);
  }
  return text + (length > 8 ? " ..." : "");
}

}  // namespace

SMSAccess::SMSAccess(CommonINISettings* common) : common_(common) {}

SMSAccess::~SMSAccess() = default;

CommonINISettings& SMSAccess::Common() {
  if (!common_) common_ = CommonINISettings::Instance();
  return *common_;
}

void SMSAccess::SetSMTPServer(const std::string& server) { smtpServer_ = server; }
void SMSAccess::SetSender(const std::string& address) { sender_ = address; }
void SMSAccess::SetHostAddress(const std::string& address) { hostAddress_ = address; }
void SMSAccess::SetCredentials(const std::string& user, const std::string& password) {
  user_ = user;
  password_ = password;
}

// The flag is cleared before the lock is taken. SendTrigger publishes mail_ first and reads the
// flag afterwards, so either it sees the cancel and skips Deliver, or Abort reaches the client.
// Holding the lock during Abort keeps the client from being destroyed meanwhile.
void SMSAccess::Cancel() {
  active_ = false;
  std::lock_guard<std::mutex> lock(mailMutex_);
  if (mail_) mail_->Abort();
}

bool SMSAccess::Stopped() const { return !active_.load() || (stopCheck_ && stopCheck_()); }

// Returns false so that a caller can record the reason and leave in one statement.
bool SMSAccess::Fail(std::string why) {
  lastError_ = std::move(why);
  return false;
}

// A factory, when set, replaces both built-in clients. Without one, any transport number but 1
// gives the SMTP client.
std::unique_ptr<SendMail> SMSAccess::MakeMail(std::int32_t transport) {
  if (factory_) return factory_(transport);
  if (transport == 1) return std::make_unique<MAPIClient>(sendmailProgram_);
  SMTPSecurity security;
  security.caFile = Common().GetSMTPCAFile();
  security.allowPlainAuth = Common().GetSMTPAllowPlainAuth();
  return std::make_unique<SMTPClient>(security);
}

bool SMSAccess::SendTrigger(const std::string& tag, const std::string& address, SocketBase& socket,
                            std::uint32_t& ms) {
  std::string localIp;
  std::uint16_t localPort = 0;
  if (!socket.GetLocalAddress(localIp, localPort)) {
    return Fail("the socket for the modem's answer has no local port");
  }
  if (hostAddress_.empty()) {
    auto name = platform::HostName();
    if (!name.ok() || name->empty()) return Fail("this computer's host name is not known");
    hostAddress_ = *name;
  }
  std::string dotted = UDPSocket::NormaliseHost(hostAddress_);
  if (dotted.empty()) {
    return Fail("the host address \"" + hostAddress_ +
                "\" cannot be resolved; give this computer's public address");
  }
  // The resolved form replaces the text that was set, so the next trigger starts from it and does
  // not ask for the host name again.
  hostAddress_ = dotted;
  // A Timeout setting of 0 or less leaves `ms` at 0, and the callers then give up without waiting
  // once the mail is out.
  if (ms == 0) ms = TimeoutMs(Common().GetSMSTimeout());

  std::unique_ptr<SendMail> mail = MakeMail(transport_ ? *transport_ : Common().GetSMSTransport());
  if (!mail) return Fail("no mail transport");
  // The setters' results are not looked at here: SMTPClient remembers a refused address or
  // subject, and its Deliver fails with the reason.
  mail->SetRecipient(address);
  mail->SetSender(sender_);
  mail->SetCredentials(user_, password_);
  mail->SetSubject(kSubject);
  lastBody_ = kBodyPrefix + tag + "/" + hostAddress_ + "/" + std::to_string(localPort);
  {
    std::lock_guard<std::mutex> lock(mailMutex_);
    mail_ = mail.get();
  }
  bool sent = !Stopped() && mail->Deliver(smtpServer_, lastBody_, kDeliverTimeoutMs);
  {
    std::lock_guard<std::mutex> lock(mailMutex_);
    mail_ = nullptr;
  }
  if (!sent) {
    // Cancelling can itself make Deliver fail, so it is asked about first; otherwise the user
    // would read a connection error.
    if (Stopped()) return Fail("cancelled");
    certificateProblem_ = mail->CertificateProblem();
    return Fail(mail->LastError().empty() ? "the trigger e-mail was not accepted"
                                          : mail->LastError());
  }
  if (sentHook_) sentHook_(address, ms);
  return true;
}

bool SMSAccess::Trigger(const std::string& tag, const std::string& address, UDPSocket& socket,
                        std::uint32_t& ms) {
  active_ = true;
  // Clears active_ on every return below, so Stopped() is true between triggers.
  ToggleState toggle(&active_);
  lastError_.clear();
  certificateProblem_ = platform::TlsCertificateProblem::kNone;
  ackSource_.clear();
  if (!SendTrigger(tag, address, socket, ms)) return false;
  if (Stopped()) return Fail("cancelled");

  std::vector<std::uint8_t> buffer(kAckBufferBytes);
  std::string source;
  std::uint16_t sourcePort = 0;
  int received = 0;
  // The clock starts once the mail is accepted, so the time spent on delivery does not shorten the
  // wait.
  const std::uint64_t start = platform::TickMs();
  std::uint32_t remaining = ms;
  while (received <= 0 && remaining != 0 && !Stopped()) {
    received = socket.ReceiveFromWait(buffer.data(), kAckBufferBytes, source, sourcePort,
                                      std::min(remaining, kPollMs));
    if (received <= 0 && ms != kWaitForever) {
      std::uint64_t elapsed = platform::TickMs() - start;
      // With `ms` 50 and 45 ms gone, 5 remain and the next slice is 5 ms instead of kPollMs. The
      // comparison comes first, so the subtraction cannot wrap below zero.
      remaining = elapsed >= ms ? 0 : ms - static_cast<std::uint32_t>(elapsed);
    }
  }
  // A cancel outranks a datagram that arrived in the same slice.
  if (Stopped()) return Fail("cancelled");
  if (received <= 0) return Fail("no answer from the modem within " + WaitText(ms));
  if (received < 4 || buffer[0] != 0x01 || buffer[1] != 0x01) {
    return Fail(fmt::format("the first answer, from {}:{}, is not an acknowledgement ({})", source,
                            sourcePort, HexStart(buffer, received)));
  }
  ackSource_ = fmt::format("{}:{}", source, sourcePort);
  if (!socket.SetPeer(source, sourcePort)) return Fail("cannot talk to " + ackSource_);
  return true;
}

bool SMSAccess::TriggerNumber(const std::string& tag, const std::string& number,
                              const NetworkCarrier& carrier, UDPSocket& socket, std::uint32_t& ms) {
  return Trigger(tag, number + "@" + carrier.GetSMSGateway(), socket, ms);
}

std::unique_ptr<TCPSocket> SMSAccess::TriggerAndAccept(const std::string& tag,
                                                       const std::string& address,
                                                       TCPSocket& listening, std::uint32_t& ms) {
  active_ = true;
  ToggleState toggle(&active_);
  lastError_.clear();
  certificateProblem_ = platform::TlsCertificateProblem::kNone;
  if (!SendTrigger(tag, address, listening, ms)) return nullptr;
  const std::uint64_t start = platform::TickMs();
  // Closing the listening socket also ends the wait, with the same message as a timeout.
  while (!Stopped() && listening.IsOpen()) {
    std::uint32_t slice = kPollMs;
    if (ms != kWaitForever) {
      std::uint64_t elapsed = platform::TickMs() - start;
      if (elapsed >= ms) break;
      slice = std::min<std::uint32_t>(kPollMs, ms - static_cast<std::uint32_t>(elapsed));
    }
    std::unique_ptr<TCPSocket> accepted = listening.AcceptWait(slice);
    if (!accepted) continue;
    // An accepted socket that is not connected ends the wait; no second connection is awaited.
    if (accepted->IsConnected()) return accepted;
    break;
  }
  // Stopped() is still meaningful here, because the toggle clears active_ only when the function
  // returns.
  Fail(Stopped() ? "cancelled" : "the modem did not connect within " + WaitText(ms));
  return nullptr;
}

std::unique_ptr<TCPSocket> SMSAccess::TriggerNumberAndAccept(const std::string& tag,
                                                             const std::string& number,
                                                             const NetworkCarrier& carrier,
                                                             TCPSocket& listening,
                                                             std::uint32_t& ms) {
  return TriggerAndAccept(tag, number + "@" + carrier.GetSMSGateway(), listening, ms);
}

}  // namespace tovrel
