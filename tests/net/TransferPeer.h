/*
 * Plays the server side of the transfer protocol by hand, so that a test decides which packet goes
 * out and when. A test constructs the peer, reads its ip and port to aim the client at it, takes a
 * datagram with a receive call and hands that same datagram to Reply, which sends back to the
 * address and port it came from. The free functions build packets as plain byte vectors and share
 * no state with the socket, so a test can also alter the bytes before sending them.
 */
#pragma once
// A scripted server of the transfer protocol for the tests: a bare datagram socket bound to a
// loopback address, with builders for the packets a server sends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/UdpSocket.h"

namespace tovrel::test {

using Bytes = std::vector<std::uint8_t>;

struct Datagram {
  Bytes bytes;
  std::string ip;
  std::uint16_t port = 0;
  // The first two bytes are read high byte first, so 0 and 4 give 4; a datagram shorter than two
  // bytes gives 0.
  unsigned Opcode() const { return bytes.size() >= 2 ? unsigned(bytes[0]) << 8 | bytes[1] : 0u; }
};

class TransferPeer {
 public:
  // Port 0 lets the system choose a free port, and LocalAddress then writes the real one to port_.
  // If opening fails, the failure is recorded and socket_ stays null, which Receive and SendTo
  // both check.
  explicit TransferPeer(const std::string& ip = "127.0.0.1", std::uint16_t port = 0) {
    auto opened = platform::OpenUdpSocket();
    if (!opened.ok()) {
      ADD_FAILURE() << opened.message();
      return;
    }
    socket_ = std::move(opened.value());
    Status bound = socket_->Bind(port, ip);
    EXPECT_TRUE(bound.ok()) << bound.message();
    EXPECT_TRUE(socket_->LocalAddress(ip_, port_).ok());
  }

  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }

  // The next datagram within `ms`.
  std::optional<Datagram> Receive(int ms = 3000) {
    if (!socket_) return std::nullopt;
    Datagram d;
    // This is above the largest UDP payload, so no datagram is refused or cut for want of room.
    d.bytes.resize(70000);
    int n = socket_->ReceiveFromWithin(d.bytes.data(), d.bytes.size(), d.ip, d.port, ms);
    // An empty datagram counts as no datagram, just like a time-out or an error.
    if (n <= 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
  }

  // Every datagram that arrives within `ms`.
  std::vector<Datagram> ReceiveAll(int ms) {
    std::vector<Datagram> all;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      // The count is cut to whole milliseconds, so the loop ends once less than one is left, and
      // Receive is given a wait of at least 1.
      if (left <= 0) return all;
      auto d = Receive(static_cast<int>(left));
      if (d) all.push_back(std::move(*d));
    }
  }

  void SendTo(const Bytes& bytes, const std::string& ip, std::uint16_t port) {
    // A failed ASSERT leaves only this function; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(socket_);
    ASSERT_EQ(socket_->SendTo(bytes.data(), bytes.size(), ip, port),
              static_cast<int>(bytes.size()));
  }
  void Reply(const Datagram& to, const Bytes& bytes) { SendTo(bytes, to.ip, to.port); }

 private:
  std::unique_ptr<platform::UdpSocketHandle> socket_;
  std::string ip_;
  std::uint16_t port_ = 0;
};

// High byte first: 258 is appended as 1, 2. Bits above the lowest sixteen are lost, so 65536 is
// appended as 0, 0.
inline void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutText(Bytes& b, const std::string& t) {
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0);
}
// The payload follows the four header bytes without a closing zero, unlike the texts written by
// PutText: block 1 with "ab" gives 0, 3, 0, 1, 'a', 'b'.
inline Bytes Data(unsigned block, const std::string& payload) {
  Bytes b;
  Put16(b, 3);
  Put16(b, block);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
inline Bytes Ack(unsigned block) {
  Bytes b;
  Put16(b, 4);
  Put16(b, block);
  return b;
}
inline Bytes Error(unsigned code, const std::string& text) {
  Bytes b;
  Put16(b, 5);
  Put16(b, code);
  PutText(b, text);
  return b;
}
// Each text gets its own closing zero, so a name and its value are passed as two entries; an empty
// list leaves just the two opcode bytes.
inline Bytes OptionAck(const std::vector<std::string>& texts) {
  Bytes b;
  Put16(b, 6);
  for (const auto& t : texts) PutText(b, t);
  return b;
}
inline Bytes Challenge(const std::string& nonce) {
  Bytes b;
  Put16(b, 7);
  PutText(b, nonce);
  return b;
}
inline Bytes Text(const std::string& t) { return Bytes(t.begin(), t.end()); }

}  // namespace tovrel::test
