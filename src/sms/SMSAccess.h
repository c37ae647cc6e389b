#pragma once
// The SMS trigger: an e-mail to the modem's e-mail-to-SMS address that names this computer's
// address and port, and the wait for the modem's answering datagram.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sms/SendMail.h"

namespace tovrel {

class CommonINISettings;
class NetworkCarrier;
class SocketBase;
class TCPSocket;
class UDPSocket;

// Sets the flag it points at to false when it goes out of scope.
class ToggleState {
 public:
  explicit ToggleState(std::atomic<bool>* flag) : flag_(flag) {}
  virtual ~ToggleState() { *flag_ = false; }
  ToggleState(const ToggleState&) = delete;
  ToggleState& operator=(const ToggleState&) = delete;

 private:
  std::atomic<bool>* flag_;
};

// The trigger runs on one (worker) thread; Cancel may come from any thread.
class SMSAccess {
 public:
  // Makes the mail client for a transport: 0 SMTP, 1 the local mail program.
  using MailFactory = std::function<std::unique_ptr<SendMail>(std::int32_t transport)>;

  static constexpr const char* kSubject = "SMS Access";
  static constexpr const char* kBodyPrefix = "TarvexSMS::IP::";
  // The time that the mail transport gets for each of its steps.
  static constexpr int kDeliverTimeoutMs = 20000;
  // The slice of the acknowledgement wait between checks for Cancel.
  static constexpr std::uint32_t kPollMs = 20;
  static constexpr int kAckBufferBytes = 1024;

  // `common` gives the transport, the acknowledgement time, "CAFile" and "AllowPlainAuth"; it
  // must outlive this object. Null: the process's common settings.
  explicit SMSAccess(CommonINISettings* common = nullptr);
  virtual ~SMSAccess();
  SMSAccess(const SMSAccess&) = delete;
  SMSAccess& operator=(const SMSAccess&) = delete;

  virtual void SetSMTPServer(const std::string& server);
  virtual void SetSender(const std::string& address);
  // The address that the trigger names; empty: this computer's name. Kept in dotted-decimal
  // form after each trigger.
  virtual void SetHostAddress(const std::string& address);
  virtual void SetCredentials(const std::string& user, const std::string& password);

  // Sends the trigger for `tag` to `address`, naming the port of the listening `listening`,
  // then waits up to `ms` for the modem to connect: the connection, or null. `ms` 0 means the
  // common settings' Timeout and is replaced by it.
  virtual std::unique_ptr<TCPSocket> TriggerAndAccept(const std::string& tag,
                                                      const std::string& address,
                                                      TCPSocket& listening, std::uint32_t& ms);
  virtual std::unique_ptr<TCPSocket> TriggerNumberAndAccept(const std::string& tag,
                                                            const std::string& number,
                                                            const NetworkCarrier& carrier,
                                                            TCPSocket& listening,
                                                            std::uint32_t& ms);
  // Sends the trigger for `tag` to `address`, naming the local port of `socket`, and waits up
  // to `ms` (kWaitForever: no limit; 0: the common settings' Timeout, written back) for the
  // first datagram. True when it is an acknowledgement (at least 4 bytes, beginning 01 01):
  // the socket's peer is then its source. Any other first datagram ends the wait with false.
  virtual bool Trigger(const std::string& tag, const std::string& address, UDPSocket& socket,
                       std::uint32_t& ms);
  virtual bool TriggerNumber(const std::string& tag, const std::string& number,
                             const NetworkCarrier& carrier, UDPSocket& socket, std::uint32_t& ms);
  // Any thread: a trigger that waits for its answer stops within kPollMs and returns false; a
  // mail conversation in progress is ended.
  virtual void Cancel();

  // --- Beyond the trigger's own settings ---

  // The transport to use instead of the common settings' Transport; nothing: theirs.
  void SetTransport(std::optional<std::int32_t> transport) { transport_ = transport; }
  // The local mail program of transport 1.
  void SetSendmailProgram(std::string program) { sendmailProgram_ = std::move(program); }
  // Replaces the mail clients (for tests).
  void SetMailFactory(MailFactory factory) { factory_ = std::move(factory); }
  // Also stop waiting when this returns true (checked with Cancel's flag).
  void SetStopCheck(std::function<bool()> stop) { stopCheck_ = std::move(stop); }
  // Called on the trigger's thread once the mail was accepted, with the recipient and the
  // time the wait for the answer will take (kWaitForever: no limit).
  void SetSentHook(std::function<void(const std::string&, std::uint32_t)> hook) {
    sentHook_ = std::move(hook);
  }

  const std::string& HostAddress() const { return hostAddress_; }
  // Why the last trigger failed, for the user; empty after success.
  const std::string& LastError() const { return lastError_; }
  // When the last trigger was not sent because the mail server's certificate was refused: what
  // was wrong with it. kNone otherwise.
  platform::TlsCertificateProblem CertificateProblem() const { return certificateProblem_; }
  // The source of the last acknowledgement ("203.0.113.9:5000").
  const std::string& AckSource() const { return ackSource_; }
  // The body of the last trigger sent.
  const std::string& LastBody() const { return lastBody_; }

 private:
  bool SendTrigger(const std::string& tag, const std::string& address, SocketBase& socket,
                   std::uint32_t& ms);
  std::unique_ptr<SendMail> MakeMail(std::int32_t transport);
  CommonINISettings& Common();
  bool Stopped() const;
  bool Fail(std::string why);

  CommonINISettings* common_;
  std::string smtpServer_;
  std::string sender_;
  std::string hostAddress_;
  std::string user_;
  std::string password_;
  std::atomic<bool> active_{false};

  std::optional<std::int32_t> transport_;
  std::string sendmailProgram_;
  MailFactory factory_;
  std::function<bool()> stopCheck_;
  std::function<void(const std::string&, std::uint32_t)> sentHook_;
  std::mutex mailMutex_;  // guards mail_ against Cancel from another thread
  SendMail* mail_ = nullptr;
  std::string lastError_;
  platform::TlsCertificateProblem certificateProblem_ = platform::TlsCertificateProblem::kNone;
  std::string ackSource_;
  std::string lastBody_;
};

}  // namespace tovrel
