#pragma once
// Sending one short e-mail: the interface of the mail transports that carry the SMS trigger.

#include <string>

#include "platform/TlsStream.h"

namespace tovrel {

// One message to one recipient. A client is made for one message and used by one thread;
// Abort may come from any thread.
class SendMail {
 public:
  virtual ~SendMail() = default;
  // False for an empty address, or one that MailAddressProblem refuses (the recipient is then
  // unset, so Deliver fails, saying why, without sending anything).
  virtual bool SetRecipient(const std::string& address) = 0;
  // As SetRecipient, for the sender.
  virtual bool SetSender(const std::string& address) = 0;
  // The account for the server's login (bytes; the password is never logged or shown).
  virtual bool SetCredentials(const std::string& user, const std::string& password) = 0;
  // An empty text means no subject. False for a text with a line break.
  virtual bool SetSubject(const std::string& text) = 0;
  // Sends the message with `body` through `server` (its meaning is the transport's), giving
  // each step `timeoutMs`; true when the message was accepted. Blocks the caller throughout.
  virtual bool Deliver(const std::string& server, const std::string& body, int timeoutMs) = 0;

  // Ends a Deliver that runs in another thread as soon as possible (it then returns false).
  virtual void Abort() {}
  // Why the last Deliver returned false, naming the server or program; empty after success.
  const std::string& LastError() const { return lastError_; }
  // When the last Deliver failed because the server's certificate was refused: what was wrong
  // with it. kNone otherwise.
  platform::TlsCertificateProblem CertificateProblem() const { return certificateProblem_; }

 protected:
  void SetError(std::string text) { lastError_ = std::move(text); }
  void SetCertificateProblem(platform::TlsCertificateProblem problem) {
    certificateProblem_ = problem;
  }

 private:
  std::string lastError_;
  platform::TlsCertificateProblem certificateProblem_ = platform::TlsCertificateProblem::kNone;
};

// Whether `text` can stand in a command or header line: no line break, NUL or other control
// character.
bool IsSafeMailText(const std::string& text);

// Why `address` cannot stand as an address in a mail command or header line, as "it holds
// ...": a control character, a space, one of < > , ; " ( ) \ or a second "@" (each of which
// would end the address or add another). Empty when nothing keeps it from standing there.
std::string MailAddressProblem(const std::string& address);
// Why `address` is refused as the `role` ("recipient", "sender") of a message, control
// characters escaped: "no sender address", or "the sender address "..." cannot stand in an
// e-mail address: it holds ...". Empty when it is taken.
std::string MailAddressRefusal(const std::string& role, const std::string& address);

}  // namespace tovrel
