#pragma once
// A SocketBase over the program's own PPP link, so that the over-the-air updater runs over a
// serial cable unchanged: each datagram goes out in a hand-built IPv4 and UDP header, and the
// UDP payloads that come back are handed out. The one peer is the modem at the address and
// port given when the link is dialled.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/SocketBase.h"
#include "ppp/PPPLink.h"

namespace tovrel {

// The modem's address and update port over the Direct PPP link, and the line rates tried:
// 115200, 57600, 38400, 19200 and 9600 bit/s, without the password reset.
inline constexpr const char* kDirectPPPAddress = "10.0.0.1";
inline constexpr std::uint16_t kDirectPPPPort = 17336;
inline constexpr std::uint32_t kDirectPPPFlags = 0x1E8;

class PPPSocket : public SocketBase {
 public:
  // How long Receive waits.
  static constexpr std::uint32_t kReceiveMs = 5000;

  // No link yet: not open, not connected.
  PPPSocket() = default;
  // Closes, then destroys the link (which closes the serial port).
  ~PPPSocket() override;

  // With the link up: ends PPP (Terminate-Request, then the modem's last frames). Without:
  // stops a Dial in progress on another thread. The link and its port stay.
  void Close() override;
  // One datagram of at most kMaxDatagramPayload bytes: its length, or -1 without an up link
  // (also when this datagram found the serial line dead) or for a longer one.
  int Send(const std::uint8_t* bytes, int length) override;
  // One payload within the link's wait for `ms` (see ReceiveWaitMs): the count copied, or -1
  // on time-out or without an up link. A longer payload loses what does not fit.
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override;
  // ReceiveWait with kReceiveMs.
  int Receive(std::uint8_t* buffer, int capacity) override;
  // Always false: the link has no socket address to report.
  bool GetLocalAddress(std::string& address, std::uint16_t& port) override;
  bool IsOpen() const override { return Link() != nullptr; }
  // False also once the serial line was lost (PPPLink::ReceiveFrame).
  bool IsConnected() const override;
  // The link's receive time replaces most requested waits (ReceiveWaitMs).
  bool SetsItsOwnWait() const override { return true; }

  // Dials the modem on the port named `portName` ("COM1", a device path): false without
  // touching any port when the name has no port number (see PPPPorts.h).
  virtual bool ConnectPort(const std::string& remoteAddress, std::uint16_t remotePort,
                           const std::string& portName, std::uint32_t flags);
  // Dials on port `portNumber` (PPPLink::Dial), creating the link on the first call.
  virtual bool ConnectPortNumber(const std::string& remoteAddress, std::uint16_t remotePort,
                                 int portNumber, std::uint32_t flags);

  // Handed to each link this socket creates; none by default.
  void SetLogSink(PPPLogSink sink) { logSink_ = std::move(sink); }
  void SetTrace(PPPEngine::Trace trace) { trace_ = std::move(trace); }
  void SetDefaultPassword(std::string password) { defaultPassword_ = std::move(password); }
  // Handed to each link this socket creates (PPPLink::SetDialStop): a stop that another thread
  // may make at any time, also before the link exists, to end the dial. None by default.
  void SetDialStop(std::shared_ptr<const PPPDialStop> stop) { dialStop_ = std::move(stop); }

  // The link, once a connection was attempted; null before. Any thread: the link, once made,
  // lasts as long as the socket.
  PPPLink* Link() const;

 private:
  // Guards link_ itself (not the link, which has a lock of its own): Close may come from
  // another thread while ConnectPortNumber makes the link.
  mutable std::mutex linkMutex_;
  std::unique_ptr<PPPLink> link_;
  PPPLogSink logSink_;
  PPPEngine::Trace trace_;
  std::string defaultPassword_;
  std::shared_ptr<const PPPDialStop> dialStop_;
};

}  // namespace tovrel
