/*
 * Brings up an IP link to a modem over a serial cable and exchanges UDP datagrams on it. Dial
 * walks through the line rates in two passes; TryEntry opens the port, finds the modem with AT
 * commands, starts PPP and feeds frames to the engine until the link is up. The engine's output
 * goes straight to the port, and the IP packets it delivers reach queue_ through HandleIpPacket.
 * The link has no thread of its own, so bytes are read only while a caller waits in a receiving
 * call. Nested calls take lock_ again, as ReceiveFrame does under Dial, so it has to be recursive.
 */
#include "ppp/PPPLink.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/Clock.h"
#include "ppp/ModemReply.h"
#include "ppp/PPPPorts.h"

namespace tovrel {
namespace {

constexpr const char* kCannotOpenText =
    "Cannot open COM port. Please ensure no other program is accessing it.";
constexpr const char* kNoLinkText =
    "This program only supports port settings from 1200,8N1 to 115200,8N1. Please use SOS mode.";
constexpr const char* kPassNames[2] = {"Fast", "AT Escape"};
constexpr std::string_view kQuery = "\rATS110?\r";
constexpr std::string_view kEscape = "+++";
constexpr std::string_view kStartPpp = "AT\\APPP\r";
constexpr const char* kLineLostText =
    "The serial line to the modem was lost (closed, hung up or failed).";
constexpr std::size_t kMaxNote = 4096;

constexpr std::uint32_t kModemAddress = 0x0A000001;     // 10.0.0.1
constexpr std::uint32_t kModemLanAddress = 0xC0A80D1F;  // 192.168.13.31
constexpr std::uint64_t kShortWaitMs = 100;

struct RateBit {
  std::uint32_t bit;
  int baud;
};
// The order here is the order of dialling, since DialProbingList keeps it.
constexpr RateBit kRateBits[] = {
    {kDialRate115200, 115200}, {kDialRate57600, 57600}, {kDialRate38400, 38400},
    {kDialRate19200, 19200},   {kDialRate14400, 14400}, {kDialRate9600, 9600},
    {kDialRate4800, 4800},     {kDialRate2400, 2400},   {kDialRate1200, 1200},
};

}  // namespace

// At 9600 baud the base is 10240000 / 960 + 1000 = 11666 ms. A request of 5000 ms becomes 11666
// for any address, one of 20000 stays 20000 except towards the modem itself, and one of 50 stays
// 50.
std::uint64_t ReceiveWaitMs(std::uint64_t requestedMs, std::uint32_t remoteAddress, int baud) {
  if (requestedMs < kShortWaitMs) return requestedMs;
  const auto base = static_cast<std::uint64_t>(ReceiveBaseMs(baud));
  if (remoteAddress == kModemAddress || remoteAddress == kModemLanAddress) return base;
  return std::max(base, requestedMs);
}

// Flags 0x108 give 115200, then 9600. Without a rate bit the list is empty, and Dial fails without
// opening the port.
std::vector<std::pair<int, int>> DialProbingList(int port, std::uint32_t flags) {
  std::vector<std::pair<int, int>> list;
  for (const RateBit& r : kRateBits) {
    if (flags & r.bit) list.emplace_back(port, r.baud);
  }
  return list;
}

// Reads at most three digits a part, so `number` cannot overflow and a fourth digit fails where a
// dot or the end is due. `address` is written only on success.
bool ParseDottedAddress(const std::string& text, std::uint32_t& address) {
  std::uint32_t value = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    std::size_t start = at;
    unsigned number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      number = number * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start || number > 255) return false;
    value = value << 8 | number;
  }
  if (at != text.size()) return false;
  address = value;
  return true;
}

// The flag changes under the mutex, so a waiter that has just tested it cannot fall asleep after
// the notification and miss it.
void PPPDialStop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool PPPDialStop::Stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

// The predicate makes a stop that was made earlier return at once and keeps a spurious wake-up
// from ending the wait.
bool PPPDialStop::WaitFor(unsigned ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
}

// Both callbacks capture `this`, so the object must stay where it was built. A failed write takes
// the link down only when the port reports the line lost; a merely incomplete one leaves it up.
PPPLink::PPPLink()
    : engine_([this](const std::uint8_t* bytes, std::size_t count) {
        if (!port_.Write(bytes, count) && port_.LineLost()) LoseLine();
      }) {
  engine_.SetPacketHandler(
      [this](std::uint8_t* packet, std::size_t length) { HandleIpPacket(packet, length); });
}

// The lock is released again before the members are destroyed, as lock_ is one of them. No new
// call may begin once destruction has started.
PPPLink::~PPPLink() {
  { ScopedLock<Mutex> wait(lock_); }
  queue_.clear();
  port_.Close();
}

// Formats only when there is a sink, and cuts the text to 4095 bytes. The format is checked at run
// time, so one that does not fit its arguments throws instead of failing to compile. The sink runs
// in the calling thread, often with lock_ held, and must not wait for another thread that needs
// the link.
template <typename... Args>
void PPPLink::Note(const char* format, const Args&... args) {
  if (!logSink_) return;
  std::string text = fmt::format(fmt::runtime(format), args...);
  if (text.size() > kMaxNote - 1) text.resize(kMaxNote - 1);
  logSink_(text);
}

bool PPPLink::WriteText(std::string_view text) {
  return port_.Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool PPPLink::Dial(const std::string& remoteAddress, std::uint16_t remotePort, int port,
                   std::uint32_t flags) {
  ScopedLock<Mutex> hold(lock_);
  std::uint32_t address = 0;
  if (!ParseDottedAddress(remoteAddress, address)) {
    lastError_ = "\"" + remoteAddress + "\" is not an IPv4 address.";
    return false;
  }
  // The rates in `flags` play no part here: a link that is up keeps its rate.
  if (engine_.LinkUp() && port == port_.PortNumber()) {
    remoteAddress_ = address;
    remotePort_ = remotePort;
    return true;
  }
  const auto list = DialProbingList(port, flags);
  // With the link marked down, a Close from another thread sets abort_ instead of waiting for
  // lock_, which stays held until Dial returns.
  engine_.ClearLinkUp();
  abort_.store(false);
  for (int pass = 0; pass < 2 && !Stopping(); ++pass) {
    for (const auto& [number, baud] : list) {
      if (Stopping()) break;
      switch (TryEntry(pass, number, baud, flags)) {
        case EntryOutcome::kConnected:
          remoteAddress_ = address;
          remotePort_ = remotePort;
          Note("Direct PPP: Connected to {}/{}", PPPPortName(number), baud);
          return true;
        // Every entry names the same port, so a port that will not open ends the dial instead of
        // moving on to the next rate.
        case EntryOutcome::kCannotOpen:
          lastError_ = kCannotOpenText;
          return false;
        case EntryOutcome::kNext:
          break;
      }
    }
  }
  port_.Close();
  lastError_ = kNoLinkText;
  return false;
}

bool PPPLink::Stopping() const { return abort_.load() || (dialStop_ && dialStop_->Stopped()); }

// Only the dial stop cuts a pause short; a Close is noticed when the pause is over.
void PPPLink::Pause(unsigned ms) {
  if (dialStop_)
    dialStop_->WaitFor(ms);
  else
    platform::SleepMs(ms);
}

// Splits the wait into slices of at most kStopLookMs: 1172 ms at 115200 baud becomes eleven of 100
// and one of 72. A frame cut by the end of a slice is not lost, since receiver_ keeps its partial
// state between calls.
bool PPPLink::ReceiveDialFrame(int timeoutMs) {
  if (!dialStop_) return ReceiveFrame(timeoutMs);
  const std::uint64_t deadline =
      platform::TickMs() + static_cast<std::uint64_t>(std::max(0, timeoutMs));
  for (;;) {
    const std::uint64_t now = platform::TickMs();
    if (now >= deadline || dialStop_->Stopped()) return false;
    const int slice = static_cast<int>(std::min<std::uint64_t>(deadline - now, kStopLookMs));
    if (ReceiveFrame(slice)) return true;
    // A read that failed rather than waited: no frame will come.
    if (platform::TickMs() < now + static_cast<std::uint64_t>(slice)) return false;
  }
}

// Returns kNext for a stop as well as for a modem that does not answer; Dial tells them apart with
// Stopping(). The port is left open on kNext, and the next Open or Dial's final Close closes it.
PPPLink::EntryOutcome PPPLink::TryEntry(int pass, int port, int baud, std::uint32_t flags) {
  Note("Direct PPP: Trying {}/{} ({})", PPPPortName(port), baud, kPassNames[pass]);
  const int replyWait = DialReplyWaitMs(baud);
  if (!port_.Open(port, baud, 'N', 8, 1)) {
    if (port_.RateRefused()) {
      // A rate this system's serial ports cannot take: the others may still work.
      Note("Direct PPP: {}", port_.LastError());
      return EntryOutcome::kNext;
    }
    Note("Direct PPP: {}", port_.LastError());
    return EntryOutcome::kCannotOpen;
  }
  receiver_.Reset();
  // Until a map is agreed, every control character goes escaped.
  engine_.ResetLineDefaults();

  Pause(kCommandPauseMs);
  if (Stopping() || !WriteText(kQuery)) return EntryOutcome::kNext;
  // Only an address reply proves that the modem understands this rate and is in command mode; any
  // other result counts as no answer.
  bool answered = ReadModemReply(port_, replyWait) == ModemReply::kAddressReply;
  if (!answered) {
    if (Stopping()) return EntryOutcome::kNext;
    // A modem still in PPP mode leaves it on a Terminate-Request.
    engine_.SendTerminateRequest();
    WriteText(kQuery);
    answered = ReadModemReply(port_, replyWait) == ModemReply::kAddressReply;
  }
  if (!answered) {
    // The escape sequence needs silence on both sides, which adds 2.4 s to an entry, or 21.6 s
    // over all nine rates. Only the second pass spends it.
    if (pass == 0 || Stopping()) return EntryOutcome::kNext;
    Pause(kEscapeGuardMs);
    if (Stopping()) return EntryOutcome::kNext;
    WriteText(kEscape);
    Pause(kEscapeGuardMs);
    if (Stopping()) return EntryOutcome::kNext;
    WriteText(kQuery);
    if (ReadModemReply(port_, replyWait) != ModemReply::kAddressReply) return EntryOutcome::kNext;
  }

  if (flags & kDialResetPassword) {
    Note("Direct PPP: Reseting password");
    WriteText("AT\\ZULPW=" + defaultPassword_ + "\rAT&W\r");
    // Two commands went out in one write, so two replies are read. Neither result decides the
    // entry.
    ReadModemReply(port_, DialPasswordReplyWaitMs(baud));
    ReadModemReply(port_, DialPasswordReplyWaitMs(baud));
  }
  if (Stopping()) return EntryOutcome::kNext;
  Note("DirectPPP: Starting PPP mode");
  WriteText(kStartPpp);
  // The result is not looked at: whether PPP started shows in the negotiation below.
  ReadModemReply(port_, replyWait);
  Pause(kCommandPauseMs);
  if (Stopping()) return EntryOutcome::kNext;

  // Back to hunting, so leftover reply text ahead of the first flag is not taken for a frame.
  receiver_.Reset();
  engine_.LinkOpen();
  const int frameWait = DialFrameWaitMs(baud);
  const std::uint64_t limit = platform::TickMs() + kNegotiationLimitMs;
  while (ReceiveDialFrame(frameWait)) {
    // Tested before the time limit, so an agreement reached by a late frame still counts. The
    // limit is needed because frameWait bounds only the silence between frames.
    if (engine_.LinkUp()) return EntryOutcome::kConnected;
    if (platform::TickMs() >= limit) {
      Note("Direct PPP: the modem did not agree within {} s", kNegotiationLimitMs / 1000);
      break;
    }
  }
  return EntryOutcome::kNext;
}

// The link state is read before locking, because a running Dial holds lock_ and would block this
// call until it ended. The serial port itself stays open; the next Dial that opens a port, or the
// destructor, closes it.
bool PPPLink::Close() {
  if (!engine_.LinkUp()) {
    abort_.store(true);
    return true;
  }
  ScopedLock<Mutex> hold(lock_);
  engine_.LinkClose();
  const std::uint64_t limit = platform::TickMs() + kCloseDrainLimitMs;
  while (ReceiveFrame(kCloseQuietMs) && platform::TickMs() < limit) {
  }
  return true;
}

// The deadline covers the whole call, not each byte, so a steady stream without a complete frame
// still ends in time. The bytes of an unfinished frame stay in receiver_ for the next call.
bool PPPLink::ReceiveFrame(int timeoutMs) {
  ScopedLock<Mutex> hold(lock_);
  const std::uint64_t deadline =
      platform::TickMs() + static_cast<std::uint64_t>(std::max(0, timeoutMs));
  for (;;) {
    const std::uint64_t now = platform::TickMs();
    const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
    std::uint8_t byte = 0;
    if (!port_.ReadByte(left, byte)) {
      if (port_.LineLost()) LoseLine();
      return false;
    }
    switch (receiver_.Push(byte)) {
      case FrameReceiver::Outcome::kNone:
        continue;
      case FrameReceiver::Outcome::kFrame:
        engine_.FrameIn(receiver_.Frame(), receiver_.Length());
        return true;
      default:
        return true;  // a frame was dropped
    }
  }
}

// Does nothing unless the link is up, so a loss is reported once and a failing Dial keeps its own
// error text.
void PPPLink::LoseLine() {
  if (!engine_.LinkUp()) return;
  engine_.ClearLinkUp();
  lastError_ = kLineLostText;
  Note("Direct PPP: the serial line was lost (closed, hung up or failed)");
}

// Runs inside ReceiveFrame, with lock_ held. An echo reply is built over the request in the same
// buffer, while a UDP payload is copied so that it outlives the packet.
void PPPLink::HandleIpPacket(std::uint8_t* packet, std::size_t length) {
  const ReceivedIpPacket r = ClassifyIpPacket(packet, length);
  switch (r.kind) {
    case ReceivedIpPacket::Kind::kEchoRequest:
      MakeEchoReply(packet, r);
      engine_.PacketOut(packet, r.totalLength);
      break;
    case ReceivedIpPacket::Kind::kUdpPayload:
      queue_.emplace_back(packet + r.payloadOffset, packet + r.payloadOffset + r.payloadLength);
      break;
    case ReceivedIpPacket::Kind::kDropped:
      break;
  }
}

// True means that the datagram was handed to the engine, not that it arrived. packet_ and
// identification_ are shared by all senders, hence the lock; the identification wraps from 65535
// to 0.
bool PPPLink::SendDatagram(const std::uint8_t* bytes, std::size_t length) {
  if (length > kMaxDatagramPayload) return false;
  ScopedLock<Mutex> hold(lock_);
  const std::size_t n = BuildUdpPacket(packet_, engine_.LocalAddress(), remoteAddress_, remotePort_,
                                       ++identification_, bytes, length);
  engine_.PacketOut(packet_, n);
  return true;
}

bool PPPLink::ReceiveDatagram(std::uint8_t* buffer, std::size_t& length, std::uint64_t ms) {
  const std::uint64_t deadline =
      platform::TickMs() + ReceiveWaitMs(ms, remoteAddress_, port_.Baud());
  ScopedLock<Mutex> hold(lock_);
  for (;;) {
    const std::uint64_t now = platform::TickMs();
    const std::uint64_t left = now < deadline ? deadline - now : 0;
    if (!ReceiveFrame(static_cast<int>(std::min<std::uint64_t>(left, 0x7FFFFFFF)))) return false;
    // The frame may have been negotiation, an echo request or a dropped one; the wait goes on with
    // the time that is left.
    if (queue_.empty()) continue;
    const std::vector<std::uint8_t>& payload = queue_.front();
    // A payload longer than the caller's buffer loses its tail, since the whole entry is removed.
    // `payload` refers into the queue, so the copy has to come before pop_front.
    const std::size_t count = std::min(length, payload.size());
    if (count > 0) std::memcpy(buffer, payload.data(), count);
    length = count;
    queue_.pop_front();
    return true;
  }
}

}  // namespace tovrel
