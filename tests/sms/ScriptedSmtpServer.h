#pragma once
// A one-connection SMTP server on loopback that answers from a script and records every byte
// it was sent: for conversations that a real server would not produce on demand.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/TlsStream.h"

namespace tovrel::test {

struct SmtpScript {
  std::string greeting = "220 scripted ESMTP";
  // Reply by command verb (upper case), sent as given with a CRLF added; may hold several
  // lines or extra bytes. The end of the DATA section is the verb ".".
  std::map<std::string, std::string> replies = {
      {"EHLO", "250 scripted"}, {"HELO", "250 scripted"},
      {"MAIL", "250 2.1.0 ok"}, {"RCPT", "250 2.1.5 ok"},
      {"DATA", "354 go ahead"}, {".", "250 2.0.0 queued"},
      {"QUIT", "221 bye"},      {"RSET", "250 reset"},
      {"AUTH", "504 no"},       {"STARTTLS", "454 no TLS here"}};
  // Replies, in order, to lines that are no verb of `replies` (the answers of a login).
  std::vector<std::string> answers;
  // TLS from the first byte, with this certificate and key (PEM files), offering only
  // `tlsVersion` when it is given. Empty: a plain connection.
  std::string tlsCertFile, tlsKeyFile;
  std::optional<platform::TlsVersion> tlsVersion;
};

class ScriptedSmtpServer {
 public:
  explicit ScriptedSmtpServer(SmtpScript script);
  // Stops waiting and ends the connection.
  ~ScriptedSmtpServer();

  // "127.0.0.1:PORT".
  const std::string& Address() const { return address_; }
  // Waits until the conversation has ended (or a few seconds passed); then the records.
  void WaitForEnd();
  int Connections() const { return connections_.load(); }
  // The lines received outside DATA, without CRLF.
  std::vector<std::string> Lines();
  // What came between the 354 and the end of the DATA section, inclusive of "\r\n.\r\n".
  std::string Data();
  // With TLS: why the server's handshake failed; empty when it succeeded.
  std::string TlsProblem();

 private:
  void Serve();
  std::string ReplyTo(const std::string& line);

  SmtpScript script_;
  std::unique_ptr<platform::TcpSocketHandle> listener_;
  std::string address_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string data_;
  std::string tlsProblem_;
  std::size_t nextAnswer_ = 0;
};

}  // namespace tovrel::test
