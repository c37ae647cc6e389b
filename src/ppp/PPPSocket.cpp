/*
 * Carries datagram calls onto a PPP link that the first dial creates and that then lasts as long
 * as the socket, even when a dial fails. Callers take the raw link pointer under linkMutex_ and
 * use it after releasing the lock, so Close on one thread can reach a link that another thread is
 * still dialling.
 */
#include "ppp/PPPSocket.h"

#include "ppp/PPPPorts.h"

namespace tovrel {

PPPSocket::~PPPSocket() {
  Close();
  // Runs without linkMutex_, so no other thread may still be using the socket or a pointer from
  // Link().
  link_.reset();
}

PPPLink* PPPSocket::Link() const {
  std::lock_guard<std::mutex> hold(linkMutex_);
  return link_.get();
}

bool PPPSocket::IsConnected() const {
  PPPLink* link = Link();
  return link != nullptr && link->LinkUp();
}

void PPPSocket::Close() {
  if (PPPLink* link = Link()) link->Close();
}

int PPPSocket::Send(const std::uint8_t* bytes, int length) {
  PPPLink* link = Link();
  if (!link || !link->LinkUp() || length < 0 ||
      static_cast<std::size_t>(length) > kMaxDatagramPayload) {
    return -1;
  }
  link->SendDatagram(bytes, static_cast<std::size_t>(length));
  // The datagram may have found the line dead.
  return link->LinkUp() ? length : -1;
}

int PPPSocket::ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) {
  PPPLink* link = Link();
  if (!link || !link->LinkUp() || capacity < 0) return -1;
  // Goes in as the room in `buffer` and comes back as the count copied.
  std::size_t length = static_cast<std::size_t>(capacity);
  if (!link->ReceiveDatagram(buffer, length, ms)) return -1;
  return static_cast<int>(length);
}

int PPPSocket::Receive(std::uint8_t* buffer, int capacity) {
  return ReceiveWait(buffer, capacity, kReceiveMs);
}

bool PPPSocket::GetLocalAddress(std::string&, std::uint16_t&) { return false; }

bool PPPSocket::ConnectPort(const std::string& remoteAddress, std::uint16_t remotePort,
                            const std::string& portName, std::uint32_t flags) {
  const int number = PPPPortNumber(portName);
  if (number == 0) return false;
  return ConnectPortNumber(remoteAddress, remotePort, number, flags);
}

bool PPPSocket::ConnectPortNumber(const std::string& remoteAddress, std::uint16_t remotePort,
                                  int portNumber, std::uint32_t flags) {
  PPPLink* link = Link();
  if (!link) {
    // The link is fully set up before it is published; sinks, password or stop set on the socket
    // later do not reach it.
    auto made = std::make_unique<PPPLink>();
    made->SetLogSink(logSink_);
    made->SetTrace(trace_);
    made->SetDefaultPassword(defaultPassword_);
    made->SetDialStop(dialStop_);
    link = made.get();
    // Held only for the move, not for Dial, because Close needs this mutex to stop a dial. `link`
    // stays valid, since the move passes on ownership and leaves the object where it is.
    std::lock_guard<std::mutex> hold(linkMutex_);
    link_ = std::move(made);
  }
  return link->Dial(remoteAddress, remotePort, portNumber, flags);
}

}  // namespace tovrel
