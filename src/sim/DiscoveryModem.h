#pragma once
// The simulated modem's discovery service as a protocol engine without sockets: a TFTP server
// (read requests, the block-size option) that serves one file, "discover", holding the modem's
// XML in one data block. Like a TFTP server it repeats a block (or an option acknowledgement)
// that nobody acknowledges. Fed datagrams with the time they arrived; returns what to send.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::sim {

struct DiscoveryModemConfig {
  std::string name = "Halcyx EV-DO+";     // entry "inf" 11
  std::string status = "Ready";           // entry "sts" 7
  std::string product = "Halcyx EV-DO+";  // entry "inf" 1154
  std::string hardwareId;                 // entry "inf" 12, hexadecimal; none when empty
  std::uint16_t otaPort = 0;              // entry "cfg" 21; none when 0
  // Answer every read request with an error packet of this code instead.
  std::optional<std::uint16_t> errorCode;
  bool verbose = false;
};

class DiscoveryModem {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::string ip;
    std::uint16_t port = 0;
  };
  using LogSink = std::function<void(const std::string&)>;

  // The first repeat of an unacknowledged packet comes after this; each later one after twice
  // the wait before it (a TFTP server's back-off: sent at 0, 1, 3 and 7 s).
  static constexpr std::uint64_t kFirstRepeatMs = 1000;
  static constexpr int kSends = 4;
  // The file is served in one block, so it must be shorter than the smallest block size.
  static constexpr std::size_t kLargestDocument = 511;
  // A finished transfer is remembered this long, for late copies of its acknowledgement.
  static constexpr std::uint64_t kForgetAfterMs = 60000;

  DiscoveryModem(DiscoveryModemConfig config, LogSink log = {});

  // The modem's XML: <modem><inf id="11">name</inf><sts id="7">status</sts>...</modem>.
  static std::string DocumentFor(const DiscoveryModemConfig& config);
  const std::string& Document() const { return document_; }

  // One datagram from `ip`:`port`; `toBroadcast` when it came through the broadcast address.
  // Returns the replies, all for that sender.
  std::vector<Datagram> Receive(std::span<const std::uint8_t> datagram, const std::string& ip,
                                std::uint16_t port, bool toBroadcast, std::uint64_t nowMs);
  // When OnTimer wants to run next; nothing while no repeat is pending.
  std::optional<std::uint64_t> NextTimerMs() const;
  // Repeats what is due.
  std::vector<Datagram> OnTimer(std::uint64_t nowMs);

  // Things a real modem would refuse: malformed packets, acknowledgements of the wrong block,
  // acknowledgements sent to the broadcast address.
  unsigned Violations() const { return violations_; }
  // Data blocks acknowledged.
  unsigned Acknowledged() const { return acknowledged_; }

 private:
  struct Session {
    std::vector<std::uint8_t> packet;  // what is repeated: the option acknowledgement or block 1
    std::uint16_t awaited = 0;         // the acknowledgement that ends it: 0 (options) or 1
    std::uint64_t dueMs = 0;
    std::uint64_t waitMs = kFirstRepeatMs;
    int sent = 0;
    bool done = false;
    std::uint64_t lastMs = 0;  // when it last sent or received
  };

  std::vector<Datagram> OnReadRequest(std::span<const std::uint8_t> body, const std::string& ip,
                                      std::uint16_t port, std::uint64_t nowMs);
  std::vector<Datagram> OnAck(std::uint16_t block, const std::string& key, std::uint64_t nowMs);
  std::vector<std::uint8_t> DataBlock() const;
  void Violation(const std::string& what);
  void Log(const std::string& line) const;

  DiscoveryModemConfig config_;
  LogSink log_;
  std::string document_;
  std::map<std::string, Session> sessions_;  // by "ip:port" of the client
  unsigned violations_ = 0;
  unsigned acknowledged_ = 0;
};

}  // namespace tovrel::sim
