#pragma once
// A datagram relay on loopback between one client and one server that delays, loses and
// jitters what it passes, the same for every protocol that the benchmarks run through it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Status.h"

namespace tovrel::bench {

struct RelayOptions {
  std::string serverIp = "127.0.0.1";
  std::uint16_t serverPort = 0;
  // Each way: every datagram is held this long plus a uniform draw from 0 to `jitterMs`, in
  // the order it came (a later datagram never overtakes an earlier one).
  double oneWayMs = 0;
  double jitterMs = 0;
  // Each way: the share of datagrams dropped, in percent.
  double lossPct = 0;
  std::uint64_t seed = 1;
};

// What one relay passed, counted since it started.
struct RelayCounts {
  std::uint64_t toServer = 0, toServerDropped = 0;
  std::uint64_t toClient = 0, toClientDropped = 0;
  // The longest time between two datagrams from the client, in milliseconds: how long the
  // client sat waiting at most.
  double longestClientSilenceMs = 0;
};

// Listens on 127.0.0.1 at a free port; the first datagram that arrives there names the client.
// Datagrams from the client go to the server from a port of the relay's own, to the port that
// the server last answered from (a TFTP server answers from a port of its transfer), except
// read and write requests, which always go to the server's listening port. Datagrams from the
// server go to the client from the listening port.
class UdpRelay {
 public:
  static Result<std::unique_ptr<UdpRelay>> Start(const RelayOptions& options);
  // Stops the relay's threads; datagrams still held are dropped.
  virtual ~UdpRelay() = default;
  // "127.0.0.1:PORT", where clients send.
  virtual std::string Address() const = 0;
  virtual std::uint16_t Port() const = 0;
  virtual RelayCounts Counts() const = 0;
};

}  // namespace tovrel::bench
