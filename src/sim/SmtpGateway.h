#pragma once
// The carrier's e-mail-to-SMS gateway and the modem that receives its SMS, in one: an SMTP
// server (with an optional login and STARTTLS) that reads each message's body as the SMS and,
// for a trigger "TarvexSMS::IP::TAG/HOST/PORT", sends the acknowledgement from the modem's
// over-the-air socket to HOST:PORT. It is as strict as a real server: what breaks the protocol
// is refused and logged as a violation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Status.h"

namespace CLI {
class App;
}

namespace tovrel::platform {
class TcpSocketHandle;
class TlsServerCredentials;
}  // namespace tovrel::platform

namespace tovrel::sim {

struct SmtpGatewayOptions {
  std::string listen;  // --smtp HOST:PORT; empty: no gateway
  // --smtp-auth: the mechanisms offered ("LOGIN", "PLAIN", "CRAM-MD5"); empty: no login.
  std::vector<std::string> mechanisms;
  std::string user;      // --smtp-user
  std::string password;  // --smtp-password
  // --smtp-tls CERT,KEY: PEM files; STARTTLS is offered, and the login only after it.
  std::string certFile, keyFile;
  bool noAck = false;     // --sms-no-ack: the modem never answers
  bool badAck = false;    // --sms-bad-ack: the modem answers 01 02 00 00
  std::string readyFile;  // --smtp-ready-file: HOST:PORT and a line feed once listening
};

// Adds the gateway's options to the over-the-air simulator's command line. `raw` receives the
// texts that CheckSmtpGatewayOptions turns into `options`.
struct SmtpGatewayArgs {
  std::string auth;
  std::string tls;
};
void AddSmtpGatewayOptions(CLI::App& app, SmtpGatewayOptions& options, SmtpGatewayArgs& raw);
// Completes `options` from `raw`; the text of a usage error, or empty.
std::string CheckSmtpGatewayOptions(SmtpGatewayOptions& options, const SmtpGatewayArgs& raw);

class SmtpGateway {
 public:
  // Sends `bytes` as one datagram from the modem's over-the-air socket; false on failure.
  using AckSender = std::function<bool(const std::string& ip, std::uint16_t port,
                                       const std::vector<std::uint8_t>& bytes)>;
  // One line per notable event (no line feed).
  using LogSink = std::function<void(const std::string&)>;

  // Longest command line accepted, CRLF included; longest message.
  static constexpr std::size_t kMaxCommandLine = 512;
  static constexpr std::size_t kMaxAuthLine = 12288;
  static constexpr std::size_t kMaxMessage = 65536;
  // A client that says nothing for this long is dropped.
  static constexpr int kIdleMs = 60000;
  static constexpr const char* kHostName = "sms-gateway.tovrel-modem-sim";

  // Listens on options.listen and serves one connection at a time on a thread of its own.
  static Result<std::unique_ptr<SmtpGateway>> Start(const SmtpGatewayOptions& options,
                                                    AckSender ack, LogSink log);
  // Stops listening, ends the connection being served and waits for the thread.
  ~SmtpGateway();

  // "HOST:PORT" as bound.
  const std::string& Address() const { return address_; }
  unsigned Violations() const { return violations_.load(); }
  unsigned MessagesAccepted() const { return messages_.load(); }

 private:
  class Session;

  SmtpGateway(const SmtpGatewayOptions& options, AckSender ack, LogSink log);
  void Serve();
  void Violation(const std::string& what);
  void Log(const std::string& line) const;

  SmtpGatewayOptions options_;
  AckSender ack_;
  LogSink log_;
  std::unique_ptr<platform::TcpSocketHandle> listener_;
  std::shared_ptr<platform::TlsServerCredentials> credentials_;
  std::string address_;
  std::thread thread_;
  std::mutex currentMutex_;
  platform::TcpSocketHandle* current_ = nullptr;  // the connection served; guarded
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> violations_{0};
  std::atomic<unsigned> messages_{0};
};

// The parts of an SMS trigger, or nothing when `body` is not exactly
// "TarvexSMS::IP::" TAG "/" DOTTED-DECIMAL-ADDRESS "/" PORT (1 to 65535).
struct SmsTrigger {
  std::string tag;
  std::string ip;
  std::uint16_t port = 0;
};
std::optional<SmsTrigger> ParseSmsTrigger(const std::string& body);

}  // namespace tovrel::sim
