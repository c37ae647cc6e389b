#pragma once
// The local mail program as a transport: the sendmail interface that every local mail
// transport provides (postfix, exim, msmtp and others) takes the message on its standard input.

#include <string>

#include "sms/SendMail.h"

namespace tovrel {

class MAPIClient : public SendMail {
 public:
  static constexpr const char* kDefaultProgram = "/usr/sbin/sendmail";

  // `program` is run for each Deliver; empty means kDefaultProgram.
  explicit MAPIClient(std::string program = std::string());

  bool SetRecipient(const std::string& address) override;
  // An empty address clears the sender; the mail program then uses its own.
  bool SetSender(const std::string& address) override;
  // The mail program has its own account: does nothing.
  bool SetCredentials(const std::string& user, const std::string& password) override;
  bool SetSubject(const std::string& text) override;
  // Runs the program with "-t -i" (recipients from the header, a line of "." is text) and no
  // shell, writes "To:", "From:" (when a sender is set), "Subject:", an empty line and the body
  // to its standard input, and returns true exactly when it exits with 0 within `timeoutMs`.
  // `server` is not used. False without running anything when no recipient is set.
  bool Deliver(const std::string& server, const std::string& body, int timeoutMs) override;

  // The message as Deliver writes it.
  std::string Message(const std::string& body) const;
  const std::string& Program() const { return program_; }

 private:
  std::string program_;
  std::string recipient_;
  std::string sender_;
  std::string subject_;
  bool refused_ = false;  // the subject held a line break
  // Why the recipient and the sender were refused; empty when they were not.
  std::string recipientRefusal_ = "no recipient address";
  std::string senderRefusal_;
};

}  // namespace tovrel
