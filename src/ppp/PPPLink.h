#pragma once
// The Direct PPP link: the modem reached through a serial cable, dialled with AT commands and
// then carrying IP over the program's own PPP engine. It owns the serial port, the engine, the
// queue of received UDP payloads, and the link's lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ppp/IPv4Packet.h"
#include "ppp/PPPEngine.h"
#include "ppp/PPPFrames.h"
#include "ppp/PPPSerialPort.h"
#include "threads/Mutex.h"

namespace tovrel {

// Receives the link's progress notes ("Direct PPP: Trying COM1/115200 (Fast)"), one text a
// note without a line end. An empty function takes none.
using PPPLogSink = std::function<void(std::string_view note)>;

// Bits of Dial's flags: the line rates to try, and the password reset.
inline constexpr std::uint32_t kDialRate115200 = 0x100;
inline constexpr std::uint32_t kDialRate57600 = 0x80;
inline constexpr std::uint32_t kDialRate38400 = 0x40;
inline constexpr std::uint32_t kDialRate19200 = 0x20;
inline constexpr std::uint32_t kDialRate14400 = 0x10;
inline constexpr std::uint32_t kDialRate9600 = 0x08;
inline constexpr std::uint32_t kDialRate4800 = 0x04;
inline constexpr std::uint32_t kDialRate2400 = 0x02;
inline constexpr std::uint32_t kDialRate1200 = 0x01;
// Before PPP starts, set the modem's password to the default modem password.
inline constexpr std::uint32_t kDialResetPassword = 0x80000000u;

// Dial's waits at a line rate, in milliseconds, from the character time T = 1000000 / (baud
// / 10) with integer division.
constexpr int DialCharacterTime(int baud) { return baud >= 10 ? 1000000 / (baud / 10) : 0; }
// The wait for a reply to a command: T / 10 + 400.
constexpr int DialReplyWaitMs(int baud) { return DialCharacterTime(baud) / 10 + 400; }
// The wait for each reply to the password reset: T / 5 + 400.
constexpr int DialPasswordReplyWaitMs(int baud) { return DialCharacterTime(baud) / 5 + 400; }
// The wait for each frame while PPP is negotiated: 2 T + 1000.
constexpr int DialFrameWaitMs(int baud) { return 2 * DialCharacterTime(baud) + 1000; }
// The base of ReceiveDatagram's wait: 10240000 / (baud / 10) + 1000.
constexpr int ReceiveBaseMs(int baud) { return baud >= 10 ? 10240000 / (baud / 10) + 1000 : 1000; }
// The wait ReceiveDatagram uses for a request of `requestedMs` towards `remoteAddress` (host
// byte order): below 100 ms as asked; to the modem's own addresses 10.0.0.1 and
// 192.168.13.31 the base time; to others the longer of the base time and the request.
std::uint64_t ReceiveWaitMs(std::uint64_t requestedMs, std::uint32_t remoteAddress, int baud);

// The (port, baud) entries that Dial tries in each pass, fastest rate first.
std::vector<std::pair<int, int>> DialProbingList(int port, std::uint32_t flags);

// "10.0.0.1" into 0x0A000001; false for anything but four decimal numbers 0-255 with dots.
bool ParseDottedAddress(const std::string& text, std::uint32_t& address);

// A request to stop dialling that any thread may make and that stays made: every Dial of the
// links that share it ends as soon as it can, one that has not begun yet included (unlike
// Close, which a Dial that is only starting forgets). Its waits end early once it is made.
class PPPDialStop {
 public:
  // Any thread.
  void Stop();
  bool Stopped() const;
  // Waits up to `ms` unless the stop is made; true when it is made.
  bool WaitFor(unsigned ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mutex_
};

class PPPLink {
 public:
  // The pause before the first query of an entry and after AT\APPP.
  static constexpr unsigned kCommandPauseMs = 200;
  // The silence before and after the escape sequence "+++".
  static constexpr unsigned kEscapeGuardMs = 1200;
  // How often a dial with a PPPDialStop looks at it while it waits for frames.
  static constexpr int kStopLookMs = 100;
  // The longest that one entry's negotiation may go on while frames keep coming.
  static constexpr std::uint64_t kNegotiationLimitMs = 30000;
  // How long the close operation drains frames while the modem keeps talking.
  static constexpr std::uint64_t kCloseDrainLimitMs = 5000;
  static constexpr int kCloseQuietMs = 200;

  PPPLink();
  // Waits for any holder of the lock, then closes the port.
  ~PPPLink();
  PPPLink(const PPPLink&) = delete;
  PPPLink& operator=(const PPPLink&) = delete;

  void SetLogSink(PPPLogSink sink) { logSink_ = std::move(sink); }
  // The engine's debug trace; none by default.
  void SetTrace(PPPEngine::Trace trace) { engine_.SetTrace(std::move(trace)); }
  // The password that kDialResetPassword gives the modem.
  void SetDefaultPassword(std::string password) { defaultPassword_ = std::move(password); }
  // A stop that ends Dial within a wait of it: its pauses, its frame waits (looked at every
  // kStopLookMs) and between its steps. Set before Dial; none by default.
  void SetDialStop(std::shared_ptr<const PPPDialStop> stop) { dialStop_ = std::move(stop); }

  // Dials the modem on serial port `port` (see PPPPorts.h) at the rates of `flags`, in a
  // "Fast" pass and an "AT Escape" pass, until PPP is up with IPCP acknowledged; then datagrams
  // go to `remoteAddress`:`remotePort`. While the link is up on the same port, only the
  // address and port change. Holds the lock throughout; Close from another thread stops it
  // at its next entry. False with LastError() set when it fails.
  bool Dial(const std::string& remoteAddress, std::uint16_t remotePort, int port,
            std::uint32_t flags);
  // With the link up: LCP Terminate-Request, then frames drained until none comes for 200 ms.
  // Without it: only asks a running Dial to stop (any thread, without the lock). Always true.
  bool Close();

  // Reads one frame within `timeoutMs` and hands it to the engine. False when no complete
  // frame came in time or a read failed; true for any frame, also one that was dropped. A
  // read or write that finds the line dead (PPPSerialPort::LineLost) takes the link down at
  // once, with LastError() saying so: nothing more can come over it.
  bool ReceiveFrame(int timeoutMs);
  // Sends one UDP datagram of at most kMaxDatagramPayload bytes to the remote address and
  // port; longer ones are refused (false).
  bool SendDatagram(const std::uint8_t* bytes, std::size_t length);
  // Waits (ReceiveWaitMs of `ms`, counting the wait for the lock) for a received UDP payload,
  // copies at most `length` bytes of it and sets `length` to the count; false on time-out.
  bool ReceiveDatagram(std::uint8_t* buffer, std::size_t& length, std::uint64_t ms);

  bool LinkUp() const { return engine_.LinkUp(); }
  const std::string& LastError() const { return lastError_; }
  std::uint32_t RemoteAddress() const { return remoteAddress_; }
  std::uint16_t RemotePort() const { return remotePort_; }
  const PPPSerialPort& SerialPort() const { return port_; }
  const PPPEngine& Engine() const { return engine_; }
  std::size_t QueuedDatagrams() const { return queue_.size(); }

 private:
  enum class EntryOutcome { kNext, kConnected, kCannotOpen };
  EntryOutcome TryEntry(int pass, int port, int baud, std::uint32_t flags);
  // Whether a Close or the dial stop asks Dial to end.
  bool Stopping() const;
  // Waits `ms`, less once the dial stop is made.
  void Pause(unsigned ms);
  // ReceiveFrame(timeoutMs) that ends early (false) once the dial stop is made.
  bool ReceiveDialFrame(int timeoutMs);
  bool WriteText(std::string_view text);
  // The serial line has failed: an up link goes down for good.
  void LoseLine();
  void HandleIpPacket(std::uint8_t* packet, std::size_t length);
  template <typename... Args>
  void Note(const char* format, const Args&... args);

  std::string lastError_;
  PPPSerialPort port_;
  Mutex lock_;
  std::atomic<bool> abort_{false};
  std::shared_ptr<const PPPDialStop> dialStop_;
  PPPLogSink logSink_;
  std::string defaultPassword_;
  PPPEngine engine_;
  FrameReceiver receiver_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::uint32_t remoteAddress_ = 0;
  std::uint16_t remotePort_ = 0;
  // The identification of the link's IPv4 datagrams, advanced before each one with lock_ held:
  // the first datagram carries 1.
  std::uint16_t identification_ = 0;
  std::uint8_t packet_[kMaxIpPacket] = {};
};

}  // namespace tovrel
