/*
 * Plays the modem's end of a PPP link: it negotiates LCP and IPCP with the client, then carries
 * UDP datagrams to and from the update service. Received bytes pass from Push, which collects a
 * frame, through FrameDone and Decode to Control or Ip. Control hands negotiation packets to one
 * of two Negotiation objects, which act on the peer only through hooks; LCP's up hook opens IPCP,
 * whose up hook lets IP traffic through. What is sent ends in SendFrame, which appends to the
 * caller's buffer. Time and buffer come in with each Start, Receive or Poll call and must be bound
 * before anything runs.
 */
#include "sim/PppPeer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tovrel::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFlag = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;
constexpr std::uint16_t kLcp = 0xC021;
constexpr std::uint16_t kIpcp = 0x8021;
constexpr std::uint16_t kIp = 0x0021;
// One bit for each control byte 00 to 1F: a set bit means that byte must be escaped. This is the
// map in force until another is agreed.
constexpr std::uint32_t kAllControls = 0xFFFFFFFF;

// Codes of LCP and IPCP packets.
constexpr std::uint8_t kConfReq = 1, kConfAck = 2, kConfNak = 3, kConfRej = 4;
constexpr std::uint8_t kTermReq = 5, kTermAck = 6, kCodeRej = 7, kProtoRej = 8;
constexpr std::uint8_t kEchoReq = 9, kEchoRep = 10, kDiscardReq = 11;

// RFC 1661's counters and timer.
constexpr std::uint64_t kRestartMs = 3000;
// Counts the first request as well: with one every 3000 ms, a silent client is given up 30 seconds
// after the first.
constexpr int kMaxConfigure = 10;
constexpr int kMaxFailure = 5;
// The longest frame taken: the default MRU of 1500, address, control, protocol and FCS.
constexpr std::size_t kMaxFrameContent = 1500 + 2 + 2 + 2;

constexpr std::uint16_t kEchoIdentifier = 0x5456;
constexpr std::uint16_t kEchoSequence = 1;
constexpr char kEchoData[] = "abcdefghijklmnopqrstuvwabcdefghi";

// The FCS-16 of RFC 1662, bit by bit: the modem's side checks, it does not race.
std::uint16_t Fcs(const std::uint8_t* bytes, std::size_t count) {
  // The result is not complemented, so the same loop serves both ways: SendFrame complements it to
  // send, FrameDone runs it over the received FCS too and compares with a constant.
  std::uint16_t fcs = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    fcs = static_cast<std::uint16_t>(fcs ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      fcs = static_cast<std::uint16_t>((fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1);
    }
  }
  return fcs;
}

// One's-complement sum of 16-bit words, not yet complemented, folded.
std::uint32_t OnesSum(const std::uint8_t* bytes, std::size_t count, std::uint32_t sum = 0) {
  // An odd last byte counts as the high half of a word. A sum carried in must therefore cover
  // whole words, as the 12-byte pseudo-header does. Folding adds the carry back: FFFF + 0002 =
  // 10001 becomes 0002.
  for (std::size_t i = 0; i < count; i += 2) {
    std::uint32_t word = static_cast<std::uint32_t>(bytes[i]) << 8;
    if (i + 1 < count) word |= bytes[i + 1];
    sum += word;
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum;
}
// Over data that already holds its correct checksum this gives 0, which is how received headers
// and messages are tested.
std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t count, std::uint32_t sum = 0) {
  return static_cast<std::uint16_t>(~OnesSum(bytes, count, sum) & 0xFFFF);
}
// The UDP pseudo-header's sum.
std::uint32_t PseudoSum(std::uint32_t source, std::uint32_t destination, std::size_t udpLength) {
  const std::uint8_t pseudo[12] = {static_cast<std::uint8_t>(source >> 24),
                                   static_cast<std::uint8_t>(source >> 16),
                                   static_cast<std::uint8_t>(source >> 8),
                                   static_cast<std::uint8_t>(source),
                                   static_cast<std::uint8_t>(destination >> 24),
                                   static_cast<std::uint8_t>(destination >> 16),
                                   static_cast<std::uint8_t>(destination >> 8),
                                   static_cast<std::uint8_t>(destination),
                                   0,
                                   17,
                                   static_cast<std::uint8_t>(udpLength >> 8),
                                   static_cast<std::uint8_t>(udpLength)};
  return OnesSum(pseudo, sizeof pseudo);
}

// Returns 32 bits so that Be32 can shift the upper half by 16 without losing it. Neither function
// checks a length: the caller must have 2 or 4 bytes there.
std::uint32_t Be16(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0] << 8 | at[1]);
}
std::uint32_t Be32(const std::uint8_t* at) { return Be16(at) << 16 | Be16(at + 2); }

std::string Dotted(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string HexText(const std::uint8_t* bytes, std::size_t count, std::size_t most = 24) {
  std::string text;
  for (std::size_t i = 0; i < count && i < most; ++i) text += fmt::format("{:02X} ", bytes[i]);
  if (count > most) text += "...";
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Text that a client writes to a modem it thinks is in command mode ("\rATS110?\r"): printable
// characters and line ends only, with "AT" in it.
bool LooksLikeAtText(const Bytes& bytes) {
  bool at = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t c = bytes[i];
    if (c != '\r' && c != '\n' && (c < 0x20 || c > 0x7E)) return false;
    if (i + 1 < bytes.size() && (c == 'A' || c == 'a') &&
        (bytes[i + 1] == 'T' || bytes[i + 1] == 't')) {
      at = true;
    }
  }
  return at;
}

// Options of a packet: each (type, length, value...).
struct Option {
  std::uint8_t type;
  Bytes bytes;  // the whole option, type and length included
};
// Splits a list by each option's length byte, which counts the type and itself, hence the minimum
// of 2. For example 02 06 00 00 00 00 07 02 gives option 2 with 6 bytes and option 7 with 2. An
// empty list is valid. On false, `options` may hold the part read so far.
bool ParseOptions(const Bytes& data, std::vector<Option>& options) {
  options.clear();
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 2) return false;
    const std::size_t length = data[at + 1];
    if (length < 2 || length > data.size() - at) return false;
    options.push_back({data[at], Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                       data.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  return true;
}

const char* CodeName(std::uint8_t code) {
  switch (code) {
    case kConfReq:
      return "Configure-Request";
    case kConfAck:
      return "Configure-Ack";
    case kConfNak:
      return "Configure-Nak";
    case kConfRej:
      return "Configure-Reject";
    case kTermReq:
      return "Terminate-Request";
    case kTermAck:
      return "Terminate-Ack";
    case kCodeRej:
      return "Code-Reject";
    case kProtoRej:
      return "Protocol-Reject";
    case kEchoReq:
      return "Echo-Request";
    case kEchoRep:
      return "Echo-Reply";
    default:
      return "packet";
  }
}

// The option negotiation automaton of RFC 1661, as the modem runs it for LCP and for IPCP. The
// modem never closes a layer itself; the client's Terminate-Request ends the session.
class Negotiation {
 public:
  // kStarting lasts until Open. kAckRcvd means only the client has acknowledged, kAckSent only the
  // modem; kOpened needs both. kStopped follows a Terminate-Request or too many unanswered
  // requests.
  enum class State { kStarting, kReqSent, kAckRcvd, kAckSent, kOpened, kStopped };

  // All hooks must be set, since the automaton calls them unchecked and an empty std::function
  // throws. A layer with nothing to do passes an empty lambda.
  struct Hooks {
    // Asked again for each request sent, so what `adjust` changed shows up in the next one.
    std::function<Bytes()> options;  // our request's options
    // The client's request: returns the reply code (Ack, Nak or Reject) and fills `reply`
    // with its options; 0 drops the request (a violation was reported).
    std::function<std::uint8_t(const std::vector<Option>& options, Bytes& reply)> check;
    // After our Configure-Ack went out.
    std::function<void(const std::vector<Option>& options)> ackSent;
    // The client's Nak or Reject of our request; false when it does not fit what we asked.
    std::function<bool(std::uint8_t code, const std::vector<Option>& options)> adjust;
    // The client acknowledged our request.
    std::function<void(const std::vector<Option>& options)> acked;
    std::function<void(std::uint8_t code, std::uint8_t id, const Bytes& data)> send;
    std::function<void()> up, down, finished;
    // The client's Terminate-Request was answered (finished follows).
    std::function<void()> terminated;
    std::function<void(const std::string&)> violation, log;
  };

  Negotiation(std::string name, Hooks hooks) : name_(std::move(name)), h_(std::move(hooks)) {}

  State state() const { return state_; }

  // Can be called again after the layer was open, as LCP does to IPCP each time it comes up. The
  // identifier runs on, so a late answer to an older request does not fit the new one.
  void Open(std::uint64_t nowMs) {
    restarts_ = kMaxConfigure;
    failures_ = 0;
    SendRequest(nowMs);
    state_ = State::kReqSent;
  }

  // A packet of this protocol: `data` is what follows the 4-byte header within its length.
  void Packet(std::uint8_t code, std::uint8_t id, const Bytes& data, std::uint64_t nowMs) {
    if (state_ == State::kStarting) {
      h_.violation(fmt::format("{} {} before the modem opened {}", name_, CodeName(code), name_));
      return;
    }
    std::vector<Option> options;
    if (code >= kConfReq && code <= kConfRej && !ParseOptions(data, options)) {
      h_.violation(fmt::format("{} {} with a malformed option list: {}", name_, CodeName(code),
                               HexText(data.data(), data.size())));
      return;
    }
    switch (code) {
      case kConfReq:
        OnRequest(id, data, options, nowMs);
        break;
      case kConfAck:
        OnAck(id, data, options, nowMs);
        break;
      case kConfNak:
      case kConfRej:
        OnNakOrReject(code, id, options, nowMs);
        break;
      case kTermReq:
        // The Ack goes out first, while the session still runs; the hooks below may end it.
        h_.send(kTermAck, id, {});
        if (state_ == State::kOpened) h_.down();
        state_ = State::kStopped;
        timing_ = false;
        h_.log(fmt::format("{} terminated by the client", name_));
        h_.terminated();
        h_.finished();
        break;
      case kTermAck:
        // A Terminate-Ack nobody asked for means the client has dropped the layer, so it is
        // negotiated again. In the other states it is ignored.
        if (state_ == State::kOpened) {
          h_.down();
          SendRequest(nowMs);
          state_ = State::kReqSent;
        }
        break;
      default:
        break;
    }
  }

  void Poll(std::uint64_t nowMs) {
    if (!timing_ || nowMs < dueMs_) return;
    // Open leaves 9 of the 10 requests. Opened at 0 ms and polled on time, they go out at 0, 3000
    // and so on to 27000 ms, and at 30000 ms the layer gives up.
    if (restarts_ > 0) {
      h_.log(fmt::format("{}: no answer within {} ms, asking again", name_, kRestartMs));
      SendRequest(nowMs);
      // The acknowledgement received was for the request just replaced, so it no longer counts. In
      // kAckSent nothing changes: the modem's own Ack still stands.
      if (state_ == State::kAckRcvd) state_ = State::kReqSent;
      return;
    }
    h_.log(fmt::format("{}: gave up after {} requests", name_, kMaxConfigure));
    timing_ = false;
    state_ = State::kStopped;
    h_.finished();
  }

  // No deadline while the layer is open, stopped or not yet started, as the timer runs only during
  // negotiation.
  std::optional<std::uint64_t> DeadlineMs() const {
    if (!timing_) return std::nullopt;
    return dueMs_;
  }

 private:
  void SendRequest(std::uint64_t nowMs) {
    // Kept as sent, because OnAck accepts only an exact copy.
    lastRequest_ = h_.options();
    h_.send(kConfReq, ++id_, lastRequest_);
    --restarts_;
    timing_ = true;
    dueMs_ = nowMs + kRestartMs;
  }

  void OnRequest(std::uint8_t id, const Bytes&, const std::vector<Option>& options,
                 std::uint64_t nowMs) {
    // The reply is settled first, then a fresh request is sent if the layer was open or stopped,
    // then come the reply and the new state. The `check` hook judges the options; this method only
    // keeps the count of Naks and the state.
    Bytes reply;
    std::uint8_t code = h_.check(options, reply);
    if (code == 0) return;
    // After an acknowledgement five Naks are sent as they are; the sixth becomes a Reject. A
    // Reject in between does not reset the count.
    if (code == kConfNak && ++failures_ > kMaxFailure) {
      // Max-Failure: what the client keeps asking for is rejected instead.
      Bytes rejected;
      std::vector<Option> naked;
      // A Nak holds the modem's proposed values, but a Reject must repeat the client's own bytes,
      // so the options are matched by type and copied from the request.
      ParseOptions(reply, naked);
      for (const Option& o : options) {
        for (const Option& n : naked) {
          if (n.type == o.type) rejected.insert(rejected.end(), o.bytes.begin(), o.bytes.end());
        }
      }
      code = kConfRej;
      reply = rejected;
    }
    const bool ack = code == kConfAck;
    if (ack) failures_ = 0;
    // A new request on an open layer takes it down and starts over. After kStopped it revives the
    // layer; this concerns IPCP, since a stopped LCP ends the whole session.
    if (state_ == State::kOpened || state_ == State::kStopped) {
      if (state_ == State::kOpened) h_.down();
      restarts_ = kMaxConfigure;
      SendRequest(nowMs);
    }
    h_.send(code, id, reply);
    if (ack) h_.ackSent(options);
    switch (state_) {
      case State::kAckRcvd:
        // Without an Ack the state stays kAckRcvd: the client's acknowledgement is still good and
        // only its next request is awaited.
        if (ack) {
          state_ = State::kOpened;
          timing_ = false;
          h_.up();
        }
        break;
      default:
        state_ = ack ? State::kAckSent : State::kReqSent;
        break;
    }
  }

  void OnAck(std::uint8_t id, const Bytes& data, const std::vector<Option>& options,
             std::uint64_t nowMs) {
    // Identifier and options must both equal the last request. An Ack for a request that has since
    // been repeated is reported as well, because its identifier is older.
    if (id != id_ || data != lastRequest_) {
      h_.violation(fmt::format(
          "{} Configure-Ack (identifier {}, options {}) does not match the modem's request "
          "(identifier {}, options {})",
          name_, id, HexText(data.data(), data.size()), id_,
          HexText(lastRequest_.data(), lastRequest_.size())));
      return;
    }
    switch (state_) {
      case State::kReqSent:
        restarts_ = kMaxConfigure;
        state_ = State::kAckRcvd;
        h_.acked(options);
        break;
      // A second Ack for the same request is unexpected, so the modem drops the first and asks
      // again.
      case State::kAckRcvd:
        SendRequest(nowMs);
        state_ = State::kReqSent;
        break;
      case State::kAckSent:
        restarts_ = kMaxConfigure;
        state_ = State::kOpened;
        timing_ = false;
        h_.acked(options);
        h_.up();
        break;
      case State::kOpened:
        h_.down();
        SendRequest(nowMs);
        state_ = State::kReqSent;
        break;
      default:
        break;
    }
  }

  void OnNakOrReject(std::uint8_t code, std::uint8_t id, const std::vector<Option>& options,
                     std::uint64_t nowMs) {
    if (id != id_) {
      h_.violation(fmt::format("{} {} with identifier {}, but the modem's request was {}", name_,
                               CodeName(code), id, id_));
      return;
    }
    // On false the state and the timer stay as they are, so a pending request is simply repeated
    // when its time is up.
    if (!h_.adjust(code, options)) return;
    switch (state_) {
      case State::kReqSent:
      case State::kAckRcvd:
        restarts_ = kMaxConfigure;
        SendRequest(nowMs);
        state_ = State::kReqSent;
        break;
      case State::kAckSent:
        restarts_ = kMaxConfigure;
        SendRequest(nowMs);
        break;
      case State::kOpened:
        h_.down();
        SendRequest(nowMs);
        state_ = State::kReqSent;
        break;
      default:
        break;
    }
  }

  std::string name_;
  Hooks h_;
  State state_ = State::kStarting;
  std::uint8_t id_ = 0;
  Bytes lastRequest_;
  int restarts_ = kMaxConfigure;
  int failures_ = 0;
  bool timing_ = false;
  std::uint64_t dueMs_ = 0;
};

}  // namespace

// The hooks capture `this`, so an Impl must stay where it was built; PppPeer holds it by pointer.
// The flags below are public for PppPeer to read and are written only inside this class.
class PppPeer::Impl {
 public:
  // Building the hooks in the initializer list is possible because they only capture `this`; none
  // may run before Start, when all members exist.
  Impl(const PppPeerConfig& config, OtaModem& ota, SimLog log, ViolationSink violation)
      : config_(config),
        ota_(ota),
        log_(std::move(log)),
        violation_(std::move(violation)),
        lcp_("LCP", LcpHooks()),
        ipcp_("IPCP", IpcpHooks()) {
    offerMagic_ = config_.sendMagic;
    offerCompression_ = config_.askCompression;
    requestMap_ = config_.accm;
  }

  void Start(std::uint64_t nowMs, LineOutput& out) {
    Bind(nowMs, out);
    Log("ppp: the modem starts LCP");
    lcp_.Open(nowMs);
  }

  void Receive(const std::uint8_t* bytes, std::size_t count, std::uint64_t nowMs, LineOutput& out) {
    Bind(nowMs, out);
    counters_.bytesIn += count;
    for (std::size_t i = 0; i < count && !ended_; ++i) Push(bytes[i]);
  }

  void Poll(std::uint64_t nowMs, LineOutput& out) {
    Bind(nowMs, out);
    if (ended_) return;
    lcp_.Poll(nowMs);
    ipcp_.Poll(nowMs);
    if (auto due = ota_.NextTimerMs(); due && *due <= nowMs) {
      for (auto& reply : ota_.OnTimer(nowMs)) SendUdp(reply);
    }
  }

  std::optional<std::uint64_t> NextDeadlineMs() const {
    if (ended_) return std::nullopt;
    std::optional<std::uint64_t> due;
    for (auto d : {lcp_.DeadlineMs(), ipcp_.DeadlineMs(), ota_.NextTimerMs()}) {
      if (d && (!due || *d < *due)) due = d;
    }
    return due;
  }

  // Set by LCP's `finished` hook and never cleared; the peer then takes no more bytes and runs no
  // timers.
  bool ended_ = false;
  bool terminatedByClient_ = false;
  bool ipcpOpen_ = false;
  bool echoSent_ = false;
  bool echoAnswered_ = false;
  PppCounters counters_;

 private:
  // out_ points to the caller's buffer and is good only until the call returns. Each entry point
  // that can send must therefore bind before any hook or timer runs.
  void Bind(std::uint64_t nowMs, LineOutput& out) {
    nowMs_ = nowMs;
    out_ = &out;
  }
  void Log(const std::string& line) const {
    if (log_) log_(line);
  }
  void Verbose(const std::string& line) const {
    if (config_.verbose) Log(line);
  }
  void Violation(const std::string& what) { violation_(what); }

  // --- framing ------------------------------------------------------------------------------

  void Push(std::uint8_t byte) {
    if (hunting_) {
      if (byte == kFlag) {
        hunting_ = false;
        ClearFrame();
      }
      return;
    }
    if (byte == kFlag) {
      if (frame_.empty() && !escaped_ && !tooLong_) return;  // flags between frames
      FrameDone();
      ClearFrame();
      return;
    }
    // The rest is thrown away up to the next flag, so frame_ never grows past the limit by more
    // than one byte.
    if (tooLong_) return;
    if (escaped_) {
      // 7D 5E stands for 7E, for example. An escaped byte is not held against the map.
      frame_.push_back(static_cast<std::uint8_t>(byte ^ 0x20));
      escaped_ = false;
    } else if (byte == kEscape) {
      escaped_ = true;
    } else {
      // The test for less than 0x20 also keeps the shift within 32 bits. Only the first offender
      // is kept, and it is reported when the frame is complete, because the bytes may yet turn out
      // to be command text.
      if (byte < 0x20 && ((receiveMap_ >> byte) & 1) != 0 && !unescaped_) unescaped_ = byte;
      frame_.push_back(byte);
    }
    if (frame_.size() > kMaxFrameContent) tooLong_ = true;
  }

  void ClearFrame() {
    frame_.clear();
    escaped_ = false;
    tooLong_ = false;
    unescaped_.reset();
  }

  void FrameDone() {
    ++counters_.framesIn;
    if (escaped_) {
      Log("ppp: the client aborted a frame (7D 7E)");
      return;
    }
    if (tooLong_) {
      Violation(fmt::format("a frame longer than the MRU of 1500 bytes"));
      return;
    }
    // F0B8 is what the loop leaves after good content followed by its complemented FCS, low byte
    // first. Under 2 bytes there is no FCS to test.
    const bool fcsGood = frame_.size() >= 2 && Fcs(frame_.data(), frame_.size()) == 0xF0B8;
    // Comes before the report on unescaped bytes: the carriage return in "\rATS110?\r" would
    // otherwise count as one under the initial map.
    if (!fcsGood && LooksLikeAtText(frame_)) {
      // A client probing for command mode; a modem in PPP mode takes it as line noise.
      Verbose("ppp: command text on the PPP line, not a frame: ignored");
      return;
    }
    if (unescaped_) {
      Violation(fmt::format("control byte 0x{:02X} left unescaped under the map {:08X}: {}",
                            *unescaped_, receiveMap_, HexText(frame_.data(), frame_.size())));
      return;
    }
    if (!fcsGood) {
      Violation(fmt::format("a frame with a wrong FCS: {}", HexText(frame_.data(), frame_.size())));
      return;
    }
    Decode(Bytes(frame_.begin(), frame_.end() - 2));
  }

  void Decode(const Bytes& c) {
    std::size_t at = 0;
    bool addressControl = false;
    if (c.size() >= 2 && c[0] == 0xFF) {
      if (c[1] != 0x03) {
        Violation(fmt::format("control field {:02X} instead of 03", c[1]));
        return;
      }
      at = 2;
      addressControl = true;
    } else if (!receiveAcfc_) {
      Violation(fmt::format(
          "a frame without address and control fields, which the modem did not ask for: {}",
          HexText(c.data(), c.size())));
      return;
    }
    if (at >= c.size()) {
      Violation("a frame without a protocol field");
      return;
    }
    std::uint16_t protocol;
    // An odd first byte is a whole compressed protocol number, an even one is the upper half of
    // two: 21 alone means 0021, C0 21 means LCP. The modem takes the short form only if its own
    // request for it was acknowledged.
    if (c[at] & 1) {
      if (!receivePfc_) {
        Violation(
            fmt::format("a one-byte protocol field {:02X}, which the modem did not ask for: {}",
                        c[at], HexText(c.data(), c.size())));
        return;
      }
      protocol = c[at];
      at += 1;
    } else {
      if (c.size() - at < 2) {
        Violation("a frame that ends inside its protocol field");
        return;
      }
      protocol = static_cast<std::uint16_t>(Be16(c.data() + at));
      at += 2;
    }
    const Bytes info(c.begin() + static_cast<std::ptrdiff_t>(at), c.end());
    switch (protocol) {
      case kLcp:
        // LCP keeps these fields even when both sides agreed to leave them out; SendFrame holds to
        // the same rule for the modem's own LCP frames.
        if (!addressControl) {
          Violation("an LCP frame without address and control fields");
          return;
        }
        Control(kLcp, info);
        break;
      case kIpcp:
        if (lcp_.state() != Negotiation::State::kOpened) {
          Violation("an IPCP packet before LCP is open");
          return;
        }
        Control(kIpcp, info);
        break;
      case kIp:
        if (!ipcpOpen_) {
          Violation("an IP packet before IPCP is open");
          return;
        }
        Ip(info);
        break;
      default:
        Violation(
            fmt::format("a frame of protocol {:04X}, which the modem does not speak", protocol));
        // The Protocol-Reject returns the protocol number and the whole content, and goes out only
        // while LCP is open.
        if (lcp_.state() == Negotiation::State::kOpened) {
          Bytes data{static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol)};
          data.insert(data.end(), info.begin(), info.end());
          SendControl(kLcp, kProtoRej, ++lcpOtherId_, data);
        }
        break;
    }
  }

  void SendFrame(std::uint16_t protocol, const Bytes& info, bool defaultMap) {
    Bytes content;
    if (!(sendAcfc_ && protocol != kLcp)) {
      content.push_back(0xFF);
      content.push_back(0x03);
    }
    if (sendPfc_ && protocol <= 0xFF) {
      content.push_back(static_cast<std::uint8_t>(protocol));
    } else {
      content.push_back(static_cast<std::uint8_t>(protocol >> 8));
      content.push_back(static_cast<std::uint8_t>(protocol));
    }
    content.insert(content.end(), info.begin(), info.end());
    // Taken over the content before escaping, and sent low byte first, so that the receiver's run
    // ends in F0B8. The two FCS bytes are escaped like the rest.
    const std::uint16_t fcs = static_cast<std::uint16_t>(~Fcs(content.data(), content.size()));
    content.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    content.push_back(static_cast<std::uint8_t>(fcs >> 8));
    const std::uint32_t map = defaultMap ? kAllControls : sendMap_;
    LineOutput& out = *out_;
    const std::size_t start = out.size();
    if (config_.doubleFlag) {
      out.push_back(kFlag);
      out.push_back(kFlag);
    } else if (out.empty() || out.back() != kFlag) {
      // Frames sent back to back share a flag.
      out.push_back(kFlag);
    }
    for (std::uint8_t b : content) {
      // 7E becomes 7D 5E and 7D becomes 7D 5D under any map; 11 becomes 7D 31 only if bit 17 of
      // the map is set.
      if (b == kFlag || b == kEscape || (b < 0x20 && ((map >> b) & 1) != 0)) {
        out.push_back(kEscape);
        out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
      } else {
        out.push_back(b);
      }
    }
    out.push_back(kFlag);
    counters_.bytesOut += out.size() - start;
    ++counters_.framesOut;
  }

  // The length field counts the 4 header bytes: one 6-byte option makes it 10. Codes above
  // Code-Reject, such as echo replies, go out under the agreed map like other traffic.
  void SendControl(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& data) {
    Bytes info{code, id, static_cast<std::uint8_t>((data.size() + 4) >> 8),
               static_cast<std::uint8_t>(data.size() + 4)};
    info.insert(info.end(), data.begin(), data.end());
    Verbose(fmt::format("ppp: {} {} {} to the client", protocol == kLcp ? "LCP" : "IPCP",
                        CodeName(code), id));
    // Negotiation packets of LCP go out as though nothing had been agreed.
    SendFrame(protocol, info, protocol == kLcp && code >= kConfReq && code <= kCodeRej);
  }

  void Control(std::uint16_t protocol, const Bytes& info) {
    const char* name = protocol == kLcp ? "LCP" : "IPCP";
    if (info.size() < 4) {
      Violation(fmt::format("an {} packet shorter than its header", name));
      return;
    }
    const std::uint8_t code = info[0];
    const std::uint8_t id = info[1];
    const std::size_t length = Be16(info.data() + 2);
    if (length < 4 || length > info.size()) {
      Violation(fmt::format("an {} {} whose length {} does not fit its {} bytes", name,
                            CodeName(code), length, info.size()));
      return;
    }
    // Octets beyond the length are padding.
    const Bytes data(info.begin() + 4, info.begin() + static_cast<std::ptrdiff_t>(length));
    Verbose(fmt::format("ppp: {} {} {} from the client", name, CodeName(code), id));
    Negotiation& layer = protocol == kLcp ? lcp_ : ipcp_;
    if (code >= kConfReq && code <= kTermAck) {
      layer.Packet(code, id, data, nowMs_);
      return;
    }
    if (protocol == kLcp && code == kEchoReq) {
      // Outside the open state, or without the 4 magic number bytes, the request is dropped
      // without an answer or a report.
      if (lcp_.state() == Negotiation::State::kOpened && data.size() >= 4) {
        Bytes reply = data;
        // The client's magic number gives way to the modem's own, high byte first; the data after
        // it goes back unchanged.
        for (int i = 0; i < 4; ++i) {
          reply[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(Magic() >> (24 - 8 * i));
        }
        SendControl(kLcp, kEchoRep, id, reply);
      }
      return;
    }
    if (protocol == kLcp && (code == kEchoRep || code == kDiscardReq)) return;
    if (code == kCodeRej || (protocol == kLcp && code == kProtoRej)) {
      Violation(fmt::format("an {} {} for something the modem sent: {}", name, CodeName(code),
                            HexText(data.data(), data.size())));
      return;
    }
    Violation(fmt::format("an {} packet with the unknown code {}", name, code));
    // Returns the rejected packet with its header but without the padding. The identifier comes
    // from a counter apart from that of the requests.
    SendControl(protocol, kCodeRej, protocol == kLcp ? ++lcpOtherId_ : ++ipcpOtherId_,
                Bytes(info.begin(), info.begin() + static_cast<std::ptrdiff_t>(length)));
  }

  // 0 stands for "no magic number", the value in echo replies once the option is withdrawn or was
  // never offered.
  std::uint32_t Magic() const { return offerMagic_ ? magic_ : 0; }

  // --- LCP ----------------------------------------------------------------------------------

  Negotiation::Hooks LcpHooks() {
    Negotiation::Hooks h;
    h.options = [this] { return LcpOptions(); };
    // Answers with one kind of reply only: a Reject if any option is refused, else a Nak if a
    // value is unwelcome, else an Ack. The client has to drop the rejected options before it hears
    // of the others.
    h.check = [this](const std::vector<Option>& options, Bytes& reply) -> std::uint8_t {
      Bytes rejects, naks;
      // Each request is judged from the defaults, since an option left out means just that: every
      // control byte escaped and nothing compressed. The values wait as pending until the Ack has
      // gone out.
      pendingMap_ = kAllControls;
      pendingPfc_ = pendingAcfc_ = false;
      for (const Option& o : options) {
        const std::size_t length = o.bytes.size();
        auto add = [&](Bytes& to, const Bytes& what) {
          to.insert(to.end(), what.begin(), what.end());
        };
        switch (o.type) {
          case 1:  // MRU
            if (length != 4) return Malformed("LCP", o);
            break;
          case 2:  // ACCM
            if (length != 6) return Malformed("LCP", o);
            // The configuration can pick one option to refuse or to counter. A Nak offers
            // kPppNakMap, and a request that already has this map is accepted, so the exchange
            // ends once the client gives in.
            if (config_.rejectOption == 2) {
              add(rejects, o.bytes);
            } else if (config_.nakOption == 2 && Be32(o.bytes.data() + 2) != kPppNakMap) {
              add(naks, {2, 6, static_cast<std::uint8_t>(kPppNakMap >> 24),
                         static_cast<std::uint8_t>(kPppNakMap >> 16),
                         static_cast<std::uint8_t>(kPppNakMap >> 8),
                         static_cast<std::uint8_t>(kPppNakMap)});
            }
            pendingMap_ = Be32(o.bytes.data() + 2);
            break;
          case 7:
          case 8:
            if (length != 2) return Malformed("LCP", o);
            if (config_.rejectOption == o.type) {
              add(rejects, o.bytes);
            } else if (config_.nakOption == o.type) {
              // There is no value to propose, so the option itself goes back. A client that keeps
              // asking for it gets a Reject after five Naks.
              add(naks, o.bytes);
            }
            (o.type == 7 ? pendingPfc_ : pendingAcfc_) = true;
            break;
          // This includes the magic number, type 5: the modem may offer one but takes none.
          default:
            add(rejects, o.bytes);
            break;
        }
      }
      if (!rejects.empty()) {
        reply = rejects;
        return kConfRej;
      }
      if (!naks.empty()) {
        reply = naks;
        return kConfNak;
      }
      Bytes all;
      for (const Option& o : options) all.insert(all.end(), o.bytes.begin(), o.bytes.end());
      reply = all;
      return kConfAck;
    };
    h.ackSent = [this](const std::vector<Option>&) {
      // What the client asked for holds for every frame after the acknowledgement.
      sendMap_ = pendingMap_;
      sendPfc_ = pendingPfc_;
      sendAcfc_ = pendingAcfc_;
      Log(fmt::format("ppp: LCP: the modem sends under the map {:08X}{}{}", sendMap_,
                      sendPfc_ ? ", protocol compressed" : "",
                      sendAcfc_ ? ", without address and control" : ""));
    };
    // Applies the client's objections to what the next request will offer. False means the reply
    // named something the modem had not asked for; it is reported and no new request is sent at
    // once.
    h.adjust = [this](std::uint8_t code, const std::vector<Option>& options) {
      Bytes asked = LcpOptions();
      std::vector<Option> ours;
      ParseOptions(asked, ours);
      for (const Option& o : options) {
        auto mine = std::find_if(ours.begin(), ours.end(),
                                 [&](const Option& m) { return m.type == o.type; });
        // A Reject has to repeat the option byte for byte, while a Nak may bring another value for
        // a type that was asked for.
        if (mine == ours.end() || (code == kConfRej && mine->bytes != o.bytes)) {
          Violation(
              fmt::format("LCP {} names option {} ({}), which the modem did not ask for that way",
                          CodeName(code), o.type, HexText(o.bytes.data(), o.bytes.size())));
          return false;
        }
        if (code == kConfRej) {
          if (o.type == 2) offerAccm_ = false;
          if (o.type == 5) offerMagic_ = false;
          if (o.type == 7) offerPfc_ = false;
          if (o.type == 8) offerAcfc_ = false;
        } else {
          if (o.type == 2 && o.bytes.size() == 6) requestMap_ = Be32(o.bytes.data() + 2);
          // The next number comes from the last by a fixed formula, modulo 2^32, so the same
          // configuration gives the same sequence on each run.
          if (o.type == 5) magic_ = magic_ * 1103515245u + 12345u;
        }
        Log(fmt::format("ppp: LCP: the client {} option {}",
                        code == kConfRej ? "rejected" : "naked", o.type));
      }
      return true;
    };
    h.acked = [this](const std::vector<Option>& options) {
      // Starts from the defaults because an option missing from the acknowledged request was not
      // granted. With option 2 rejected, the client must escape all 32 control bytes; with map 0
      // acknowledged, none.
      receiveMap_ = kAllControls;
      receivePfc_ = receiveAcfc_ = false;
      for (const Option& o : options) {
        if (o.type == 2) receiveMap_ = Be32(o.bytes.data() + 2);
        if (o.type == 7) receivePfc_ = true;
        if (o.type == 8) receiveAcfc_ = true;
      }
      Log(fmt::format("ppp: LCP: the modem takes frames under the map {:08X}{}{}", receiveMap_,
                      receivePfc_ ? ", protocol compressed" : "",
                      receiveAcfc_ ? ", without address and control" : ""));
    };
    h.send = [this](std::uint8_t code, std::uint8_t id, const Bytes& data) {
      SendControl(kLcp, code, id, data);
    };
    h.up = [this] {
      Log("ppp: LCP is open; the modem starts IPCP");
      ipcp_.Open(nowMs_);
    };
    h.down = [this] {
      Log("ppp: LCP is down");
      ipcpOpen_ = false;
    };
    h.terminated = [this] { terminatedByClient_ = true; };
    // Also runs when LCP gives up; terminatedByClient_ then stays false, which tells the two
    // endings apart.
    h.finished = [this] { ended_ = true; };
    h.violation = [this](const std::string& what) { Violation(what); };
    h.log = [this](const std::string& line) { Log("ppp: " + line); };
    return h;
  }

  Bytes LcpOptions() const {
    Bytes o;
    if (offerAccm_) {
      o.insert(o.end(), {2, 6, static_cast<std::uint8_t>(requestMap_ >> 24),
                         static_cast<std::uint8_t>(requestMap_ >> 16),
                         static_cast<std::uint8_t>(requestMap_ >> 8),
                         static_cast<std::uint8_t>(requestMap_)});
    }
    if (offerMagic_) {
      o.insert(
          o.end(),
          {5, 6, static_cast<std::uint8_t>(magic_ >> 24), static_cast<std::uint8_t>(magic_ >> 16),
           static_cast<std::uint8_t>(magic_ >> 8), static_cast<std::uint8_t>(magic_)});
    }
    if (offerCompression_ && offerPfc_) o.insert(o.end(), {7, 2});
    if (offerCompression_ && offerAcfc_) o.insert(o.end(), {8, 2});
    return o;
  }

  std::uint8_t Malformed(const char* layer, const Option& o) {
    // The 0 returned makes OnRequest drop the whole request without a reply.
    Violation(fmt::format("{} option {} with the wrong length {}", layer, o.type, o.bytes.size()));
    return 0;
  }

  // --- IPCP ---------------------------------------------------------------------------------

  Negotiation::Hooks IpcpHooks() {
    Negotiation::Hooks h;
    h.options = [] {
      return Bytes{3,
                   6,
                   static_cast<std::uint8_t>(kPppModemAddress >> 24),
                   static_cast<std::uint8_t>(kPppModemAddress >> 16),
                   static_cast<std::uint8_t>(kPppModemAddress >> 8),
                   static_cast<std::uint8_t>(kPppModemAddress)};
    };
    h.check = [this](const std::vector<Option>& options, Bytes& reply) -> std::uint8_t {
      Bytes rejects, naks, all;
      for (const Option& o : options) {
        all.insert(all.end(), o.bytes.begin(), o.bytes.end());
        if (o.type == 3 || (o.type >= 129 && o.type <= 132)) {
          if (o.bytes.size() != 6) return Malformed("IPCP", o);
        }
        if (o.type == 3) {
          if (Be32(o.bytes.data() + 2) != kPppClientAddress) {
            naks.insert(naks.end(), {3, 6, static_cast<std::uint8_t>(kPppClientAddress >> 24),
                                     static_cast<std::uint8_t>(kPppClientAddress >> 16),
                                     static_cast<std::uint8_t>(kPppClientAddress >> 8),
                                     static_cast<std::uint8_t>(kPppClientAddress)});
          }
        } else {
          // The modem hands out no name servers, nor anything else.
          rejects.insert(rejects.end(), o.bytes.begin(), o.bytes.end());
        }
      }
      if (!rejects.empty()) {
        reply = rejects;
        return kConfRej;
      }
      if (!naks.empty()) {
        reply = naks;
        return kConfNak;
      }
      reply = all;
      return kConfAck;
    };
    h.ackSent = [](const std::vector<Option>&) {};
    h.adjust = [this](std::uint8_t code, const std::vector<Option>& options) {
      Violation(fmt::format("IPCP {} of the modem's own address 10.0.0.1: {}", CodeName(code),
                            options.empty()
                                ? std::string("(empty)")
                                : HexText(options[0].bytes.data(), options[0].bytes.size())));
      // The modem's address is not open to change, so its next request would be the same.
      return false;
    };
    h.acked = [](const std::vector<Option>&) {};
    h.send = [this](std::uint8_t code, std::uint8_t id, const Bytes& data) {
      SendControl(kIpcp, code, id, data);
    };
    h.up = [this] {
      ipcpOpen_ = true;
      // Taken before SendEcho, so the count ends with the packet that opened the layer.
      counters_.framesUntilUp = counters_.framesIn + counters_.framesOut;
      Log(fmt::format("ppp: IPCP is open ({} frames in all); the client is {}",
                      counters_.framesUntilUp, Dotted(kPppClientAddress)));
      SendEcho();
    };
    h.down = [this] { ipcpOpen_ = false; };
    h.terminated = [] {};
    // IPCP that stops does not end the session: LCP stays open, and a new request from the client
    // brings IPCP back.
    h.finished = [] {};
    h.violation = [this](const std::string& what) { Violation(what); };
    h.log = [this](const std::string& line) { Log("ppp: " + line); };
    return h;
  }

  // --- IP -----------------------------------------------------------------------------------

  void Ip(const Bytes& p) {
    if (p.size() < 20) {
      Violation(fmt::format("an IP packet of {} bytes, shorter than its header", p.size()));
      return;
    }
    // The low half of the first byte counts 32-bit words: 45 means version 4 and 5 * 4 = 20 bytes.
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    const std::size_t total = Be16(p.data() + 2);
    if ((p[0] >> 4) != 4 || ihl < 20 || ihl > p.size()) {
      Violation(fmt::format("an IP packet with version and length byte {:02X}", p[0]));
      return;
    }
    if (total != p.size()) {
      Violation(
          fmt::format("an IP packet of total length {} in a frame of {} bytes", total, p.size()));
      return;
    }
    if (Checksum(p.data(), ihl) != 0) {
      Violation(fmt::format("an IP header with a wrong checksum: {}", HexText(p.data(), ihl)));
      return;
    }
    // 3FFF covers the more-fragments bit and the offset; the don't-fragment bit, 4000, is let
    // through.
    if ((Be16(p.data() + 6) & 0x3FFF) != 0) {
      Violation("a fragment of an IP packet");
      return;
    }
    if (p[8] == 0) {
      Violation("an IP packet with time to live 0");
      return;
    }
    const std::uint32_t source = Be32(p.data() + 12);
    const std::uint32_t destination = Be32(p.data() + 16);
    if (source != kPppClientAddress) {
      Violation(fmt::format("an IP packet from {}, not from the client's address {}",
                            Dotted(source), Dotted(kPppClientAddress)));
      return;
    }
    if (destination != kPppModemAddress) {
      Violation(fmt::format("an IP packet to {}, which is not the modem", Dotted(destination)));
      return;
    }
    if (p[9] == 17) {
      Udp(p, ihl);
    } else if (p[9] == 1) {
      Icmp(p, ihl);
    } else {
      Violation(fmt::format("an IP packet of protocol {}, which the modem does not serve", p[9]));
    }
  }

  void Udp(const Bytes& p, std::size_t ihl) {
    const std::size_t length = p.size() - ihl;
    const std::uint8_t* u = p.data() + ihl;
    if (length < 8 || Be16(u + 4) != length) {
      Violation(
          fmt::format("a UDP datagram whose length field does not match its {} bytes", length));
      return;
    }
    // A checksum field of 0 means that the sender computed none, so there is nothing to compare.
    if (Be16(u + 6) != 0 &&
        Checksum(u, length, PseudoSum(Be32(p.data() + 12), Be32(p.data() + 16), length)) != 0) {
      Violation("a UDP datagram with a wrong checksum");
      return;
    }
    if (Be16(u + 2) != kPppServicePort) {
      Violation(fmt::format("a UDP datagram to port {}, where nothing listens", Be16(u + 2)));
      return;
    }
    // Noted only after the checks above have passed; answers and timer messages go to the port of
    // the latest such datagram.
    clientPort_ = static_cast<std::uint16_t>(Be16(u));
    const std::span<const std::uint8_t> payload(u + 8, length - 8);
    counters_.udpPayloadIn += payload.size();
    for (auto& reply : ota_.Receive(payload, nowMs_)) SendUdp(reply);
  }

  void Icmp(const Bytes& p, std::size_t ihl) {
    const std::size_t length = p.size() - ihl;
    const std::uint8_t* m = p.data() + ihl;
    if (length < 8 || Checksum(m, length) != 0) {
      Violation("an ICMP message with a wrong checksum or too short");
      return;
    }
    if (m[0] == 0 && m[1] == 0) {
      // The reply must return identifier, sequence and data as SendEcho sent them. The length is
      // compared before the bytes, so std::equal never reads past kEchoData.
      const bool matches = echoSent_ && Be16(m + 4) == kEchoIdentifier &&
                           Be16(m + 6) == kEchoSequence && length - 8 == sizeof kEchoData - 1 &&
                           std::equal(m + 8, m + length, kEchoData);
      if (!matches) {
        Violation(
            fmt::format("an echo reply that answers no echo request: {}", HexText(m, length)));
        return;
      }
      if (!echoAnswered_) Log("ppp: the client answered the echo request");
      echoAnswered_ = true;
      return;
    }
    // A ping from the client lands here as well; the modem does not answer one.
    Violation(fmt::format("an ICMP message of type {} code {}", m[0], m[1]));
  }

  Bytes IpHeader(std::size_t payloadLength, std::uint8_t protocol) {
    const std::size_t total = 20 + payloadLength;
    // The checksum field, bytes 10 and 11, must be 0 while the sum is taken, and the addresses
    // have to be in place before it.
    Bytes h{0x45,
            0,
            static_cast<std::uint8_t>(total >> 8),
            static_cast<std::uint8_t>(total),
            static_cast<std::uint8_t>(ipId_ >> 8),
            static_cast<std::uint8_t>(ipId_),
            0,
            0,
            64,
            protocol,
            0,
            0};
    ++ipId_;
    for (std::uint32_t a : {kPppModemAddress, kPppClientAddress}) {
      for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<std::uint8_t>(a >> s));
    }
    const std::uint16_t sum = Checksum(h.data(), h.size());
    h[10] = static_cast<std::uint8_t>(sum >> 8);
    h[11] = static_cast<std::uint8_t>(sum);
    return h;
  }

  void SendUdp(const Bytes& payload) {
    // Can happen when a timer of the service fires during negotiation; the message is dropped, not
    // queued.
    if (!ipcpOpen_) {
      Verbose("ppp: an answer of the update service is lost: IPCP is not open");
      return;
    }
    const std::size_t length = 8 + payload.size();
    Bytes udp{static_cast<std::uint8_t>(kPppServicePort >> 8),
              static_cast<std::uint8_t>(kPppServicePort & 0xFF),
              static_cast<std::uint8_t>(clientPort_ >> 8),
              static_cast<std::uint8_t>(clientPort_),
              static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length),
              0,
              0};
    udp.insert(udp.end(), payload.begin(), payload.end());
    std::uint16_t sum =
        Checksum(udp.data(), udp.size(), PseudoSum(kPppModemAddress, kPppClientAddress, length));
    // 0 in this field would mean "no checksum"; FFFF is the same value in one's complement, so the
    // receiver's test still holds.
    if (sum == 0) sum = 0xFFFF;
    udp[6] = static_cast<std::uint8_t>(sum >> 8);
    udp[7] = static_cast<std::uint8_t>(sum);
    Bytes packet = IpHeader(udp.size(), 17);
    packet.insert(packet.end(), udp.begin(), udp.end());
    counters_.udpPayloadOut += payload.size();
    SendFrame(kIp, packet, false);
  }

  void SendEcho() {
    Bytes icmp{8,
               0,
               0,
               0,
               static_cast<std::uint8_t>(kEchoIdentifier >> 8),
               static_cast<std::uint8_t>(kEchoIdentifier & 0xFF),
               0,
               kEchoSequence};
    icmp.insert(icmp.end(), kEchoData, kEchoData + sizeof kEchoData - 1);
    const std::uint16_t sum = Checksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    Bytes packet = IpHeader(icmp.size(), 1);
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    echoSent_ = true;
    Log("ppp: the modem sends an echo request to the client");
    SendFrame(kIp, packet, false);
  }

  // Must stay ahead of magic_, whose initializer reads it: members are initialized in the order of
  // declaration.
  const PppPeerConfig config_;
  // Not owned: the service has to outlive the peer.
  OtaModem& ota_;
  SimLog log_;
  ViolationSink violation_;
  std::uint64_t nowMs_ = 0;
  LineOutput* out_ = nullptr;

  // Framing.
  bool hunting_ = true;
  bool escaped_ = false;
  bool tooLong_ = false;
  std::optional<std::uint8_t> unescaped_;
  Bytes frame_;
  // What holds for the client's frames (from its acknowledgement of the modem's request) and
  // for the modem's (from the modem's acknowledgement of the client's).
  std::uint32_t receiveMap_ = kAllControls;
  bool receivePfc_ = false;
  bool receiveAcfc_ = false;
  std::uint32_t sendMap_ = kAllControls;
  bool sendPfc_ = false;
  bool sendAcfc_ = false;
  std::uint32_t pendingMap_ = kAllControls;
  bool pendingPfc_ = false;
  bool pendingAcfc_ = false;

  // The modem's LCP request.
  bool offerAccm_ = true;
  bool offerMagic_ = true;
  bool offerCompression_ = true;
  bool offerPfc_ = true;
  bool offerAcfc_ = true;
  std::uint32_t requestMap_ = 0;
  std::uint32_t magic_ = config_.magic;
  // Identifiers of the modem's own rejects, counted up before use, so the first is 81 hex; they
  // are apart from the request identifiers that OnAck compares.
  std::uint8_t lcpOtherId_ = 0x80;
  std::uint8_t ipcpOtherId_ = 0x80;

  Negotiation lcp_;
  Negotiation ipcp_;
  std::uint16_t ipId_ = 1;
  std::uint16_t clientPort_ = 0;
};

PppPeer::PppPeer(const PppPeerConfig& config, OtaModem& ota, SimLog log, ViolationSink violation)
    : impl_(std::make_unique<Impl>(config, ota, std::move(log), std::move(violation))) {}
PppPeer::~PppPeer() = default;

void PppPeer::Start(std::uint64_t nowMs, LineOutput& out) { impl_->Start(nowMs, out); }
void PppPeer::Receive(const std::uint8_t* bytes, std::size_t count, std::uint64_t nowMs,
                      LineOutput& out) {
  impl_->Receive(bytes, count, nowMs, out);
}
void PppPeer::Poll(std::uint64_t nowMs, LineOutput& out) { impl_->Poll(nowMs, out); }
std::optional<std::uint64_t> PppPeer::NextDeadlineMs() const { return impl_->NextDeadlineMs(); }
bool PppPeer::Ended() const { return impl_->ended_; }
bool PppPeer::TerminatedByClient() const { return impl_->terminatedByClient_; }
// The present state, not whether it ever opened: it turns false again when either layer goes down.
bool PppPeer::IpcpOpened() const { return impl_->ipcpOpen_; }
bool PppPeer::EchoSent() const { return impl_->echoSent_; }
bool PppPeer::EchoAnswered() const { return impl_->echoAnswered_; }
const PppCounters& PppPeer::counters() const { return impl_->counters_; }

}  // namespace tovrel::sim
