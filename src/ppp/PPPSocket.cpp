#include "ppp/PPPSocket.h"

#include "ppp/PPPPorts.h"

namespace tovrel {

PPPSocket::~PPPSocket() {
  Close();
  link_.reset();
}

void PPPSocket::Close() {
  if (link_) link_->Close();
}

int PPPSocket::Send(const std::uint8_t* bytes, int length) {
  if (!link_ || !link_->LinkUp() || length < 0 ||
      static_cast<std::size_t>(length) > kMaxDatagramPayload) {
    return -1;
  }
  link_->SendDatagram(bytes, static_cast<std::size_t>(length));
  return length;
}

int PPPSocket::ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) {
  if (!link_ || !link_->LinkUp() || capacity < 0) return -1;
  std::size_t length = static_cast<std::size_t>(capacity);
  if (!link_->ReceiveDatagram(buffer, length, ms)) return -1;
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
  if (!link_) {
    link_ = std::make_unique<PPPLink>();
    link_->SetLogSink(logSink_);
    link_->SetTrace(trace_);
    link_->SetDefaultPassword(defaultPassword_);
    link_->SetDialStop(dialStop_);
  }
  return link_->Dial(remoteAddress, remotePort, portNumber, flags);
}

}  // namespace tovrel
