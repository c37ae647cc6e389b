/*
 * Delivers one message over an SMTP connection that lives for a single Deliver call. The setters
 * check and store what the conversation needs; Deliver connects only when none of it was refused,
 * and Converse then runs greeting, EHLO, TLS, login and message in that order. ReadReply keeps
 * bytes it has not used in pending_, so the reply to each command must be read before the next
 * command goes out. A failed step reports through Fail, whereas a failed login only leaves a note
 * in authNote_. Abort may come from another thread and finds the socket through socket_, under
 * socketMutex_.
 */
#include "sms/SMTPClient.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/Clock.h"
#include "platform/HostName.h"
#include "settings/Base64.h"
#include "sms/Md5.h"
#include "sms/TCPSocket.h"
#include "updater/UpdateLog.h"

namespace tovrel {
namespace {

constexpr const char* kUnknownHost = "unknownhost";
constexpr std::size_t kChunkBytes = 512;

// `word` must be given in upper case, since only `text` is folded. The length test comes first, so
// a line shorter than `at` plus the word is simply no match.
bool StartsWithNoCase(const std::string& text, std::size_t at, const std::string& word) {
  if (text.size() < at + word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// Here too `word` must be in upper case.
bool ContainsNoCase(const std::string& text, const std::string& word) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find(word) != std::string::npos;
}

// The three-digit code at the start of a reply line, 0 when there is none.
int CodeOf(const std::string& line) {
  if (line.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    char c = line[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return 0;
    // For "250-SIZE" the value grows from 2 to 25 to 250.
    code = code * 10 + (c - '0');
  }
  return code;
}

// A reply line continues the reply when a "-" follows its code.
bool IsLastLine(const std::string& line) { return line.size() < 4 || line[3] != '-'; }

}  // namespace

// Lines that did arrive take precedence over `problem`, so a reply cut off by a timeout shows its
// received part.
std::string SMTPClient::Reply::Text() const {
  if (lines.empty()) return problem.empty() ? std::string("no reply") : problem;
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += " / ";
    text += line;
  }
  return text;
}

SMTPClient::SMTPClient(SMTPSecurity security) : security_(std::move(security)) {}

SMTPClient::~SMTPClient() = default;

// The old line is cleared first, so a refused address leaves it empty, and that is what Deliver
// tests. The check must come before the address is put into the command, where a line break would
// start another command.
bool SMTPClient::SetRecipient(const std::string& address) {
  recipientLine_.clear();
  recipientRefusal_ = MailAddressRefusal("recipient", address);
  if (!recipientRefusal_.empty()) return false;
  recipientLine_ = "RCPT TO:<" + address + ">\r\n";
  return true;
}

bool SMTPClient::SetSender(const std::string& address) {
  senderLine_.clear();
  senderRefusal_ = MailAddressRefusal("sender", address);
  if (!senderRefusal_.empty()) return false;
  senderLine_ = "MAIL FROM:<" + address + ">\r\n";
  return true;
}

bool SMTPClient::SetCredentials(const std::string& user, const std::string& password) {
  user_ = user;
  password_ = password;
  return true;
}

// An empty text is accepted and leaves out the Subject line. A refused one sets subjectRefused_,
// which stops Deliver, because an empty subjectLine_ alone could not tell the two cases apart.
bool SMTPClient::SetSubject(const std::string& text) {
  subjectLine_.clear();
  subjectRefused_ = !IsSafeMailText(text);
  if (subjectRefused_) return false;
  if (!text.empty()) subjectLine_ = "Subject: " + text + "\r\n";
  return true;
}

// The flag is set before the lock is taken, while Deliver publishes socket_ before it reads the
// flag, so an abort at any moment is seen by one side or the other. Nothing resets the flag: a
// client once aborted delivers no further message.
void SMTPClient::Abort() {
  aborted_ = true;
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (socket_) socket_->Abort();
}

std::optional<SMTPClient::ServerAddress> SMTPClient::ParseServer(const std::string& text) {
  if (text.empty() || !IsSafeMailText(text) || text.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  ServerAddress address;
  // Without a colon rfind gives npos, so substr takes the whole text as the host and the default
  // port stays.
  auto colon = text.rfind(':');
  address.host = text.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = text.substr(colon + 1);
    // Five digits at most keep std::stoul within range; 99999 still gets through here and is
    // refused by the limit of 65535 below.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    unsigned long value = std::stoul(port);
    if (value == 0 || value > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
  }
  // A second colon is refused, so a bare IPv6 address is not accepted: "::1" splits into host ":"
  // and port 1, and ends here.
  if (address.host.empty() || address.host.find(':') != std::string::npos) return std::nullopt;
  return address;
}

std::string SMTPClient::CramMd5Response(const std::string& user, const std::string& password,
                                        const std::string& challenge) {
  return user + " " + sms::Md5Hex(sms::HmacMd5(password, challenge));
}

// `subjectLine` is empty or already ends in CRLF, so the CRLF added to it makes the empty line
// that closes the headers. A body of "a\n.b" becomes "a\r\n..b" before the terminator.
std::string SMTPClient::DataSection(const std::string& subjectLine, const std::string& body) {
  std::string data = subjectLine + "\r\n";
  bool lineStart = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r' || c == '\n') {
      // CR followed by LF counts as one line end; a lone CR or a lone LF counts as one too.
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      data += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') data += '.';
    data += c;
    lineStart = false;
  }
  // The terminator brings its own CRLF, so the final dot stands on a line of its own even when the
  // body does not end in a line break.
  data += "\r\n.\r\n";
  return data;
}

// The name goes into the EHLO and HELO lines, so one with a space or unsafe characters gives way
// to kUnknownHost. The result is kept, and a name given through SetHostName is used without this
// check.
const std::string& SMTPClient::HostName() {
  if (hostName_.empty()) {
    auto name = platform::HostName();
    hostName_ =
        name.ok() && !name->empty() && IsSafeMailText(*name) && name->find(' ') == std::string::npos
            ? *name
            : kUnknownHost;
  }
  return hostName_;
}

// The login note is added because a server may refuse the sender or recipient only for want of a
// login, and its own answer need not say so.
bool SMTPClient::Fail(const std::string& what) {
  std::string text = "SMTP server " + serverLabel_ + ": " + what;
  if (!authNote_.empty()) text += " (" + authNote_ + ")";
  SetError(text);
  return false;
}

// The caller supplies the CRLF. A partial send counts as failure, and connection_ must exist,
// which holds only during Deliver.
bool SMTPClient::SendLine(const std::string& line) {
  return connection_->Send(reinterpret_cast<const std::uint8_t*>(line.data()),
                           static_cast<int>(line.size())) == static_cast<int>(line.size());
}

// Collects lines until one has no "-" after its code: "250-a" and "250 b" make one reply with two
// lines and code 250. `timeoutMs` covers the whole reply, not each receive. A failure before the
// last line leaves the code at 0, which matches no expected code.
SMTPClient::Reply SMTPClient::ReadReply(int timeoutMs) {
  Reply reply;
  const std::uint64_t start = platform::TickMs();
  std::size_t taken = 0;
  for (;;) {
    // Every complete line already here.
    for (;;) {
      // `taken` marks the end of the lines already used, so the search resumes there and finds no
      // line twice.
      auto end = pending_.find('\n', taken);
      if (end == std::string::npos) break;
      std::string line = pending_.substr(taken, end - taken);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      taken = end + 1;
      reply.lines.push_back(line);
      if (IsLastLine(line)) {
        // Bytes behind the last line stay in pending_; Converse relies on this to notice data that
        // came along with the STARTTLS reply.
        pending_.erase(0, taken);
        reply.code = CodeOf(line);
        if (reply.code == 0) reply.problem = "a reply without a code";
        return reply;
      }
    }
    // Lines already taken are still in pending_ at this point, so the limit covers the whole reply
    // and also stops an endless run of continuation lines.
    if (pending_.size() > kMaxReplyBytes) {
      pending_.clear();
      reply.problem = "a reply too long to be one";
      return reply;
    }
    std::uint64_t elapsed = platform::TickMs() - start;
    if (elapsed >= static_cast<std::uint64_t>(timeoutMs)) {
      pending_.erase(0, taken);
      reply.problem = fmt::format("no reply within {} ms", timeoutMs);
      return reply;
    }
    // The time left is above zero here, because the check above returned otherwise.
    std::uint8_t chunk[kChunkBytes];
    int n = connection_->ReceiveWait(chunk, sizeof chunk,
                                     static_cast<std::uint32_t>(timeoutMs - elapsed));
    // Only a negative count means that the connection is gone; 0 appends nothing and the loop goes
    // round to the time check.
    if (n < 0) {
      pending_.erase(0, taken);
      reply.problem = "the connection closed";
      return reply;
    }
    pending_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
  }
}

// A timeout or a closed connection arrives here as code 0, so it takes the same path as a refusal,
// with the problem as its text.
bool SMTPClient::Step(const std::string& line, const char* what, int expected, int timeoutMs) {
  if (!SendLine(line)) return Fail(fmt::format("cannot send {}: the connection failed", what));
  Reply reply = ReadReply(timeoutMs);
  if (reply.code == expected) return true;
  return Fail(fmt::format("answered {} with: {}", what, reply.Text()));
}

SMTPClient::Reply SMTPClient::Ehlo() {
  // The flags are cleared because Converse calls this again after STARTTLS, and offers made before
  // encryption must not survive into the login.
  offersPlain_ = offersLogin_ = offersCramMd5_ = offersStartTls_ = false;
  Reply reply;
  if (!SendLine("EHLO " + HostName() + "\r\n")) return reply;
  reply = ReadReply(kShortWaitMs);
  if (reply.code != 250) return reply;
  for (const std::string& line : reply.lines) {
    if (CodeOf(line) != 250) continue;
    // Offset 4 skips the code and its separator, as in "250-AUTH LOGIN PLAIN".
    if (StartsWithNoCase(line, 4, "AUTH ")) {
      std::string rest = line.substr(4);
      offersPlain_ = offersPlain_ || ContainsNoCase(rest, "PLAIN");
      offersLogin_ = offersLogin_ || ContainsNoCase(rest, "LOGIN");
      offersCramMd5_ = offersCramMd5_ || ContainsNoCase(rest, "CRAM-MD5");
    } else if (line.size() == 12 && StartsWithNoCase(line, 4, "STARTTLS")) {
      // The length 12 is four characters of "250-" plus eight of the keyword, so a longer word
      // that begins with STARTTLS does not count.
      offersStartTls_ = true;
    }
  }
  return reply;
}

bool SMTPClient::StartTls(int timeoutMs) {
  platform::TlsCertificateProblem problem = platform::TlsCertificateProblem::kNone;
  // The label is "host:port" by now, so cutting at the last colon gives the host name: "mail:465"
  // becomes "mail".
  Status started = connection_->StartTls(
      {serverLabel_.substr(0, serverLabel_.rfind(':')), security_.caFile}, timeoutMs, &problem);
  SetCertificateProblem(problem);
  if (!started) return Fail(started.message() + "; nothing was sent");
  // Set only after a successful handshake; Authenticate lets LOGIN and PLAIN through on the
  // strength of it.
  secure_ = true;
  return true;
}

// The login methods return false without calling Fail, since Authenticate may still try another
// one.
bool SMTPClient::AuthCramMd5() {
  if (!SendLine("AUTH CRAM-MD5\r\n")) return false;
  Reply reply = ReadReply(kShortWaitMs);
  if (reply.code != 334) return false;
  // Code 334 was parsed from the last line, so that line exists and has at least the three
  // characters skipped here.
  std::string challenge = Base64Decode(reply.lines.back().substr(3));
  if (challenge.size() > kMaxChallengeBytes) {
    // The server waits for an answer to its challenge: "*" cancels the exchange.
    if (SendLine("*\r\n")) ReadReply(kShortWaitMs);
    return false;
  }
  if (!SendLine(Base64Encode(CramMd5Response(user_, password_, challenge)) + "\r\n")) return false;
  return ReadReply(kShortWaitMs).code == 235;
}

bool SMTPClient::AuthLogin() {
  if (!SendLine("AUTH LOGIN\r\n") || ReadReply(kShortWaitMs).code != 334) return false;
  if (!SendLine(Base64Encode(user_) + "\r\n")) return false;
  if (ReadReply(kShortWaitMs).code != 334) {
    // The reply to RSET is read and dropped, or the next command would take it for its own.
    if (SendLine("RSET\r\n")) ReadReply(kShortWaitMs);
    return false;
  }
  if (!SendLine(Base64Encode(password_) + "\r\n")) return false;
  return ReadReply(kShortWaitMs).code == 235;
}

// The credentials wait for the server's 334. User "ab" and password "cd" make six bytes before
// encoding: NUL, a, b, NUL, c, d. Building on std::string keeps the NULs, which a C string would
// end at.
bool SMTPClient::AuthPlain() {
  if (!SendLine("AUTH PLAIN\r\n") || ReadReply(kShortWaitMs).code != 334) return false;
  // RFC 4616: authorisation identity (none), user name and password, NUL-separated.
  if (!SendLine(Base64Encode(std::string(1, '\0') + user_ + '\0' + password_) + "\r\n")) {
    return false;
  }
  return ReadReply(kShortWaitMs).code == 235;
}

// Tries CRAM-MD5 first because it does not transmit the password itself. There is no result to
// check: without a login the conversation goes on, and the server decides at MAIL FROM or RCPT TO
// whether it accepts that.
void SMTPClient::Authenticate() {
  if (offersCramMd5_ && AuthCramMd5()) {
    authenticated_ = true;
    return;
  }
  // LOGIN and PLAIN carry the password itself: never in the clear unless the user allows it.
  const bool clearTextAllowed = secure_ || security_.allowPlainAuth;
  if (offersLogin_ && clearTextAllowed && AuthLogin()) {
    authenticated_ = true;
    return;
  }
  if (offersPlain_ && clearTextAllowed && AuthPlain()) {
    authenticated_ = true;
    return;
  }
  if ((offersLogin_ || offersPlain_) && !clearTextAllowed) {
    authNote_ =
        "the server offers no encryption, and the password is not sent by LOGIN or PLAIN over an "
        "unencrypted connection unless [SMTP] AllowPlainAuth is 1";
  } else if (offersLogin_ || offersPlain_ || offersCramMd5_) {
    authNote_ = "the login was refused";
  }
}

bool SMTPClient::Converse(const ServerAddress& address, const std::string& body, int timeoutMs) {
  // On this port the server says nothing until TLS is up, so waiting for the greeting first would
  // run into the timeout.
  if (address.port == security_.implicitTlsPort && !StartTls(timeoutMs)) return false;
  Reply greeting = ReadReply(timeoutMs);
  if (greeting.code != 220) return Fail("greeted with: " + greeting.Text());

  Reply ehlo = Ehlo();
  if (ehlo.code == 250) {
    // On the implicit-TLS port secure_ is already true, so TLS is not started a second time.
    if (offersStartTls_ && !secure_) {
      if (!SendLine("STARTTLS\r\n")) return Fail("cannot send STARTTLS: the connection failed");
      Reply ready = ReadReply(kShortWaitMs);
      if (ready.code != 220)
        return Fail("refused STARTTLS: " + ready.Text() + "; nothing was sent");
      // Bytes that came with the 220 before TLS were put there by someone else.
      if (!pending_.empty()) return Fail("sent more than its STARTTLS reply in the clear; refused");
      if (!StartTls(timeoutMs)) return false;
      // What the server offered in the clear no longer counts; the login relies on the list sent
      // under TLS.
      ehlo = Ehlo();
      if (ehlo.code != 250) return Fail("answered EHLO after STARTTLS with: " + ehlo.Text());
    }
    if (!user_.empty() && !password_.empty()) Authenticate();
  } else {
    // EHLO may have failed because the connection dropped; HELO is tried only while it still
    // stands. This path has no list of login methods, so it neither logs in nor starts TLS.
    if (!connection_->IsConnected()) return Fail("closed the connection after EHLO");
    if (!Step("HELO " + HostName() + "\r\n", "HELO", 250, kShortWaitMs)) return false;
  }

  if (!Step(senderLine_, "MAIL FROM", 250, timeoutMs)) return false;
  if (!Step(recipientLine_, "RCPT TO", 250, timeoutMs)) return false;
  if (!Step("DATA\r\n", "DATA", 354, timeoutMs)) return false;
  // Only the 250 after the final dot means that the server took the message.
  return Step(DataSection(subjectLine_, body), "the message", 250, timeoutMs);
}

bool SMTPClient::Deliver(const std::string& server, const std::string& body, int timeoutMs) {
  // Results of an earlier call are wiped first, pending_ included, so that leftover bytes cannot
  // pass for this server's greeting.
  SetError("");
  SetCertificateProblem(platform::TlsCertificateProblem::kNone);
  authNote_.clear();
  authenticated_ = secure_ = false;
  offersPlain_ = offersLogin_ = offersCramMd5_ = offersStartTls_ = false;
  pending_.clear();
  // Until the text is parsed, messages show it in escaped form, since it may hold control
  // characters.
  serverLabel_ = EscapedText(server);
  // An address that a setter refused reaches no command: nothing is sent, and the reason said.
  if (recipientLine_.empty()) return Fail(recipientRefusal_ + "; nothing was sent");
  if (senderLine_.empty()) return Fail(senderRefusal_ + "; nothing was sent");
  if (subjectRefused_) return Fail("the subject holds a line break; nothing was sent");
  auto address = ParseServer(server);
  if (!address) {
    SetError(server.empty() ? "no SMTP server is set"
                            : "the SMTP server \"" + EscapedText(server) +
                                  "\" is not HOST or HOST:PORT; nothing was sent");
    return false;
  }
  serverLabel_ = fmt::format("{}:{}", address->host, address->port);

  connection_ = std::make_unique<TCPSocket>();
  connection_->SetConnectTimeout(timeoutMs);
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    // Published before aborted_ is read below; the other order would let an abort slip in between
    // unnoticed.
    socket_ = connection_.get();
  }
  bool delivered = false;
  if (aborted_) {
    Fail("cancelled");
  } else if (!connection_->ConnectTo(address->host, address->port)) {
    Fail(connection_->LastError());
  } else {
    delivered = Converse(*address, body, timeoutMs);
    // QUIT comes after the outcome is settled, so a lost or odd reply to it does not undo a
    // delivery.
    if (connection_->IsOpen() && SendLine("QUIT\r\n")) ReadReply(kShortWaitMs);
    // Replaces the connection error that the abort caused. A message accepted before the abort
    // still counts as delivered.
    if (!delivered && aborted_) Fail("cancelled");
  }
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    // Must come before the socket is destroyed: once Abort can no longer see the pointer, the
    // reset below cannot pull the socket from under it.
    socket_ = nullptr;
  }
  connection_->Close();
  connection_.reset();
  return delivered;
}

}  // namespace tovrel
