/*
 * Turns client bytes into AT command lines and replies, and separately watches a byte stream for
 * the timed escape sequence. Push gathers a line until CR and hands it to Execute, which appends
 * the reply and returns the event for the caller to act on. EscapeDetector has no clock of its
 * own: its caller passes the time to each call that needs it.
 */
#include "sim/AtInterpreter.h"

#include <cctype>

namespace tovrel::sim {
namespace {

constexpr std::uint8_t kCr = '\r';
constexpr std::uint8_t kLf = '\n';
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::size_t kMaxPassword = 16;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

AtInterpreter::AtInterpreter(std::string address, SimLog log)
    : address_(std::move(address)), log_(std::move(log)) {}

void AtInterpreter::Reply(const std::string& text, LineOutput& out) const {
  out.insert(out.end(), text.begin(), text.end());
}

AtInterpreter::Event AtInterpreter::Push(std::uint8_t byte, LineOutput& out) {
  // Echoed before any filtering, so LF, backspace and bytes too many for the line are echoed too.
  if (echo_) out.push_back(byte);
  if (byte == kLf) return Event::kNone;
  if (byte == kBackspace) {
    if (!line_.empty()) line_.pop_back();
    return Event::kNone;
  }
  if (byte != kCr) {
    if (line_.size() < kMaxLine) {
      line_.push_back(static_cast<char>(byte));
    } else {
      overflow_ = true;
    }
    return Event::kNone;
  }
  std::string line = std::move(line_);
  line_.clear();
  const bool overflow = overflow_;
  overflow_ = false;
  // Whatever came before "AT" on the line (noise, the rest of a frame) is not a command.
  const std::size_t at = Upper(line).find("AT");
  if (at == std::string::npos) return Event::kNone;
  if (overflow) {
    Reply("\r\nERROR\r\n", out);
    return Event::kNone;
  }
  return Execute(line.substr(at), out);
}

AtInterpreter::Event AtInterpreter::Execute(const std::string& line, LineOutput& out) {
  // Used for matching only; the password is cut from `line` so that its case survives.
  const std::string upper = Upper(line);
  if (log_) log_("at: " + line);
  if (upper == "AT" || upper == "ATZ" || upper == "AT&W") {
    Reply("\r\nOK\r\n", out);
    return Event::kNone;
  }
  if (upper == "ATE0" || upper == "ATE1") {
    // Takes effect from the next byte, since this command's CR has already been echoed.
    echo_ = upper == "ATE1";
    Reply("\r\nOK\r\n", out);
    return Event::kNone;
  }
  if (upper == "ATS110?") {
    Reply("\r\n" + address_ + "/\r\n\r\nOK\r\n", out);
    return Event::kNone;
  }
  if (upper == "AT\\APPP") {
    Reply("\r\nCONNECT\r\n", out);
    return Event::kStartPpp;
  }
  const std::string kSetPassword = "AT\\ZULPW=";
  if (upper.compare(0, kSetPassword.size(), kSetPassword) == 0) {
    std::string password = line.substr(kSetPassword.size());
    bool printable = !password.empty() && password.size() <= kMaxPassword;
    // Accepts 1 to 16 characters from 0x21 to 0x7E; a space or a control byte gives ERROR and
    // keeps the old password.
    for (char c : password) printable = printable && c > 0x20 && c < 0x7F;
    if (!printable) {
      Reply("\r\nERROR\r\n", out);
      return Event::kNone;
    }
    password_ = password;
    Reply("\r\nOK\r\n", out);
    return Event::kPasswordSet;
  }
  Reply("\r\nERROR\r\n", out);
  return Event::kNone;
}

void EscapeDetector::Start(std::uint64_t nowMs) {
  lastByteMs_ = nowMs;
  pluses_ = 0;
}

// With Start at 0, pluses at 1000, 1100 and 1200 give a count of 3, and Poll can first return true
// at 2200. A fourth plus sets the count back to 0.
void EscapeDetector::Push(std::uint8_t byte, std::uint64_t nowMs) {
  if (byte == '+') {
    if (pluses_ == 0 && nowMs - lastByteMs_ >= kGuardMs) {
      pluses_ = 1;
    } else if (pluses_ > 0 && pluses_ < 3 && nowMs - lastPlusMs_ < kGuardMs) {
      ++pluses_;
    } else {
      pluses_ = 0;
    }
    lastPlusMs_ = nowMs;
  } else {
    pluses_ = 0;
  }
  lastByteMs_ = nowMs;
}

bool EscapeDetector::Poll(std::uint64_t nowMs) {
  if (pluses_ != 3 || nowMs - lastPlusMs_ < kGuardMs) return false;
  pluses_ = 0;
  return true;
}

std::optional<std::uint64_t> EscapeDetector::NextDeadlineMs() const {
  if (pluses_ != 3) return std::nullopt;
  return lastPlusMs_ + kGuardMs;
}

}  // namespace tovrel::sim
