/*
 * Sends and receives IPv4 datagrams through a shared platform handle and decides which arrivals
 * count as the peer's. SetPeer reduces a host to dotted decimal, BindRange tries local ports
 * through Bind, and Connect runs the two in that order. ReceiveWait and Receive take datagrams
 * from the unfiltered calls, test them with PassesPeerCheck and note the source. handleMutex_
 * guards the handle, which sends and receives copy before they block; peerMutex_ guards the peer,
 * the held source and the admission against other threads. Open clears the peer, so a peer has to
 * be set after it.
 */
#include "net/UDPSocket.h"

#include <climits>
#include <cstddef>
#include <optional>

#include "platform/UdpSocket.h"

namespace tovrel {

static_assert(kPeerUnreachable == platform::kPortUnreachable,
              "the platform's report passes through as the socket's");

namespace {

// A platform time-out in milliseconds: kWaitForever waits without limit.
int PlatformTimeout(std::uint32_t ms) {
  if (ms == kWaitForever) return -1;
  // Longer finite waits are capped, because a plain cast could turn them negative and so into
  // another meaning.
  return ms > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// A negative count becomes 0 here instead of a huge std::size_t.
std::size_t Capacity(int capacity) { return capacity > 0 ? static_cast<std::size_t>(capacity) : 0; }

// Reads four decimal numbers separated by "." at the start of `text` (after leading spaces)
// and keeps the low eight bits of each; trailing text is ignored.
std::optional<std::string> ReadDottedPrefix(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  unsigned parts[4] = {};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Masking at each digit gives the same low eight bits as masking at the end, and no digit
      // run can overflow: "300" goes 3, 30, 44.
      value = (value * 10u + static_cast<unsigned>(text[i] - '0')) & 0xFFu;
      ++i;
    }
    parts[part] = value;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

// The text before the second-to-last "." ("192.168" of "192.168.0.1"); the whole text when it
// has fewer than two dots.
std::string BeforeSecondToLastDot(const std::string& text) {
  std::size_t last = text.rfind('.');
  // With the only dot at index 0, last - 1 would wrap round and the second search would find the
  // same dot again.
  if (last == std::string::npos || last == 0) return text;
  std::size_t secondLast = text.rfind('.', last - 1);
  if (secondLast == std::string::npos) return text;
  return text.substr(0, secondLast);
}

// The text from the second-to-last "." to the end (".0.1" of "192.168.0.1"), or empty.
std::string FromSecondToLastDot(const std::string& text) {
  std::size_t last = text.rfind('.');
  if (last == std::string::npos || last == 0) return std::string();
  std::size_t secondLast = text.rfind('.', last - 1);
  if (secondLast == std::string::npos) return std::string();
  return text.substr(secondLast);
}

}  // namespace

UDPSocket::UDPSocket() = default;

UDPSocket::~UDPSocket() { UDPSocket::Close(); }

// The mutex is held just for the copy, so a thread that then blocks on the handle does not hold up
// Close.
std::shared_ptr<platform::UdpSocketHandle> UDPSocket::Handle() const {
  std::lock_guard<std::mutex> lock(handleMutex_);
  return handle_;
}

bool UDPSocket::Open() {
  {
    std::lock_guard<std::mutex> lock(handleMutex_);
    if (!handle_) {
      auto opened = platform::OpenUdpSocket();
      if (opened.ok()) {
        handle_ = std::move(opened.value());
        // Where the platform cannot report, the socket works without the reports.
        if (reportUnreachable_) (void)handle_->EnableUnreachableReports();
        lastError_.clear();
      } else {
        lastError_ = opened.message();
      }
    } else {
      lastError_.clear();
    }
  }
  {
    // A socket that was already open loses its peer and held source here too; only the admission
    // stays.
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerHost_.clear();
    peerPort_ = 0;
    subnetMatch_ = false;
    heldHost_.clear();
    heldPort_ = 0;
  }
  return IsOpen();
}

void UDPSocket::Close() {
  std::shared_ptr<platform::UdpSocketHandle> handle;
  {
    std::lock_guard<std::mutex> lock(handleMutex_);
    // Detached under the lock first, so that Handle already reports a closed socket when Shutdown
    // wakes a waiting thread.
    handle = std::move(handle_);
    handle_.reset();
  }
  // A thread blocked on the handle keeps its own reference; the descriptor is closed when the
  // last reference goes, never under a waiting thread.
  if (handle) handle->Shutdown();
}

bool UDPSocket::IsOpen() const { return Handle() != nullptr; }

bool UDPSocket::IsConnected() const { return IsOpen() && !peerHost_.empty(); }

bool UDPSocket::Bind(std::uint16_t port) {
  // Cleared before the opening, so that a failure to open is not taken by BindRange for a port in
  // use.
  lastBindInUse_ = false;
  if (!IsOpen() && !Open()) return false;
  auto handle = Handle();
  if (!handle) return false;
  Status bound = handle->Bind(port, std::string(), &lastBindInUse_);
  if (!bound) {
    lastError_ = bound.message();
    return false;
  }
  lastError_.clear();
  return true;
}

bool UDPSocket::BindRange(std::uint16_t low, std::uint16_t high) {
  const std::string range = std::to_string(low) + "-" + std::to_string(high);
  if (high < low) {
    lastError_ = "the local port range " + range + " is empty";
    return false;
  }
  bool allInUse = true;
  std::string reason;
  // The counter is wider than a port: with high at 65535 a 16-bit one would wrap to 0 and the loop
  // would not end.
  for (unsigned port = low; port <= high; ++port) {
    lastBindInUse_ = false;
    lastError_.clear();
    if (Bind(static_cast<std::uint16_t>(port))) return true;
    // One failure of another kind is enough to drop the "all in use" message; the last reason
    // recorded is then shown instead.
    allInUse = allInUse && lastBindInUse_;
    if (!lastError_.empty()) reason = lastError_;
  }
  if (allInUse) {
    lastError_ = "no free local port in " + range + ": all in use";
  } else {
    lastError_ = "no local port in " + range + " could be bound";
    if (!reason.empty()) lastError_ += " (" + reason + ")";
  }
  return false;
}

std::string UDPSocket::NormaliseHost(const std::string& host) {
  // Dotted text is tried first, so an address needs no lookup, and a name that begins with four
  // dotted numbers is not looked up either.
  if (auto dotted = ReadDottedPrefix(host)) return *dotted;
  if (auto resolved = platform::ResolveIpv4(host)) return *resolved;
  return std::string();
}

bool UDPSocket::SetPeer(const std::string& host, std::uint16_t port) {
  // Opening has to come before the peer is stored, because Open clears it. IsOpen is asked first,
  // so an open socket is not sent through Open again.
  const bool opened = IsOpen() || Open();
  std::string normalised = NormaliseHost(host);
  const bool subnet = FromSecondToLastDot(normalised) == ".0.1";
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerHost_ = normalised;
    peerPort_ = port;
    if (!normalised.empty()) subnetMatch_ = subnet;
    heldHost_.clear();
    heldPort_ = 0;
  }
  if (normalised.empty()) {
    lastError_ = "cannot find the host '" + host + "'";
    return false;
  }
  // The peer is set even without a socket; the Open failure stays the reason to report.
  if (opened) lastError_.clear();
  return true;
}

bool UDPSocket::Connect(const std::string& host, std::uint16_t port, std::uint16_t low,
                        std::uint16_t high) {
  // The peer goes first because SetPeer also opens the socket; an Open made later, from within
  // Bind, would clear the peer again.
  if (!SetPeer(host, port)) return false;
  if (low == 0 && high == 0) {
    lastError_ = "no local port range given";
    return false;
  }
  if (!BindRange(low, high)) {
    Close();
    return false;
  }
  return true;
}

int UDPSocket::Send(const std::uint8_t* bytes, int length) {
  if (peerHost_.empty()) return -1;
  // peerHost_ is already dotted decimal, so the normalising in SendTo makes no name lookup for it.
  return SendTo(bytes, length, peerHost_, peerPort_);
}

int UDPSocket::SendTo(const std::uint8_t* bytes, int length, const std::string& host,
                      std::uint16_t port) {
  auto handle = Handle();
  if (!handle) return -1;
  const std::string ip = NormaliseHost(host);
  if (ip.empty()) return 0;
  return handle->SendTo(bytes, Capacity(length), ip, port);
}

int UDPSocket::ReceiveFrom(std::uint8_t* buffer, int capacity, std::string& address,
                           std::uint16_t& port) {
  auto handle = Handle();
  if (!handle) return -1;
  return handle->ReceiveFrom(buffer, Capacity(capacity), address, port);
}

int UDPSocket::ReceiveFromWait(std::uint8_t* buffer, int capacity, std::string& address,
                               std::uint16_t& port, std::uint32_t ms) {
  auto handle = Handle();
  if (!handle) return -1;
  return handle->ReceiveFromWithin(buffer, Capacity(capacity), address, port, PlatformTimeout(ms));
}

int UDPSocket::ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) {
  std::string address;
  std::uint16_t port = 0;
  // The qualified call bypasses the virtual table, so an override of ReceiveFromWait in a derived
  // class is not used here.
  int n = UDPSocket::ReceiveFromWait(buffer, capacity, address, port, ms);
  // A report about another destination, such as one reached by SendTo, looks like a time-out to
  // the caller.
  if (n == kPeerUnreachable) return IsPeer(address, port) ? kPeerUnreachable : 0;
  if (n <= 0) return n;
  // A rejected datagram ends the call with 0 rather than resuming the wait, so 0 can come back
  // well before `ms` has passed.
  if (!PassesPeerCheck(address, port, buffer, Capacity(n))) return 0;
  NoteSource(address, port);
  return n;
}

int UDPSocket::Receive(std::uint8_t* buffer, int capacity) {
  if (!IsOpen() || peerHost_.empty()) return -1;
  for (;;) {
    std::string address;
    std::uint16_t port = 0;
    int n = UDPSocket::ReceiveFrom(buffer, capacity, address, port);
    if (n == kPeerUnreachable) continue;  // a report, no datagram
    if (n < 0) return -1;
    if (PassesPeerCheck(address, port, buffer, Capacity(n))) {
      NoteSource(address, port);
      return n;
    }
  }
}

bool UDPSocket::GetLocalAddress(std::string& address, std::uint16_t& port) {
  auto handle = Handle();
  return handle && handle->LocalAddress(address, port).ok();
}

bool UDPSocket::EnableUnreachableReports() {
  std::lock_guard<std::mutex> lock(handleMutex_);
  reportUnreachable_ = true;
  // While closed this just records the wish and returns true; Open passes it to the platform,
  // ignoring a refusal.
  return !handle_ || handle_->EnableUnreachableReports().ok();
}

bool UDPSocket::IsPeer(const std::string& address, std::uint16_t port) const {
  std::lock_guard<std::mutex> lock(peerMutex_);
  return !peerHost_.empty() && address == peerHost_ && port == peerPort_;
}

int UDPSocket::EnableBroadcast() {
  auto handle = Handle();
  if (!handle) return -1;
  return handle->EnableBroadcast().ok() ? 0 : -1;
}

void UDPSocket::SetSubnetAdmission(SubnetAdmission admit) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  admit_ = std::move(admit);
}

// An empty address holds nothing, since PassesPeerCheck reads an empty heldHost_ as no hold.
void UDPSocket::HoldSource(const std::string& address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  heldHost_ = address;
  heldPort_ = port;
}

void UDPSocket::ReleaseSource() {
  std::lock_guard<std::mutex> lock(peerMutex_);
  heldHost_.clear();
  heldPort_ = 0;
}

void UDPSocket::NoteSource(const std::string& address, std::uint16_t port) {
  lastSourceHost_ = address;
  lastSourcePort_ = port;
}

bool UDPSocket::PassesPeerCheck(const std::string& address, std::uint16_t port,
                                const std::uint8_t* bytes, std::size_t length) const {
  std::lock_guard<std::mutex> lock(peerMutex_);
  // A held source replaces the tests below completely: even the peer's own address is refused
  // while another one is held.
  if (!heldHost_.empty()) return address == heldHost_ && port == heldPort_;
  if (address == peerHost_ && port == peerPort_) return true;
  // Other addresses of the peer's network count only from the modem's own port, and only for
  // what the admission lets through: any program on a neighbouring host could otherwise answer
  // in the modem's name.
  if (!subnetMatch_ || port != peerPort_) return false;
  if (peerHost_ != "10.0.0.1" &&
      BeforeSecondToLastDot(address) != BeforeSecondToLastDot(peerHost_)) {
    return false;
  }
  // The admission runs with peerMutex_ held, so it must not call back into SetPeer, HoldSource or
  // anything else that takes this mutex.
  return !admit_ || admit_(bytes, length);
}

bool UDPSocket::PassesPeerFilter(const std::string& address, std::uint16_t port,
                                 const std::uint8_t* bytes, std::size_t length) const {
  {
    // The inner scope releases peerMutex_ before PassesPeerCheck takes it again; std::mutex is not
    // recursive, so holding it across the call would deadlock.
    std::lock_guard<std::mutex> lock(peerMutex_);
    if (peerHost_.empty()) return true;
  }
  return PassesPeerCheck(address, port, bytes, length);
}

}  // namespace tovrel
