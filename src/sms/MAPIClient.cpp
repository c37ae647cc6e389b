/*
 * Sends a mail by running a local program with the whole message on its standard input. The
 * setters check and store the parts, and a refusal is remembered rather than only returned, so
 * that Deliver can stop with its reason before anything runs. Message joins the stored parts with
 * the body.
 */
#include "sms/MAPIClient.h"

#include <fmt/format.h>

#include "platform/RunProgram.h"

namespace tovrel {
namespace {

// The first line of a program's complaint, for the message.
std::string FirstLine(const std::string& output) {
  // Without a newline find gives npos, and substr then takes the whole output.
  std::string line = output.substr(0, output.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

MAPIClient::MAPIClient(std::string program)
    : program_(program.empty() ? std::string(kDefaultProgram) : std::move(program)) {}

bool MAPIClient::SetRecipient(const std::string& address) {
  // Cleared before the check, so a refused address never leaves an earlier recipient in place.
  recipient_.clear();
  recipientRefusal_ = MailAddressRefusal("recipient", address);
  if (!recipientRefusal_.empty()) return false;
  recipient_ = address;
  return true;
}

bool MAPIClient::SetSender(const std::string& address) {
  sender_.clear();
  // No sender is fine: the mail program then gives its own.
  senderRefusal_ = address.empty() ? std::string() : MailAddressRefusal("sender", address);
  if (!senderRefusal_.empty()) return false;
  sender_ = address;
  return true;
}

bool MAPIClient::SetCredentials(const std::string&, const std::string&) { return true; }

bool MAPIClient::SetSubject(const std::string& text) {
  subject_.clear();
  // The subject becomes a header line, and "-t" reads the recipients from the header: a line break
  // here could add a recipient.
  if (!IsSafeMailText(text)) {
    refused_ = true;
    return false;
  }
  subject_ = text;
  return true;
}

std::string MAPIClient::Message(const std::string& body) const {
  std::string message = "To: " + recipient_ + "\n";
  if (!sender_.empty()) message += "From: " + sender_ + "\n";
  message += "Subject: " + subject_ + "\n\n" + body;
  // An empty body needs no addition, since the message then already ends with the blank line.
  if (message.back() != '\n') message += '\n';
  return message;
}

bool MAPIClient::Deliver(const std::string&, const std::string& body, int timeoutMs) {
  SetError("");
  for (const std::string* refusal : {&recipientRefusal_, &senderRefusal_}) {
    if (!refusal->empty()) {
      SetError(*refusal + "; " + program_ + " was not run");
      return false;
    }
  }
  if (refused_) {
    SetError("the subject holds a line break; " + program_ + " was not run");
    return false;
  }
  auto run = platform::RunProgram({program_, "-t", "-i"}, Message(body), timeoutMs);
  // Here the run itself failed, so there is no exit status to report; a program that ran and
  // refused the mail is handled below.
  if (!run.ok()) {
    SetError("the local mail program: " + run.message() +
             " (set [SMS] SendmailProgram in the program INI to the mail program to use)");
    return false;
  }
  if (run->exitStatus != 0) {
    std::string said = FirstLine(run->output);
    SetError(fmt::format("the local mail program {} exited with status {}{}", program_,
                         run->exitStatus, said.empty() ? "" : ": " + said));
    return false;
  }
  return true;
}

}  // namespace tovrel
