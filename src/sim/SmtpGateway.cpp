/*
 * Runs an SMTP conversation on a background thread and turns each accepted message into an SMS,
 * which may trigger a four-byte acknowledgement. Options are checked first; then Start binds the
 * listener and launches Serve, which gives one connection at a time to a Session. The Session
 * reads lines, dispatches on the verb and keeps the login and envelope state that decides which
 * command may come next. DATA hands the body to Deliver, which parses the trigger and calls the
 * sender supplied by the owner. The owner's thread and the serving thread share the stop flag, the
 * counters and the mutex-guarded current connection.
 */
#include "sim/SmtpGateway.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/TcpSocket.h"
#include "platform/TlsStream.h"
#include "platform/UdpSocket.h"

namespace tovrel::sim {
namespace {

constexpr const char* kTriggerPrefix = "TarvexSMS::IP::";
// Deliver sends one of these two as the whole payload; they differ in the second byte, and its log
// line prints exactly four bytes.
const std::vector<std::uint8_t> kAck = {0x01, 0x01, 0x00, 0x00};
const std::vector<std::uint8_t> kBadAck = {0x01, 0x02, 0x00, 0x00};
constexpr const char* kMechanisms[] = {"LOGIN", "PLAIN", "CRAM-MD5"};

// The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
// char can hold.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Base64 of RFC 4648, written here so the gateway shares no code with the client it checks.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit digits. One or two bytes left over
// are padded: "M" (77) gives 77 >> 2 = 19 'T', then the low two bits shifted up, 16 'Q', so
// "TQ==".
std::string Encode64(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoding: only the alphabet, padding at the end, a length that is a multiple of four.
std::optional<std::string> Decode64(const std::string& text) {
  // Empty text passes this test and decodes to an empty string, not to a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last group and in its third or fourth place. It shifts in six
      // zero bits so the byte positions below stay the same.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const char* at = std::strchr(kAlphabet, c);
      // strchr also matches the terminating NUL of the alphabet, so NUL is refused by name. The
      // pad test refuses a digit after '=', as in "TQ=A".
      if (c == '\0' || at == nullptr || pad > 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(at - kAlphabet);
    }
    // Each '=' drops one output byte: "TQ==" has pad 2 and yields just the first byte, 77.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Lower-case, two digits for each byte (10 becomes "0a"). Auth compares the CRAM-MD5 digest with
// this text exactly, so upper-case digits from the client do not match.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// A dotted-decimal IPv4 address: four numbers 0..255 without leading zeros.
bool IsDottedAddress(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0')) return false;
    // At most three digits get here, so stoi cannot overflow.
    if (std::stoi(text.substr(start, digits)) > 255) return false;
    ++parts;
    if (parts < 4) {
      // A dot is required between numbers but not taken after the fourth; anything that follows it
      // fails the final length test.
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

// Splits at the last colon and resolves the host part to an IPv4 address. Port 0 is allowed here,
// unlike in a trigger, because the listener may let the system choose. The outputs are written
// only on success.
bool SplitHostPort(const std::string& text, std::string& ip, std::uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string digits = text.substr(colon + 1);
  // The five-digit limit keeps stoul from throwing on overflow; values such as 99999 are left to
  // the range test below.
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return false;
  }
  unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  auto resolved = platform::ResolveIpv4(text.substr(0, colon));
  if (!resolved) return false;
  ip = *resolved;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::optional<SmsTrigger> ParseSmsTrigger(const std::string& body) {
  const std::string prefix = kTriggerPrefix;
  if (body.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = body.substr(prefix.size());
  auto first = rest.find('/');
  auto second = first == std::string::npos ? first : rest.find('/', first + 1);
  if (first == std::string::npos || second == std::string::npos || first == 0) return std::nullopt;
  SmsTrigger trigger;
  trigger.tag = rest.substr(0, first);
  trigger.ip = rest.substr(first + 1, second - first - 1);
  std::string port = rest.substr(second + 1);
  // The address must be numeric, so no name lookup is made for an SMS. A leading zero in the port
  // is refused, which also excludes port 0.
  if (!IsDottedAddress(trigger.ip) || port.empty() || port.size() > 5 || port[0] == '0' ||
      !std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return std::nullopt;
  trigger.port = static_cast<std::uint16_t>(value);
  return trigger;
}

// CLI11 keeps references to these fields and fills them while parsing, so both structs must
// outlive the parse. The login list and the certificate pair go to `raw` because they still have
// to be split.
void AddSmtpGatewayOptions(CLI::App& app, SmtpGatewayOptions& o, SmtpGatewayArgs& raw) {
  app.add_option("--smtp", o.listen,
                 "also be the carrier's e-mail-to-SMS gateway: an SMTP server on HOST:PORT "
                 "(port 0 picks one)")
      ->type_name("HOST:PORT");
  app.add_option("--smtp-auth", raw.auth,
                 "require a login by one of these mechanisms (LOGIN, PLAIN, CRAM-MD5)")
      ->type_name("LIST");
  app.add_option("--smtp-user", o.user, "the login's user name")->type_name("TEXT");
  app.add_option("--smtp-password", o.password, "the login's password")->type_name("TEXT");
  app.add_option("--smtp-tls", raw.tls,
                 "offer STARTTLS with this PEM certificate and key; the login only after it")
      ->type_name("CERT,KEY");
  app.add_flag("--sms-no-ack", o.noAck, "the modem never answers the SMS trigger");
  app.add_flag("--sms-bad-ack", o.badAck, "the modem answers the trigger with 01 02 00 00");
  app.add_option("--smtp-ready-file", o.readyFile,
                 "write the gateway's HOST:PORT and a line feed once it listens")
      ->type_name("FILE");
}

// Must run after parsing and before Start, which reads the mechanisms and file names filled in
// here. On an error `o` may be left partly completed.
std::string CheckSmtpGatewayOptions(SmtpGatewayOptions& o, const SmtpGatewayArgs& raw) {
  bool used = !raw.auth.empty() || !raw.tls.empty() || !o.user.empty() || !o.password.empty() ||
              o.noAck || o.badAck || !o.readyFile.empty();
  // Without a listening address there is no gateway, so any other gateway option is reported
  // instead of being silently ignored.
  if (o.listen.empty()) return used ? "--smtp-* and --sms-* options need --smtp HOST:PORT" : "";
  if (o.noAck && o.badAck) return "--sms-no-ack and --sms-bad-ack exclude each other";
  std::string ip;
  std::uint16_t port = 0;
  // This is a check alone: the resolved address is discarded, and Start resolves it again.
  if (!SplitHostPort(o.listen, ip, port)) return "--smtp: '" + o.listen + "' is not HOST:PORT";
  o.mechanisms.clear();
  if (!raw.auth.empty()) {
    // The added comma ends the last name, so the loop needs no special case for it.
    // "login,plain,login" becomes LOGIN, PLAIN; an empty item, as in "LOGIN,,PLAIN", is refused as
    // an unknown name.
    std::string list = raw.auth + ",";
    for (std::size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
         start = comma + 1) {
      std::string name = Upper(list.substr(start, comma - start));
      if (std::find(std::begin(kMechanisms), std::end(kMechanisms), name) ==
          std::end(kMechanisms)) {
        return "--smtp-auth: '" + name + "' is not LOGIN, PLAIN or CRAM-MD5";
      }
      if (std::find(o.mechanisms.begin(), o.mechanisms.end(), name) == o.mechanisms.end()) {
        o.mechanisms.push_back(name);
      }
    }
    if (o.user.empty() || o.password.empty()) {
      return "--smtp-auth needs --smtp-user and --smtp-password";
    }
  } else if (!o.user.empty() || !o.password.empty()) {
    return "--smtp-user and --smtp-password need --smtp-auth";
  }
  if (!raw.tls.empty()) {
    // The first comma divides the pair, so the certificate's path cannot contain one while the
    // key's path can.
    auto comma = raw.tls.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == raw.tls.size()) {
      return "--smtp-tls: expected CERT,KEY";
    }
    o.certFile = raw.tls.substr(0, comma);
    o.keyFile = raw.tls.substr(comma + 1);
  }
  return "";
}

// One client's conversation: reads strict CRLF lines from the plain or TLS connection and
// answers them.
class SmtpGateway::Session {
 public:
  // Holds references only: the gateway and the socket must outlive the session, as they do in
  // Serve.
  Session(SmtpGateway& gateway, platform::TcpSocketHandle& socket)
      : gateway_(gateway), socket_(socket), options_(gateway.options_) {}

  // Greets first, as SMTP requires, then handles one command at a time until a handler returns
  // false. False means the connection must end; a refused command still returns true, so the
  // client may go on.
  void Run() {
    if (!Reply("220 " + std::string(kHostName) + " ESMTP SMS gateway ready")) return;
    for (;;) {
      std::string line;
      if (!ReadLine(line, kMaxCommandLine)) return;
      std::string verb = Upper(line.substr(0, line.find(' ')));
      std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      // For AUTH just the mechanism is logged, since the rest of the line can carry the
      // credentials.
      gateway_.Log("C: " + (verb == "AUTH" ? "AUTH " + Upper(arg.substr(0, arg.find(' '))) : line));
      bool go = true;
      if (verb == "EHLO" || verb == "HELO") {
        go = Hello(verb, arg);
      } else if (verb == "STARTTLS") {
        go = StartTls(arg);
      } else if (verb == "AUTH") {
        go = Auth(arg);
      } else if (verb == "MAIL") {
        go = Mail(arg);
      } else if (verb == "RCPT") {
        go = Rcpt(arg);
      } else if (verb == "DATA") {
        go = Data(arg);
      } else if (verb == "RSET") {
        ResetTransaction();
        go = Reply("250 2.0.0 Reset");
      } else if (verb == "NOOP") {
        go = Reply("250 2.0.0 OK");
      } else if (verb == "QUIT") {
        Reply("221 2.0.0 Bye");
        if (tls_) tls_->Close();
        return;
      } else {
        gateway_.Violation("unknown command: " + verb);
        go = Reply("500 5.5.2 Command not recognised");
      }
      if (!go) return;
    }
  }

 private:
  // A partial send counts as failure, because the client would otherwise wait for the rest of a
  // reply.
  bool Send(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    int n = tls_ ? tls_->Send(bytes, text.size()) : socket_.Send(bytes, text.size());
    return n == static_cast<int>(text.size());
  }

  bool Reply(const std::string& line) {
    // Challenges (334) stay out of the log; every other reply is recorded before it is sent.
    if (line.compare(0, 4, "334 ") != 0) gateway_.Log("S: " + line);
    return Send(line + "\r\n");
  }

  // One line without its CRLF. False when the client closed, went quiet for kIdleMs, or sent
  // a line longer than `limit` (then answered and dropped).
  bool ReadLine(std::string& line, std::size_t limit) {
    for (;;) {
      // Buffered bytes are used before the socket is read, so several commands arriving together
      // are answered one by one in order.
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        // The limit includes CRLF: with 512, a line of 510 characters has its LF at index 511 and
        // just fits.
        if (end + 1 > limit) return TooLong();
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.empty() || line.back() != '\r') {
          gateway_.Violation("a line ended with a bare LF");
          Reply("500 5.5.2 Lines must end with CRLF");
          return false;
        }
        line.pop_back();
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos) {
          gateway_.Violation("a bare CR or NUL inside a line");
          Reply("500 5.5.2 Bare CR or NUL in a line");
          return false;
        }
        return true;
      }
      // Without this test a client that never sends LF would make the buffer grow without end;
      // here it can pass the limit by at most one chunk.
      if (buffer_.size() > limit) return TooLong();
      std::uint8_t chunk[2048];
      int n;
      if (tls_) {
        n = tls_->Receive(chunk, sizeof chunk, kIdleMs);
      } else {
        int ready = socket_.WaitReadable(kIdleMs);
        n = ready <= 0 ? ready : socket_.Receive(chunk, sizeof chunk);
        // Readable with zero bytes means the peer closed. It becomes -1 because 0 stands for an
        // idle timeout below.
        if (n == 0 && ready > 0) n = -1;
      }
      if (n == 0) {
        Reply("421 4.4.2 Idle too long, closing");
        return false;
      }
      if (n < 0) {
        // Leftover bytes are an unfinished line, which is a violation; closing between lines is
        // not.
        if (!buffer_.empty()) gateway_.Violation("the client closed in the middle of a line");
        return false;
      }
      buffer_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
  }

  // The result is false in every case, so ReadLine can return it directly and end the session.
  bool TooLong() {
    gateway_.Violation("a line longer than the protocol allows");
    Reply("500 5.5.2 Line too long");
    return false;
  }

  // Drops the envelope but keeps the greeting and login state, so a client can send another
  // message without logging in again.
  void ResetTransaction() {
    from_.reset();
    recipients_.clear();
  }

  // With a certificate configured, login is held back until TLS is active; without one it is
  // offered on the plain connection.
  bool AuthOffered() const {
    return !options_.mechanisms.empty() && (tls_ || options_.certFile.empty());
  }

  // Either greeting discards a message in progress. HELO gets a single line and leaves extended_
  // false, which makes STARTTLS and AUTH refuse until an EHLO.
  bool Hello(const std::string& verb, const std::string& arg) {
    if (arg.empty()) return Reply("501 5.5.4 Syntax: " + verb + " hostname");
    hello_ = true;
    extended_ = verb == "EHLO";
    ResetTransaction();
    if (!extended_) return Reply(std::string("250 ") + kHostName);
    std::vector<std::string> lines = {kHostName, fmt::format("SIZE {}", kMaxMessage)};
    if (!options_.certFile.empty() && !tls_) lines.push_back("STARTTLS");
    if (AuthOffered()) {
      std::string auth = "AUTH";
      for (const auto& m : options_.mechanisms) auth += " " + m;
      lines.push_back(auth);
    }
    lines.push_back("8BITMIME");
    // A hyphen after the code announces another line, a space marks the last. With a certificate
    // and a login, before TLS, the client sees the host name, SIZE 65536, STARTTLS and "250
    // 8BITMIME", but no AUTH.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!Reply((i + 1 < lines.size() ? "250-" : "250 ") + lines[i])) return false;
    }
    return true;
  }

  bool StartTls(const std::string& arg) {
    if (options_.certFile.empty()) return Reply("502 5.5.1 STARTTLS not offered");
    if (tls_) return Reply("503 5.5.1 TLS already active");
    if (!arg.empty()) return Reply("501 5.5.4 Syntax: STARTTLS");
    if (!hello_ || !extended_) return Reply("503 5.5.1 Send EHLO first");
    if (!buffer_.empty()) {
      // Whatever came with the command would be taken as if it had come over TLS.
      gateway_.Violation("commands pipelined after STARTTLS");
      Reply("554 5.5.1 Nothing may follow STARTTLS before the handshake");
      return false;
    }
    // This reply must leave before the handshake and in plain text, which it does because tls_ is
    // still null.
    if (!Reply("220 2.0.0 Ready to start TLS")) return false;
    auto started = platform::StartTlsServer(socket_, gateway_.credentials_, 10000);
    if (!started.ok()) {
      gateway_.Log("TLS: " + started.message());
      // After a failed handshake the two sides no longer agree on what the bytes mean, so the
      // connection is given up without a reply.
      return false;
    }
    // From here on Send and ReadLine go through TLS.
    tls_ = std::move(started.value());
    gateway_.Log("TLS: " + tls_->Description());
    // RFC 3207: the session starts over.
    hello_ = extended_ = authenticated_ = false;
    ResetTransaction();
    return true;
  }

  // The client's answer to a 334 challenge, decoded; nothing when it cancelled or sent
  // something that is not Base64 (both answered here).
  std::optional<std::string> Challenge(const std::string& challenge) {
    if (!Reply("334 " + Encode64(challenge))) return std::nullopt;
    std::string line;
    if (!ReadLine(line, kMaxAuthLine)) {
      // Tells Auth that the connection is finished; the other empty results below have been
      // answered and let the session continue.
      closed_ = true;
      return std::nullopt;
    }
    // A lone asterisk is the client's way to cancel. It is tested before decoding, where it would
    // count as bad Base64.
    if (line == "*") {
      Reply("501 5.7.0 Authentication cancelled");
      return std::nullopt;
    }
    auto decoded = Decode64(line);
    if (!decoded) {
      gateway_.Violation("an AUTH response that is not Base64");
      Reply("501 5.5.2 Cannot decode the response");
      return std::nullopt;
    }
    return decoded;
  }

  // Refuses in order: no login configured, no EHLO, already logged in, TLS still needed, mechanism
  // not offered. Then it runs the exchange, which ends with a verdict, an error already answered,
  // or a lost connection.
  bool Auth(const std::string& arg) {
    if (options_.mechanisms.empty()) return Reply("502 5.5.1 AUTH not offered");
    if (!hello_ || !extended_) return Reply("503 5.5.1 Send EHLO first");
    if (authenticated_) return Reply("503 5.5.1 Already authenticated");
    std::string mechanism = Upper(arg.substr(0, arg.find(' ')));
    std::string initial = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
    if (!AuthOffered()) {
      gateway_.Violation("AUTH " + mechanism + " before STARTTLS");
      return Reply("538 5.7.11 Encryption required for requested authentication mechanism");
    }
    if (std::find(options_.mechanisms.begin(), options_.mechanisms.end(), mechanism) ==
        options_.mechanisms.end()) {
      return Reply("504 5.5.4 Unrecognised authentication type");
    }
    std::optional<std::string> initialDecoded;
    if (!initial.empty()) {
      initialDecoded = Decode64(initial);
      // In CRAM-MD5 the server speaks first, so a response sent along with the command cannot
      // answer any challenge.
      if (!initialDecoded || mechanism == "CRAM-MD5") {
        gateway_.Violation("AUTH " + mechanism + " with a bad initial response");
        return Reply("501 5.5.2 Cannot decode the response");
      }
    }
    std::optional<bool> accepted;  // nothing: the exchange ended without a verdict
    if (mechanism == "LOGIN") {
      // An initial response takes the place of the user name, leaving only the password to ask
      // for.
      auto user = initial.empty() ? Challenge("Username:") : initialDecoded;
      // A wrong user name is not reported at this point; the verdict comes after the password and
      // covers both.
      auto password = user ? Challenge("Password:") : std::nullopt;
      if (password) accepted = *user == options_.user && *password == options_.password;
    } else if (mechanism == "PLAIN") {
      // The empty challenge merely invites the client to send its single response.
      auto response = initial.empty() ? Challenge("") : initialDecoded;
      if (response) {
        // Text before the first NUL, the authorization identity, is ignored. For NUL "user" NUL
        // "pw" the separators are at 0 and 5, so the user is the four characters from 1 and the
        // password starts at 6.
        auto first = response->find('\0');
        auto second = first == std::string::npos ? first : response->find('\0', first + 1);
        if (second == std::string::npos) {
          gateway_.Violation("an AUTH PLAIN response that is not NUL, user, NUL, password");
          if (!Reply("501 5.5.2 Cannot split the response")) return false;
        } else {
          accepted = response->substr(first + 1, second - first - 1) == options_.user &&
                     response->substr(second + 1) == options_.password;
        }
      }
    } else {
      std::random_device random;
      // Random number and tick count make the challenge differ between attempts, so that an
      // earlier response does not fit a later one.
      std::string challenge = fmt::format("<{}.{}@{}>", random(), platform::TickMs(), kHostName);
      auto response = Challenge(challenge);
      if (response) {
        // Splitting at the last space lets the user name contain spaces, as the hex digest has
        // none.
        auto space = response->rfind(' ');
        // The HMAC is keyed with the password and covers the challenge before its Base64 encoding,
        // the text the client sees after decoding.
        auto digest = platform::SystemHmacMd5(options_.password, challenge);
        accepted = space != std::string::npos && digest.ok() &&
                   response->substr(0, space) == options_.user &&
                   response->substr(space + 1) == Hex(*digest);
      }
    }
    if (closed_) return false;
    // No verdict means the client already has its reply; a second one would put replies and
    // commands out of step.
    if (!accepted) return true;
    authenticated_ = *accepted;
    return Reply(*accepted ? "235 2.7.0 Authentication successful"
                           : "535 5.7.8 Authentication credentials invalid");
  }

  // The address in "FROM:<...>" or "TO:<...>" (an optional parameter list may follow).
  std::optional<std::string> PathOf(const std::string& arg, const std::string& keyword) {
    // The keyword is matched in either case and '<' must follow at once. In "FROM:<a@b> SIZE=10"
    // the '>' is at 9, so three characters from 6 give "a@b"; the parameters are accepted but not
    // used.
    if (Upper(arg.substr(0, keyword.size() + 1)) != keyword + "<") return std::nullopt;
    auto close = arg.find('>', keyword.size() + 1);
    if (close == std::string::npos) return std::nullopt;
    if (close + 1 < arg.size() && arg[close + 1] != ' ') return std::nullopt;
    return arg.substr(keyword.size() + 1, close - keyword.size() - 1);
  }

  bool Mail(const std::string& arg) {
    if (!hello_) return Reply("503 5.5.1 Send EHLO or HELO first");
    // The one login check for mail: RCPT needs a sender and DATA needs a recipient, so neither
    // gets past a missing login.
    if (!options_.mechanisms.empty() && !authenticated_) {
      return Reply("530 5.7.0 Authentication required");
    }
    if (from_) return Reply("503 5.5.1 Sender already given");
    auto path = PathOf(arg, "FROM:");
    if (!path) return Reply("501 5.5.4 Syntax: MAIL FROM:<address>");
    // An empty path, "FROM:<>", is a valid sender; the optional tells it apart from no sender at
    // all.
    from_ = *path;
    return Reply("250 2.1.0 Sender OK");
  }

  bool Rcpt(const std::string& arg) {
    if (!from_) return Reply("503 5.5.1 Send MAIL FROM first");
    auto path = PathOf(arg, "TO:");
    if (!path) return Reply("501 5.5.4 Syntax: RCPT TO:<address>");
    // Requires text on both sides of the first '@' but does not test that the left part is a
    // number.
    auto at = path->find('@');
    if (at == std::string::npos || at == 0 || at + 1 == path->size()) {
      return Reply("550 5.1.3 The gateway takes NUMBER@DOMAIN");
    }
    // Repeated recipients are kept, and each one later gets its own delivery.
    recipients_.push_back(*path);
    return Reply("250 2.1.5 Recipient OK");
  }

  bool Data(const std::string& arg) {
    if (!arg.empty()) return Reply("501 5.5.4 Syntax: DATA");
    // A recipient can exist only after MAIL, so this test covers the missing sender too.
    if (recipients_.empty()) return Reply("503 5.5.1 Send RCPT TO first");
    if (!Reply("354 End data with <CR><LF>.<CR><LF>")) return false;
    std::vector<std::string> lines;
    std::size_t size = 0;
    for (;;) {
      std::string line;
      if (!ReadLine(line, 1000)) return false;
      // The end mark is tested before the extra dot is removed; otherwise a line sent as ".."
      // would become "." and end the message early.
      if (line == ".") break;
      if (!line.empty() && line[0] == '.') line.erase(0, 1);
      // Two is added for the CRLF that ReadLine removed.
      size += line.size() + 2;
      if (size > kMaxMessage) return Reply("552 5.3.4 Message too big");
      lines.push_back(line);
    }
    // Headers up to the first empty line; the SMS is the body.
    std::size_t i = 0;
    std::string subject;
    // Without an empty line everything counts as headers and the body stays empty. A later Subject
    // line replaces an earlier one.
    while (i < lines.size() && !lines[i].empty()) {
      if (Upper(lines[i].substr(0, 8)) == "SUBJECT:") {
        subject = lines[i].substr(8);
        if (!subject.empty() && subject[0] == ' ') subject.erase(0, 1);
      }
      ++i;
    }
    std::string body;
    // Lines are joined with CRLF and none is added at the end. An empty last line still leaves a
    // trailing CRLF, and a trigger followed by one is not recognised.
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      if (k > i + 1) body += "\r\n";
      body += lines[k];
    }
    // The client is answered before delivery, so its 250 says nothing about the acknowledgement.
    // If the reply cannot be sent, the message is neither counted nor delivered.
    if (!Reply(fmt::format("250 2.0.0 Queued as SMS to {}", recipients_.front()))) return false;
    gateway_.messages_.fetch_add(1);
    for (const std::string& to : recipients_) Deliver(to, subject, body);
    ResetTransaction();
    return true;
  }

  // The modem behind `to` receives the SMS `body`.
  void Deliver(const std::string& to, const std::string& subject, const std::string& body) {
    gateway_.Log(fmt::format("SMS to {} (subject \"{}\"): {}", to, subject, body));
    auto trigger = ParseSmsTrigger(body);
    if (!trigger) {
      gateway_.Violation("the SMS is not a trigger TarvexSMS::IP::TAG/ADDRESS/PORT; ignored");
      return;
    }
    // Tested after parsing, so a malformed trigger is still a violation when acknowledgements are
    // off.
    if (options_.noAck) {
      gateway_.Log("trigger received; no acknowledgement (--sms-no-ack)");
      return;
    }
    const auto& bytes = options_.badAck ? kBadAck : kAck;
    // A missing sender is treated like a failed send: it shows in the log, and the SMTP client is
    // not told.
    bool sent = gateway_.ack_ && gateway_.ack_(trigger->ip, trigger->port, bytes);
    gateway_.Log(fmt::format("{} {:02X} {:02X} {:02X} {:02X} to {}:{}",
                             sent ? "acknowledgement" : "cannot send the acknowledgement", bytes[0],
                             bytes[1], bytes[2], bytes[3], trigger->ip, trigger->port));
  }

  SmtpGateway& gateway_;
  platform::TcpSocketHandle& socket_;
  const SmtpGatewayOptions& options_;
  // Null while the connection is plain; once set it stays for the rest of the session.
  std::unique_ptr<platform::TlsStream> tls_;
  std::string buffer_;  // received, not yet taken as lines
  bool hello_ = false;
  bool extended_ = false;
  bool authenticated_ = false;
  bool closed_ = false;
  std::optional<std::string> from_;
  std::vector<std::string> recipients_;
};

SmtpGateway::SmtpGateway(const SmtpGatewayOptions& options, AckSender ack, LogSink log)
    : options_(options), ack_(std::move(ack)), log_(std::move(log)) {}

// Any early return destroys the half-built gateway, so the destructor has to cope with a missing
// listener and a thread that never started.
Result<std::unique_ptr<SmtpGateway>> SmtpGateway::Start(const SmtpGatewayOptions& options,
                                                        AckSender ack, LogSink log) {
  using Out = Result<std::unique_ptr<SmtpGateway>>;
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<SmtpGateway> gateway(new SmtpGateway(options, std::move(ack), std::move(log)));
  std::string ip;
  std::uint16_t port = 0;
  if (!SplitHostPort(options.listen, ip, port)) {
    return Out::Error("--smtp: '" + options.listen + "' is not HOST:PORT");
  }
  if (!options.certFile.empty()) {
    // Loaded before the port is opened, so unusable PEM files are reported without ever listening.
    auto loaded = platform::LoadTlsServerCredentials(options.certFile, options.keyFile);
    if (!loaded.ok()) return loaded.status();
    gateway->credentials_ = std::move(loaded.value());
  }
  auto opened = platform::OpenTcpSocket();
  if (!opened.ok()) return opened.status();
  gateway->listener_ = std::move(opened.value());
  if (Status s = gateway->listener_->Bind(port, ip); !s) return s;
  if (Status s = gateway->listener_->Listen(8); !s) return s;
  std::uint16_t bound = 0;
  // With port 0 the real port is known only after binding, so the address is read back from the
  // socket.
  if (Status s = gateway->listener_->LocalAddress(ip, bound); !s) return s;
  gateway->address_ = fmt::format("{}:{}", ip, bound);
  // Written after Listen, so whoever waits for the file can connect at once, even before Serve
  // reaches its first Accept.
  if (!options.readyFile.empty()) {
    Status s = platform::ReplaceFileAtomically(options.readyFile, gateway->address_ + "\n", 0644);
    if (!s) return s;
  }
  // Started last, because Serve uses the listener and credentials set above. The raw pointer stays
  // valid since the destructor joins the thread.
  gateway->thread_ = std::thread([g = gateway.get()] { g->Serve(); });
  return gateway;
}

SmtpGateway::~SmtpGateway() {
  // Set before the mutex is taken: Serve then either sees the flag under the lock and leaves, or
  // has already published its connection, which is shut down below. Either way the join does not
  // wait for a client.
  stopping_ = true;
  if (listener_) listener_->Shutdown();
  {
    std::lock_guard<std::mutex> lock(currentMutex_);
    if (current_) current_->Shutdown();
  }
  if (thread_.joinable()) thread_.join();
}

void SmtpGateway::Serve() {
  while (!stopping_) {
    auto accepted = listener_->Accept(-1);
    if (!accepted.ok()) return;
    // A success without a connection just goes back to test the stop flag.
    if (!accepted.value()) continue;
    std::unique_ptr<platform::TcpSocketHandle> connection = std::move(accepted.value());
    std::string peer;
    std::uint16_t peerPort = 0;
    // A failed lookup affects the log line only; the client is still served.
    if (!connection->PeerAddress(peer, peerPort).ok()) peer = "an unknown address";
    Log(fmt::format("connection from {}:{}", peer, peerPort));
    {
      std::lock_guard<std::mutex> lock(currentMutex_);
      if (stopping_) return;
      current_ = connection.get();
    }
    // The temporary Session, with its TLS stream, is gone when this statement ends, before the
    // socket below it is shut down.
    Session(*this, *connection).Run();
    {
      std::lock_guard<std::mutex> lock(currentMutex_);
      // Cleared under the lock before the connection is destroyed, or the destructor could shut
      // down a socket that no longer exists.
      current_ = nullptr;
    }
    connection->Shutdown();
    Log("connection closed");
  }
}

// Runs on the serving thread while the owner may read the total, hence the atomic counter.
void SmtpGateway::Violation(const std::string& what) {
  violations_.fetch_add(1);
  Log("violation: " + what);
}

// An empty sink is allowed and drops the line. The calls come from the serving thread, so a sink
// that shares data with other threads needs its own locking.
void SmtpGateway::Log(const std::string& line) const {
  if (log_) log_(line);
}

}  // namespace tovrel::sim
