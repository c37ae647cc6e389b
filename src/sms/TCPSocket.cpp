/*
 * Adapts a platform socket handle to the SocketBase calls, switching sends and receives to a TLS
 * stream once StartTls has set one. ConnectTo opens the handle if needed, resolves the host and
 * connects; StartTls then layers tls_ over that same handle, so tls_ has to go first when closing.
 * The owner thread replaces handle_ under handleMutex_, because Abort may read it from another
 * thread.
 */
#include "sms/TCPSocket.h"

#include <climits>
#include <cstddef>

#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"

namespace tovrel {
namespace {

// Maps the unsigned wait to the platform's signed one, where -1 means no limit. A wait of
// 3000000000 ms would turn negative in an int, so it is capped at INT_MAX.
int PlatformTimeout(std::uint32_t ms) {
  if (ms == kWaitForever) return -1;
  return ms > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// A negative capacity becomes 0; converted directly to size_t it would become a huge buffer size.
std::size_t Capacity(int capacity) { return capacity > 0 ? static_cast<std::size_t>(capacity) : 0; }

}  // namespace

TCPSocket::TCPSocket() = default;

TCPSocket::TCPSocket(std::unique_ptr<platform::TcpSocketHandle> connection)
    : handle_(std::move(connection)) {}

// The qualified name states that this class's Close runs: during destruction a virtual call would
// not reach an override in a derived class anyway.
TCPSocket::~TCPSocket() { TCPSocket::Close(); }

bool TCPSocket::Open() {
  if (handle_) return true;
  auto opened = platform::OpenTcpSocket();
  if (!opened.ok()) {
    lastError_ = opened.message();
    return false;
  }
  // The lock covers just the assignment, the moment at which Abort could otherwise see handle_
  // half changed.
  std::lock_guard<std::mutex> lock(handleMutex_);
  handle_ = std::move(opened.value());
  return true;
}

void TCPSocket::Close() {
  // TLS ends while the handle still exists, since its close alert has to travel over that
  // connection.
  if (tls_) tls_->Close();
  tls_.reset();
  std::unique_ptr<platform::TcpSocketHandle> handle;
  {
    std::lock_guard<std::mutex> lock(handleMutex_);
    // Taking the handle out under the lock means a concurrent Abort finds either the whole handle
    // or null. Shutdown and release then happen outside the lock, on a handle Abort can no longer
    // reach.
    handle = std::move(handle_);
  }
  if (handle) handle->Shutdown();
}

void TCPSocket::Abort() {
  std::lock_guard<std::mutex> lock(handleMutex_);
  // Shuts the connection down but keeps the handle, which the owner thread may be using in a
  // blocked call; releasing it is left to Close.
  if (handle_) handle_->Shutdown();
}

bool TCPSocket::IsOpen() const { return handle_ != nullptr; }

bool TCPSocket::IsConnected() const {
  if (!handle_) return false;
  std::string ip;
  std::uint16_t port = 0;
  return handle_->PeerAddress(ip, port).ok();
}

bool TCPSocket::GetLocalAddress(std::string& address, std::uint16_t& port) {
  return handle_ && handle_->LocalAddress(address, port).ok();
}

bool TCPSocket::Bind(std::uint16_t port) {
  if (!Open()) return false;
  return handle_->Bind(port).ok();
}

bool TCPSocket::BindRange(std::uint16_t low, std::uint16_t high) {
  // The counter is wider than 16 bits so that the loop ends when high is 65535; a uint16_t would
  // wrap to 0 and go on.
  for (unsigned port = low; port <= high; ++port) {
    if (Bind(static_cast<std::uint16_t>(port))) return true;
  }
  return false;
}

bool TCPSocket::ConnectTo(const std::string& host, std::uint16_t port) {
  lastError_.clear();
  if (!Open()) return false;
  auto ip = platform::ResolveIpv4(host);
  if (!ip) {
    lastError_ = "cannot find the address of " + host;
    return false;
  }
  Status connected = handle_->Connect(*ip, port, connectTimeoutMs_);
  if (!connected) lastError_ = connected.message();
  return connected.ok();
}

bool TCPSocket::Connect(const std::string& host, std::uint16_t port, std::uint16_t low,
                        std::uint16_t high) {
  // With low and high both 0 no bind is made here, leaving the choice of local port to the system.
  if ((low != 0 || high != 0) && !BindRange(low, high)) return false;
  return ConnectTo(host, port);
}

bool TCPSocket::Listen(int backlog) { return handle_ && handle_->Listen(backlog).ok(); }

std::unique_ptr<TCPSocket> TCPSocket::AcceptWait(std::uint32_t ms) {
  if (!handle_) return nullptr;
  auto accepted = handle_->Accept(PlatformTimeout(ms));
  if (!accepted.ok() || !accepted.value()) return nullptr;
  return std::make_unique<TCPSocket>(std::move(accepted.value()));
}

std::unique_ptr<TCPSocket> TCPSocket::Accept() { return AcceptWait(kWaitForever); }

int TCPSocket::SetOption(int level, int option, const void* value, int length) {
  if (!handle_ || length < 0) return -1;
  return handle_->SetOption(level, option, value, static_cast<std::size_t>(length));
}

int TCPSocket::Send(const std::uint8_t* bytes, int length) {
  if (!handle_ || length < 0) return -1;
  if (tls_) return tls_->Send(bytes, static_cast<std::size_t>(length));
  return handle_->Send(bytes, static_cast<std::size_t>(length));
}

int TCPSocket::ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) {
  if (!handle_) return -1;
  if (tls_) return tls_->Receive(buffer, Capacity(capacity), PlatformTimeout(ms));
  int ready = handle_->WaitReadable(PlatformTimeout(ms));
  if (ready <= 0) return ready;
  int n = handle_->Receive(buffer, Capacity(capacity));
  // Readable with 0 bytes means the peer closed the stream. It becomes -1 because 0 already stands
  // for a time-out here, unlike in Receive.
  return n == 0 ? -1 : n;
}

int TCPSocket::Receive(std::uint8_t* buffer, int capacity) {
  if (!handle_) return -1;
  // A TLS stream tells no end of the peer's stream apart from a failure: both give -1.
  if (tls_) return tls_->Receive(buffer, Capacity(capacity), -1);
  return handle_->Receive(buffer, Capacity(capacity));
}

Status TCPSocket::StartTls(const platform::TlsClientOptions& options, int timeoutMs,
                           platform::TlsCertificateProblem* problem) {
  // Reset before the early returns, so the caller doesn't read a result left from an earlier
  // attempt.
  if (problem) *problem = platform::TlsCertificateProblem::kNone;
  if (!handle_) return Status::Error("cannot start TLS: not connected");
  if (tls_) return Status::Ok();
  auto started = platform::StartTlsClient(*handle_, options, timeoutMs, problem);
  if (!started.ok()) {
    // After a failed handshake the stream can't go back to plain text, so the socket is closed and
    // later sends return -1.
    Close();
    return started.status();
  }
  tls_ = std::move(started.value());
  return Status::Ok();
}

std::string TCPSocket::TlsDescription() const { return tls_ ? tls_->Description() : ""; }

}  // namespace tovrel
