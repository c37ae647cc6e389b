#pragma once
// A stream connection of the SocketBase family, with TLS on demand: the mail client's
// connection to its server.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/SocketBase.h"
#include "platform/Status.h"
#include "platform/TlsStream.h"

namespace tovrel {

namespace platform {
class TcpSocketHandle;
}

// Closed at construction; Open, Bind, BindRange, Connect and ConnectTo open it. Used by one
// owner thread; Abort may come from any thread.
class TCPSocket : public SocketBase {
 public:
  // How long ConnectTo waits for the server unless SetConnectTimeout says otherwise.
  static constexpr int kDefaultConnectWaitMs = 20000;

  TCPSocket();
  // Adopts a connection that Accept or AcceptWait obtained.
  explicit TCPSocket(std::unique_ptr<platform::TcpSocketHandle> connection);
  // Closes the socket.
  ~TCPSocket() override;
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  // Ends TLS (with its close alert) and releases the socket.
  void Close() override;
  // Sends all the bytes (encrypted once StartTls succeeded): the count, or -1 when closed or
  // when sending fails.
  int Send(const std::uint8_t* bytes, int length) override;
  // -1 when closed; waits at most `ms` (kWaitForever: no limit): 0 on time-out, -1 when the
  // wait fails or the peer closed the stream; otherwise the count received.
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override;
  // -1 when closed; one receive: the count, 0 when the peer closed the stream, -1 on error.
  int Receive(std::uint8_t* buffer, int capacity) override;
  bool GetLocalAddress(std::string& address, std::uint16_t& port) override;
  bool IsOpen() const override;
  // The platform can name the socket's peer.
  bool IsConnected() const override;

  // BindRange(low, high) first when either is non-zero (false if that fails), then
  // ConnectTo(host, port).
  virtual bool Connect(const std::string& host, std::uint16_t port, std::uint16_t low,
                       std::uint16_t high);
  // Opens the socket if needed and connects to `host` (dotted decimal, else the first address
  // of a host-name lookup) within the connect time. LastError says why it failed.
  virtual bool ConnectTo(const std::string& host, std::uint16_t port);
  // Bind(low), Bind(low + 1), ... Bind(high) up to the first success; false when every port
  // failed or high < low.
  virtual bool BindRange(std::uint16_t low, std::uint16_t high);
  // Opens the socket if needed and binds it to every local address and `port`.
  virtual bool Bind(std::uint16_t port);
  // False when closed; otherwise whether listening began.
  virtual bool Listen(int backlog);
  // Null when closed or when no connection comes within `ms`; otherwise the new connection,
  // owned by the caller.
  virtual std::unique_ptr<TCPSocket> AcceptWait(std::uint32_t ms);
  // As AcceptWait, waiting without limit.
  virtual std::unique_ptr<TCPSocket> Accept();
  // The platform's socket-option call; its result (-1 when closed).
  virtual int SetOption(int level, int option, const void* value, int length);
  // Creates a stream socket if there is none; whether one exists.
  virtual bool Open();

  // How long ConnectTo waits, in ms (< 0: as long as the system tries).
  void SetConnectTimeout(int ms) { connectTimeoutMs_ = ms; }
  // Runs the TLS handshake as a client on the connected socket within `timeoutMs`; afterwards
  // every Send and receive is encrypted. On failure the socket is closed and the status says
  // why (an untrusted certificate, a name that does not match, a failed handshake); `*problem`,
  // when given, says what was wrong with a refused certificate.
  Status StartTls(const platform::TlsClientOptions& options, int timeoutMs,
                  platform::TlsCertificateProblem* problem = nullptr);
  // TLS is established.
  bool IsSecure() const { return tls_ != nullptr; }
  // The protocol and cipher in use, empty without TLS.
  std::string TlsDescription() const;
  // Why the last ConnectTo failed.
  const std::string& LastError() const { return lastError_; }
  // Any thread: makes every wait, send and receive fail from now on.
  void Abort();

 private:
  mutable std::mutex handleMutex_;  // guards handle_ against Abort from another thread
  std::unique_ptr<platform::TcpSocketHandle> handle_;
  std::unique_ptr<platform::TlsStream> tls_;
  int connectTimeoutMs_ = kDefaultConnectWaitMs;
  std::string lastError_;
};

}  // namespace tovrel
