#pragma once
// The simulated modem on its serial line as the Direct PPP link meets it: the AT command
// interpreter until "AT\APPP", then the PPP peer until the client terminates PPP or escapes
// with "+++", with the over-the-air update service behind the peer. Fed bytes with the line
// rate the client set and the time they arrived; returns the bytes to send back.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/AtInterpreter.h"
#include "sim/OtaModem.h"
#include "sim/PppPeer.h"
#include "sim/SerialLine.h"

namespace tovrel::sim {

struct PppModemConfig {
  PppPeerConfig peer;
  // Answer only at this line rate (bit/s); 0 answers at any.
  unsigned baud = 0;
  // The modem's address in the S110 reply.
  std::string address = "10.0.0.1";
  // The update service behind the peer. Its password key follows "AT\ZULPW=".
  OtaModemConfig ota;
};

class PppModem {
 public:
  PppModem(PppModemConfig config, SimLog log);
  ~PppModem();

  // Bytes from the client, which has its end at `clientBaud` bit/s (0: unknown).
  void Receive(const std::uint8_t* bytes, std::size_t count, unsigned clientBaud,
               std::uint64_t nowMs, LineOutput& out);
  void Poll(std::uint64_t nowMs, LineOutput& out);
  std::optional<std::uint64_t> NextDeadlineMs() const;

  bool InPppMode() const { return peer_ != nullptr; }
  // Violations of the PPP peer and of the update service, over all sessions.
  unsigned Violations() const;
  const std::string& LastViolation() const { return lastViolation_; }
  // Commits accepted by the update service, over all sessions.
  unsigned Commits() const;
  const std::map<int, std::vector<std::uint8_t>>& CommittedImages() const;
  // The last PPP session ended with the client's Terminate-Request.
  bool ClientTerminated() const { return clientTerminated_; }
  // Whether every echo request sent so far was answered.
  bool EchoesAnswered() const;
  // Totals over all sessions.
  PppCounters Totals() const;
  // Frames until IPCP was open in the first session that got that far; 0 before.
  std::uint64_t FramesUntilFirstLinkUp() const { return firstFramesUntilUp_; }

 private:
  void EnterCommandMode(bool escaped, LineOutput& out);
  void NoteLinkUp();
  void EndSession();
  void Violation(const std::string& what);
  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

  PppModemConfig config_;
  SimLog log_;
  AtInterpreter at_;
  EscapeDetector escape_;
  std::unique_ptr<OtaModem> ota_;
  std::unique_ptr<PppPeer> peer_;
  unsigned violations_ = 0;
  unsigned pastOtaViolations_ = 0;
  unsigned pastCommits_ = 0;
  std::map<int, std::vector<std::uint8_t>> committed_;
  std::string lastViolation_;
  bool clientTerminated_ = false;
  unsigned echoesSent_ = 0;
  unsigned echoesAnswered_ = 0;
  PppCounters totals_;
  std::uint64_t firstFramesUntilUp_ = 0;
  unsigned wrongRate_ = 0;  // the last line rate that was not understood, to say it once
};

}  // namespace tovrel::sim
