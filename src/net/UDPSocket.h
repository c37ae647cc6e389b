#pragma once
// IPv4 datagram sockets on the platform's IP stack. Addresses travel as dotted-decimal text and
// ports in host byte order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/SocketBase.h"

namespace tovrel {

namespace platform {
class UdpSocketHandle;
}

// A datagram socket with an optional peer. Closed at construction; Open, Bind, BindRange,
// SetPeer and Connect open it. Used by one owner thread; only the handle and the peer check are
// shared with the receive thread of a derived class, and Close may end a receive that another
// thread waits in.
class UDPSocket : public SocketBase {
 public:
  UDPSocket();
  // Closes the socket.
  ~UDPSocket() override;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Shuts the socket down (a receive blocked in another thread returns -1) and releases it.
  // The peer stays as it was.
  void Close() override;
  // SendTo the peer; -1 when no peer is set.
  int Send(const std::uint8_t* bytes, int length) override;
  // -1 when closed; 0 when nothing arrived within `ms` (kWaitForever: no limit); otherwise takes
  // one datagram and returns its length when it passes PassesPeerCheck, else 0.
  // kPeerUnreachable when the peer's host reported the peer's port unreachable (with
  // EnableUnreachableReports).
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override;
  // -1 when closed or without a peer; otherwise takes datagrams, dropping those that fail the
  // peer check, until one passes (its length) or a receive fails (-1).
  int Receive(std::uint8_t* buffer, int capacity) override;
  bool GetLocalAddress(std::string& address, std::uint16_t& port) override;
  bool IsOpen() const override;
  // Open and a peer host set.
  bool IsConnected() const override;

  // Creates the platform socket if closed, and in every case clears the peer. Whether it is open.
  virtual bool Open();
  // SetPeer(host, port), then BindRange(low, high) when either is non-zero; closes the socket
  // when no port of the range binds. True only when both steps succeeded, so a range of 0..0
  // gives false (with the peer set).
  virtual bool Connect(const std::string& host, std::uint16_t port, std::uint16_t low,
                       std::uint16_t high);
  // Opens the socket if needed and sets the peer to the normalised host (NormaliseHost) and
  // `port`. False when the host is neither an address nor resolvable (the peer host is then
  // empty). Sets the subnet match when the address ends in ".0.1". Ends a HoldSource.
  virtual bool SetPeer(const std::string& host, std::uint16_t port);
  // Bind(low), Bind(low + 1), ... Bind(high) through the virtual table, up to the first
  // success; false when every port failed or high < low.
  virtual bool BindRange(std::uint16_t low, std::uint16_t high);
  // Opens the socket if needed and binds it to every local address and `port` (0: any free port).
  virtual bool Bind(std::uint16_t port);
  // Sends one datagram to `host`, read as SetPeer reads it (NormaliseHost). -1 when closed or
  // when sending fails, 0 when the host cannot be resolved, else the count sent.
  virtual int SendTo(const std::uint8_t* bytes, int length, const std::string& host,
                     std::uint16_t port);
  // -1 when closed; 0 when nothing arrived within `ms` (kWaitForever: no limit); -1 when the wait
  // fails; otherwise as ReceiveFrom.
  virtual int ReceiveFromWait(std::uint8_t* buffer, int capacity, std::string& address,
                              std::uint16_t& port, std::uint32_t ms);
  // -1 when closed; otherwise blocks for one datagram and returns its length and source. A
  // datagram longer than `capacity` is dropped whole and gives -1.
  virtual int ReceiveFrom(std::uint8_t* buffer, int capacity, std::string& address,
                          std::uint16_t& port);
  // Allows sending to broadcast addresses; 0 on success, -1 on failure or when closed.
  virtual int EnableBroadcast();
  // From now on (also after a later Open), a host's report that a port is unreachable ends the
  // receive operations: ReceiveWait with kPeerUnreachable when it concerns the peer, and
  // ReceiveFrom and ReceiveFromWait with kPeerUnreachable and the address and port concerned.
  // False where the platform cannot report it; the socket then works as before.
  bool EnableUnreachableReports();

  // The peer as the owner thread set it.
  const std::string& PeerHost() const { return peerHost_; }
  std::uint16_t PeerPort() const { return peerPort_; }
  bool SubnetMatch() const { return subnetMatch_; }

  // Which datagrams from another address of the peer's network (the subnet match) count as the
  // peer's: those whose bytes `admit` passes. Unset (the default, or an empty function): all of
  // them. Kept across SetPeer and Open.
  using SubnetAdmission = std::function<bool(const std::uint8_t* bytes, std::size_t length)>;
  void SetSubnetAdmission(SubnetAdmission admit);
  // From now on only datagrams from exactly `address`:`port` count as the peer's, whatever the
  // subnet match says; sends still go to the peer. Until ReleaseSource, SetPeer or Open.
  void HoldSource(const std::string& address, std::uint16_t port);
  void ReleaseSource();
  // The source of the last datagram that ReceiveWait, ReceiveWaitMicros or Receive delivered;
  // empty and 0 before the first. Owner thread.
  const std::string& LastSourceHost() const { return lastSourceHost_; }
  std::uint16_t LastSourcePort() const { return lastSourcePort_; }

  // Why the last Open, Bind, BindRange, SetPeer or Connect failed, for the user: "no free local
  // port in 17390-17400: all in use", "cannot find the host 'modem.invalid'". Empty after one
  // of them succeeded.
  const std::string& LastError() const { return lastError_; }

  // The dotted-decimal form of `host`: when it begins with four decimal numbers separated by
  // "." (leading spaces and trailing text ignored) the low eight bits of each, else the first
  // address of a host-name lookup; empty when the lookup fails. "010.1.2.3" gives "10.1.2.3".
  static std::string NormaliseHost(const std::string& host);

 protected:
  // Whether the datagram `bytes` (`length` long) from `address`:`port` comes from the peer: with
  // a held source, address and port equal it. Otherwise address and port equal the peer's, or,
  // with the subnet match set, the port is the peer's, the address is any when the peer is
  // "10.0.0.1", otherwise one whose first two numbers equal the peer's, and the subnet
  // admission passes the bytes. Any thread.
  bool PassesPeerCheck(const std::string& address, std::uint16_t port, const std::uint8_t* bytes,
                       std::size_t length) const;
  // True when no peer is set, else PassesPeerCheck. Any thread.
  bool PassesPeerFilter(const std::string& address, std::uint16_t port, const std::uint8_t* bytes,
                        std::size_t length) const;
  // Records the source of a datagram delivered to the owner (LastSourceHost). Owner thread.
  void NoteSource(const std::string& address, std::uint16_t port);
  // Exactly the peer's address and port (a report about where this socket sends). Any thread.
  bool IsPeer(const std::string& address, std::uint16_t port) const;

  // The current platform handle (null while closed). A copy keeps the handle alive, so a thread
  // may wait on it while the owner closes the socket.
  std::shared_ptr<platform::UdpSocketHandle> Handle() const;

 private:
  mutable std::mutex handleMutex_;
  std::shared_ptr<platform::UdpSocketHandle> handle_;
  // Written by the owner thread under peerMutex_; read without it by the owner only.
  mutable std::mutex peerMutex_;
  std::string peerHost_;
  std::uint16_t peerPort_ = 0;
  bool subnetMatch_ = false;
  std::string heldHost_;  // with heldPort_, the only source while not empty (HoldSource)
  std::uint16_t heldPort_ = 0;
  SubnetAdmission admit_;  // guarded by peerMutex_
  std::string lastSourceHost_;
  std::uint16_t lastSourcePort_ = 0;
  std::string lastError_;
  bool lastBindInUse_ = false;      // the last failed Bind found its port taken
  bool reportUnreachable_ = false;  // guarded by handleMutex_: EnableUnreachableReports asked
};

}  // namespace tovrel
