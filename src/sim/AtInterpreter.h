#pragma once
// The simulated modem's AT command interpreter, as the Direct PPP link meets it: command lines
// ended by CR, echoed; "ATS110?" answered with the modem's address followed by "/"; "AT\APPP"
// answered with CONNECT, after which the line belongs to PPP; "AT\ZULPW=..." sets the modem's
// password and "AT&W" stores it. Also the escape sequence "+++" between guard times, which
// brings a modem in PPP mode back to command mode.

#include <cstdint>
#include <optional>
#include <string>

#include "sim/SerialLine.h"

namespace tovrel::sim {

class AtInterpreter {
 public:
  // The longest command line kept; longer ones are answered with ERROR.
  static constexpr std::size_t kMaxLine = 128;

  enum class Event {
    kNone,
    kStartPpp,     // CONNECT was sent: the following bytes are PPP
    kPasswordSet,  // Password() holds the new password
  };

  // `address` is what the S110 query returns before the "/".
  explicit AtInterpreter(std::string address, SimLog log);

  // One byte from the client in command mode; the echo and any reply are appended to `out`.
  Event Push(std::uint8_t byte, LineOutput& out);
  const std::string& Password() const { return password_; }
  // Forgets a partial command line (on entering command mode).
  void Reset() { line_.clear(); }

 private:
  Event Execute(const std::string& line, LineOutput& out);
  void Reply(const std::string& text, LineOutput& out) const;

  std::string address_;
  SimLog log_;
  std::string line_;
  bool overflow_ = false;
  bool echo_ = true;
  std::string password_;
};

// Hayes escape detection: "+++" with no other byte from the client for the guard time before
// the first "+" and after the last, and the three within the guard time of each other.
class EscapeDetector {
 public:
  static constexpr std::uint64_t kGuardMs = 1000;

  // Starts watching at `nowMs` (the line counts as quiet from then on).
  void Start(std::uint64_t nowMs);
  void Push(std::uint8_t byte, std::uint64_t nowMs);
  // True once, when the guard time after a "+++" has passed at `nowMs`.
  bool Poll(std::uint64_t nowMs);
  std::optional<std::uint64_t> NextDeadlineMs() const;

 private:
  std::uint64_t lastByteMs_ = 0;
  std::uint64_t lastPlusMs_ = 0;
  int pluses_ = 0;
};

}  // namespace tovrel::sim
