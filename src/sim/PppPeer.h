#pragma once
// The simulated modem's PPP side, from the moment it said CONNECT: HDLC-like framing, LCP and
// IPCP negotiated as RFC 1661 and RFC 1332 describe (restart timer, Max-Configure,
// Max-Failure), IPv4 with UDP to the over-the-air update service at 10.0.0.1 port 17336, and
// one ICMP echo request to check the client's answer.
//
// It is strict: a frame with a wrong FCS, a control byte left unescaped under the map in
// force, header compression the modem did not ask for, a wrong IPv4, ICMP or UDP checksum, or
// a packet that breaks its protocol is a violation, logged and dropped, never repaired.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/OtaModem.h"
#include "sim/SerialLine.h"

namespace tovrel::sim {

inline constexpr std::uint32_t kPppModemAddress = 0x0A000001;   // 10.0.0.1
inline constexpr std::uint32_t kPppClientAddress = 0x0A000002;  // 10.0.0.2, given in IPCP
inline constexpr std::uint16_t kPppServicePort = 17336;
// The map a modem told to Nak the client's map suggests: XON and XOFF escaped.
inline constexpr std::uint32_t kPppNakMap = 0x000A0000;

struct PppPeerConfig {
  bool sendMagic = true;          // offer a magic number (the client rejects it)
  std::uint8_t rejectOption = 0;  // reject this option of the client's LCP request (2, 7, 8)
  std::uint8_t nakOption = 0;     // Nak this option of the client's LCP request (2, 7, 8)
  bool doubleFlag = false;        // open every frame with two flags
  std::uint32_t accm = 0;         // the control character map the modem asks for
  bool askCompression = true;     // ask for protocol and address-and-control compression
  std::uint32_t magic = 0x3F1A5C27;
  bool verbose = false;
};

// Totals of one PPP session.
struct PppCounters {
  std::uint64_t bytesIn = 0;    // bytes from the client, escapes and flags included
  std::uint64_t bytesOut = 0;   // bytes to the client
  std::uint64_t framesIn = 0;   // frames from the client, dropped ones included
  std::uint64_t framesOut = 0;  // frames to the client
  std::uint64_t udpPayloadIn = 0;
  std::uint64_t udpPayloadOut = 0;
  // Frames both ways until IPCP was open on both sides; 0 until then.
  std::uint64_t framesUntilUp = 0;
};

class PppPeer {
 public:
  using ViolationSink = std::function<void(const std::string&)>;

  // `ota` must outlive the peer.
  PppPeer(const PppPeerConfig& config, OtaModem& ota, SimLog log, ViolationSink violation);
  ~PppPeer();

  // LCP's Up and Open: the first Configure-Request.
  void Start(std::uint64_t nowMs, LineOutput& out);
  // Bytes from the client.
  void Receive(const std::uint8_t* bytes, std::size_t count, std::uint64_t nowMs, LineOutput& out);
  // Timers: the restart timers, the update service's own.
  void Poll(std::uint64_t nowMs, LineOutput& out);
  std::optional<std::uint64_t> NextDeadlineMs() const;

  // PPP is over: the client's Terminate-Request was answered, or LCP gave up. The modem then
  // hangs up and returns to command mode.
  bool Ended() const;
  bool TerminatedByClient() const;
  bool IpcpOpened() const;
  // The echo request went out, and a correct reply came back.
  bool EchoSent() const;
  bool EchoAnswered() const;
  const PppCounters& counters() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::sim
