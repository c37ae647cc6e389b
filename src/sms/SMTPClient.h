#pragma once
// The system's own SMTP client: one message through a mail server, with TLS (STARTTLS, or from
// the first byte on port 465) and a login by CRAM-MD5, LOGIN or PLAIN.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sms/SendMail.h"

namespace tovrel {

class TCPSocket;

// How the client protects the connection; from the common settings' [SMTP] section.
struct SMTPSecurity {
  // A PEM file of trust anchors accepted besides the system's ("CAFile"); empty: none.
  std::string caFile;
  // LOGIN and PLAIN may be sent over an unencrypted connection ("AllowPlainAuth" = 1).
  bool allowPlainAuth = false;
  // The port on which the server speaks TLS from the first byte (submission over TLS).
  std::uint16_t implicitTlsPort = 465;
};

class SMTPClient : public SendMail {
 public:
  static constexpr std::uint16_t kDefaultPort = 25;
  // The wait for the replies to EHLO, HELO, STARTTLS, each login step and QUIT.
  static constexpr int kShortWaitMs = 1000;
  // The largest CRAM-MD5 challenge answered, in decoded bytes.
  static constexpr std::size_t kMaxChallengeBytes = 512;
  // A reply longer than this ends the conversation.
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

  explicit SMTPClient(SMTPSecurity security = SMTPSecurity());
  ~SMTPClient() override;

  bool SetRecipient(const std::string& address) override;
  bool SetSender(const std::string& address) override;
  bool SetCredentials(const std::string& user, const std::string& password) override;
  bool SetSubject(const std::string& text) override;
  // `server` is HOST or HOST:PORT (port 25 unless given). Connects, takes the greeting, says
  // EHLO (HELO when EHLO is refused), starts TLS when the server offers STARTTLS (and on the
  // implicit-TLS port, 465, before the greeting), logs in when a user name and password are set,
  // then sends MAIL FROM, RCPT TO and DATA. `timeoutMs` limits the connect, the greeting, the TLS
  // handshake and each of MAIL FROM, RCPT TO, DATA and the final reply. Nothing is sent when the
  // recipient, the sender or the server text is missing or unsafe.
  bool Deliver(const std::string& server, const std::string& body, int timeoutMs) override;
  void Abort() override;

  // The name that EHLO and HELO give; by default this computer's name, or "unknownhost".
  void SetHostName(std::string name) { hostName_ = std::move(name); }

  // What the last EHLO reply offered.
  bool OffersPlain() const { return offersPlain_; }
  bool OffersLogin() const { return offersLogin_; }
  bool OffersCramMd5() const { return offersCramMd5_; }
  bool OffersStartTls() const { return offersStartTls_; }
  // The last Deliver logged in / ran over TLS.
  bool Authenticated() const { return authenticated_; }
  bool Secure() const { return secure_; }

  struct ServerAddress {
    std::string host;
    std::uint16_t port = kDefaultPort;
  };
  // "HOST" or "HOST:PORT" (PORT 1 to 65535); nothing for an empty, unsafe or malformed text.
  static std::optional<ServerAddress> ParseServer(const std::string& text);
  // The CRAM-MD5 answer before its Base64 encoding: the user name, a space and the HMAC-MD5 of
  // `challenge` under `password` in 32 lower-case hexadecimal digits.
  static std::string CramMd5Response(const std::string& user, const std::string& password,
                                     const std::string& challenge);
  // What follows the server's 354: the subject line when there is one, an empty line, the
  // body with every line end made CRLF and a "." doubled at the start of a line, and the
  // terminating "\r\n.\r\n". So no text in the body can end the message early or reach the
  // server as a command.
  static std::string DataSection(const std::string& subjectLine, const std::string& body);

 private:
  struct Reply {
    int code = 0;  // 0 when no complete reply came
    std::vector<std::string> lines;
    std::string Text() const;  // the lines joined by " / ", or what went wrong
    std::string problem;       // "no reply within 1 s", "the connection closed"
  };

  bool Converse(const ServerAddress& address, const std::string& body, int timeoutMs);
  bool SendLine(const std::string& line);
  Reply ReadReply(int timeoutMs);
  // Sends `line` and reads the reply; true when its code is `expected`. Sets the error
  // otherwise, naming `what`.
  bool Step(const std::string& line, const char* what, int expected, int timeoutMs);
  Reply Ehlo();
  bool StartTls(int timeoutMs);
  void Authenticate();
  bool AuthCramMd5();
  bool AuthLogin();
  bool AuthPlain();
  bool Fail(const std::string& what);
  const std::string& HostName();

  SMTPSecurity security_;
  std::string recipientLine_;
  std::string senderLine_;
  // Why the recipient and the sender were refused, for Deliver's message.
  std::string recipientRefusal_ = "no recipient address";
  std::string senderRefusal_ = "no sender address";
  std::string subjectLine_;
  bool subjectRefused_ = false;
  std::string user_;
  std::string password_;
  std::string hostName_;
  std::string serverLabel_;  // "host:port" of the server in use, for messages
  std::string authNote_;     // why no login was tried, added to a later failure
  bool offersPlain_ = false;
  bool offersLogin_ = false;
  bool offersCramMd5_ = false;
  bool offersStartTls_ = false;
  bool authenticated_ = false;
  bool secure_ = false;

  std::mutex socketMutex_;  // guards socket_ against Abort from another thread
  TCPSocket* socket_ = nullptr;
  std::unique_ptr<TCPSocket> connection_;
  std::atomic<bool> aborted_{false};
  std::string pending_;  // received bytes not yet taken as reply lines
};

}  // namespace tovrel
