// Answers to a modem discovery: datagrams of the transfer protocol from several modems, taken
// by AFTPAccess::Discover with a Discoverer as its observer, and the answer document read as
// Discoverer::DiscoverAll reads it. The first input byte configures the run:
//   bits 0-1  the challenges answered (the retries less one)
//   bit 2     a modem password (wrapped packets are answered wrapped)
// then come the bursts (FuzzInput.h): each is a datagram after one byte that names its sender
// (10.0.0.1 to 10.0.0.8 by bits 0-2, port 17339 or 17340 by bit 3); an empty burst is
// silence, for 100 ms times the next byte. Time is virtual (VirtualClock.h).
// The search ends within its time; every modem is listed once, with the address its answer
// came from; each answer the observer hears of is a modem of the answer document; no packet
// goes to an address that did not send; and acknowledgements go out only for data.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "FuzzSupport.h"
#include "VirtualClock.h"
#include "net/AFTPAccess.h"
#include "net/Discoverer.h"
#include "net/UDPSocket.h"

using tovrel::fuzz::Broken;
using tovrel::fuzz::FuzzInput;

namespace {

constexpr unsigned kSearchMs = 10000;

// A UDPSocket that never reaches the system: it hands out the input's datagrams and looks at
// what is sent.
class ScriptedUdpSocket : public tovrel::UDPSocket {
 public:
  explicit ScriptedUdpSocket(FuzzInput& input) : input_(input) {}

  void Close() override { open_ = false; }
  bool Open() override { return open_ = true; }
  bool IsOpen() const override { return open_; }
  bool IsConnected() const override { return open_; }
  bool SetPeer(const std::string&, std::uint16_t) override { return open_ = true; }
  bool Bind(std::uint16_t) override { return true; }
  int EnableBroadcast() override { return 0; }
  int SendTo(const std::uint8_t* bytes, int length, const std::string& host,
             std::uint16_t port) override {
    if (!open_) return -1;
    const bool first = sent_ == 0;
    ++sent_;
    if (first) return length;  // the request, to the broadcast address
    const std::pair<std::string, std::uint16_t> to(host, port);
    if (!senders.count(to)) Broken("a packet to " + host + " that sent nothing");
    if (length >= 2 && bytes[0] == 0 && bytes[1] == tovrel::AFTPAccess::kAck &&
        !dataFrom.count(to)) {
      // An acknowledgement of block 0 answers an option acknowledgement.
      const bool blockZero = length >= 4 && bytes[2] == 0 && bytes[3] == 0;
      if (!blockZero) Broken("an acknowledgement to a sender of no data");
    }
    return length;
  }
  int ReceiveFromWait(std::uint8_t* buffer, int capacity, std::string& address, std::uint16_t& port,
                      std::uint32_t ms) override {
    if (!open_) return -1;
    if (tovrel::fuzz::VirtualNow() >= silentUntil_) {
      if (auto burst = input_.Burst()) {
        if (burst->empty()) {
          silentUntil_ = tovrel::fuzz::VirtualNow() + std::uint64_t{input_.Byte()} * 100;
        } else {
          const std::uint8_t source = (*burst)[0];
          address = "10.0.0." + std::to_string((source & 7) + 1);
          port = static_cast<std::uint16_t>(17339 + ((source >> 3) & 1));
          senders.insert({address, port});
          const std::size_t n =
              std::min<std::size_t>(burst->size() - 1, static_cast<std::size_t>(capacity));
          if (n >= 2 && (*burst)[1] == 0 && (*burst)[2] == tovrel::AFTPAccess::kData) {
            dataFrom.insert({address, port});
          }
          std::memcpy(buffer, burst->data() + 1, n);
          tovrel::fuzz::AdvanceClock(1);
          return static_cast<int>(n);
        }
      } else {
        silentUntil_ = ~std::uint64_t{0};
      }
    }
    tovrel::fuzz::AdvanceClock(ms);
    return 0;
  }

  std::set<std::pair<std::string, std::uint16_t>> senders;
  // Senders of a data packet, also a wrapped one (whose opcode is not looked at here).
  std::set<std::pair<std::string, std::uint16_t>> dataFrom;

 private:
  FuzzInput& input_;
  bool open_ = false;
  int sent_ = 0;
  std::uint64_t silentUntil_ = 0;
};

class Heard : public tovrel::DiscovererUpdater {
 public:
  void OnModemFound(const tovrel::ModemRecord& record) override { records.push_back(record); }
  std::vector<tovrel::ModemRecord> records;
};

bool SameRecord(const tovrel::ModemRecord& a, const tovrel::ModemRecord& b) {
  return a.address == b.address && a.entries == b.entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t config = input.Byte();
  Heard heard;
  tovrel::Discoverer discoverer(&heard);
  tovrel::AFTPAccess transfer;
  auto owned = std::make_unique<ScriptedUdpSocket>(input);
  ScriptedUdpSocket& socket = *owned;
  socket.SetPeer("255.255.255.255", tovrel::AFTPAccess::kDiscoveryPort);
  transfer.SetSocket(std::move(owned));
  transfer.SetRetries(static_cast<std::uint16_t>((config & 3) + 1), kSearchMs);
  if ((config & 4) != 0) transfer.SetPassword("80617");
  transfer.SetObserver(&discoverer);

  const std::uint64_t start = tovrel::fuzz::VirtualNow();
  std::string document;
  const tovrel::DownloaderError* result = transfer.Discover(document);
  const std::uint64_t took = tovrel::fuzz::VirtualNow() - start;
  if (result != tovrel::DownloadOk()) Broken("a discovery that could send failed");
  if (took > kSearchMs + tovrel::AFTPAccess::kWaitSliceMs) Broken("the search ran over its time");

  std::vector<tovrel::ModemRecord> records;
  const bool complete = discoverer.ParseDocument(document, records);
  std::set<std::string> addresses;
  for (const auto& r : records) {
    if (!addresses.insert(r.address).second) Broken("a modem listed twice");
    bool sent = false;
    for (const auto& [host, port] : socket.senders) sent = sent || host == r.address;
    if (!sent) Broken("a modem listed that did not answer");
  }
  for (const auto& r : heard.records) {
    bool sent = false;
    for (const auto& [host, port] : socket.senders) sent = sent || host == r.address;
    if (!sent) Broken("the observer heard of a modem that did not answer");
    if (complete && std::none_of(records.begin(), records.end(),
                                 [&](const auto& other) { return SameRecord(r, other); })) {
      Broken("the observer heard of a modem that the answer document does not hold");
    }
  }
  if (heard.records.size() > socket.senders.size()) Broken("more modems heard than answered");
  return 0;
}
