/*
 * Plays a modem at the end of a serial line. While there is no peer, the bytes taken go to the AT
 * interpreter; its PPP event creates a peer, and from then on bytes go there, so peer_ itself
 * tells the mode. The way back, by the +++ escape or by the end of PPP, leads through
 * EnterCommandMode, which adds the session's counters to the running totals before it destroys the
 * peer. The peer works on the update service in ota_ by reference, and that service is replaced
 * only in command mode, when no peer exists.
 */
#include "sim/PppModem.h"

#include <fmt/format.h>

#include "sim/ModemPasswordKey.h"

namespace tovrel::sim {

PppModem::PppModem(PppModemConfig config, SimLog log)
    : config_(std::move(config)),
      log_(std::move(log)),
      at_(config_.address, log_),
      ota_(std::make_unique<OtaModem>(config_.ota, log_)) {}

PppModem::~PppModem() = default;

void PppModem::Violation(const std::string& what) {
  ++violations_;
  lastViolation_ = what;
  Log("VIOLATION: " + what);
}

unsigned PppModem::Violations() const {
  // violations_ holds what was reported about PPP sessions; services replaced by a password change
  // left their counts in pastOtaViolations_.
  return violations_ + pastOtaViolations_ + ota_->Violations();
}

unsigned PppModem::Commits() const { return pastCommits_ + ota_->Commits(); }

const std::map<int, std::vector<std::uint8_t>>& PppModem::CommittedImages() const {
  return ota_->Commits() > 0 ? ota_->CommittedImages() : committed_;
}

bool PppModem::EchoesAnswered() const {
  // The live session counts on top of the ended ones, so this is false while an echo reply is
  // still on its way and true when nothing was sent.
  unsigned sent = echoesSent_ + (peer_ && peer_->EchoSent() ? 1 : 0);
  unsigned answered = echoesAnswered_ + (peer_ && peer_->EchoAnswered() ? 1 : 0);
  return sent == answered;
}

PppCounters PppModem::Totals() const {
  PppCounters t = totals_;
  if (peer_) {
    const PppCounters& c = peer_->counters();
    t.bytesIn += c.bytesIn;
    t.bytesOut += c.bytesOut;
    t.framesIn += c.framesIn;
    t.framesOut += c.framesOut;
    t.udpPayloadIn += c.udpPayloadIn;
    t.udpPayloadOut += c.udpPayloadOut;
  }
  // This one is not a sum: it stays with the first session that got its link up.
  t.framesUntilUp = firstFramesUntilUp_;
  return t;
}

void PppModem::EndSession() {
  if (!peer_) return;
  const PppCounters& c = peer_->counters();
  totals_.bytesIn += c.bytesIn;
  totals_.bytesOut += c.bytesOut;
  totals_.framesIn += c.framesIn;
  totals_.framesOut += c.framesOut;
  totals_.udpPayloadIn += c.udpPayloadIn;
  totals_.udpPayloadOut += c.udpPayloadOut;
  if (peer_->EchoSent()) {
    ++echoesSent_;
    if (peer_->EchoAnswered()) {
      ++echoesAnswered_;
    } else {
      Violation("the client never answered the modem's echo request");
    }
  }
  clientTerminated_ = peer_->TerminatedByClient();
  peer_.reset();
}

void PppModem::EnterCommandMode(bool escaped, LineOutput& out) {
  // Must come before EndSession, which destroys the peer this reads.
  NoteLinkUp();
  EndSession();
  at_.Reset();
  Log(escaped ? "at: back in command mode after +++" : "at: PPP ended; back in command mode");
  // After the escape the modem answers OK; after PPP it has hung up.
  const std::string text = escaped ? "\r\nOK\r\n" : "\r\nNO CARRIER\r\n";
  out.insert(out.end(), text.begin(), text.end());
}

void PppModem::NoteLinkUp() {
  if (peer_ && firstFramesUntilUp_ == 0) firstFramesUntilUp_ = peer_->counters().framesUntilUp;
}

void PppModem::Receive(const std::uint8_t* bytes, std::size_t count, unsigned clientBaud,
                       std::uint64_t nowMs, LineOutput& out) {
  if (config_.baud != 0 && clientBaud != config_.baud) {
    // At another rate the modem's receiver sees only noise.
    if (wrongRate_ != clientBaud) {
      wrongRate_ = clientBaud;
      Log(fmt::format("line: bytes at {} bit/s, which the modem does not take (it answers at {})",
                      clientBaud, config_.baud));
    }
    return;
  }
  // A chunk at the right rate lets the next wrong one be logged again, even at the same wrong rate
  // as before.
  wrongRate_ = 0;
  // Byte by byte, since a byte can change the mode: what follows the PPP command in the same chunk
  // already belongs to the peer.
  for (std::size_t i = 0; i < count; ++i) {
    if (!peer_) {
      switch (at_.Push(bytes[i], out)) {
        case AtInterpreter::Event::kStartPpp:
          Log("at: PPP mode");
          peer_ = std::make_unique<PppPeer>(config_.peer, *ota_, log_,
                                            [this](const std::string& what) { Violation(what); });
          escape_.Start(nowMs);
          peer_->Start(nowMs, out);
          break;
        case AtInterpreter::Event::kPasswordSet: {
          Log("at: the modem's password is now \"" + at_.Password() + "\"");
          // The old service's counts and images are saved first, because the replacement below
          // destroys it.
          pastOtaViolations_ += ota_->Violations();
          pastCommits_ += ota_->Commits();
          if (ota_->Commits() > 0) committed_ = ota_->CommittedImages();
          config_.ota.passwordKey = ModemPasswordKey(at_.Password());
          ota_ = std::make_unique<OtaModem>(config_.ota, log_);
          break;
        }
        case AtInterpreter::Event::kNone:
          break;
      }
      continue;
    }
    // The detector only watches; the peer still gets the plus signs, and the escape takes effect
    // in Poll.
    escape_.Push(bytes[i], nowMs);
    peer_->Receive(&bytes[i], 1, nowMs, out);
    if (peer_->Ended()) EnterCommandMode(false, out);
  }
  NoteLinkUp();
}

void PppModem::Poll(std::uint64_t nowMs, LineOutput& out) {
  if (peer_ && escape_.Poll(nowMs)) {
    EnterCommandMode(true, out);
    return;
  }
  if (peer_) {
    peer_->Poll(nowMs, out);
    NoteLinkUp();
    if (peer_->Ended()) EnterCommandMode(false, out);
    return;
  }
  // Without PPP the update service's answers have nowhere to go.
  if (auto due = ota_->NextTimerMs(); due && *due <= nowMs) ota_->OnTimer(nowMs);
}

std::optional<std::uint64_t> PppModem::NextDeadlineMs() const {
  if (!peer_) return ota_->NextTimerMs();
  std::optional<std::uint64_t> due = peer_->NextDeadlineMs();
  if (auto e = escape_.NextDeadlineMs(); e && (!due || *e < *due)) due = e;
  return due;
}

}  // namespace tovrel::sim
