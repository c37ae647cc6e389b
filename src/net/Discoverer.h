#pragma once
// Modem discovery: one read request for "discover" broadcast through the transfer protocol, and
// every answer, an XML fragment, read back into a ModemRecord as soon as it arrives.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/AFTPAccess.h"
#include "net/DiscovererUpdater.h"
#include "net/ModemRecord.h"
#include "net/XmlHandler.h"

namespace tovrel {

// Where a search goes and how long it listens.
struct DiscoveryTarget {
  static constexpr const char* kBroadcast = "255.255.255.255";
  std::string address = kBroadcast;  // a broadcast address, or one modem's address
  std::uint16_t port = AFTPAccess::kDiscoveryPort;
  unsigned searchMs = AFTPAccess::kDefaultTimeoutMs;

  // "HOST" or "HOST:PORT" (port 17339 unless given; 1 to 65535); nothing when malformed.
  static std::optional<DiscoveryTarget> Parse(std::string_view text);
};

// One search at a time per object; created and used on the discovery's thread, except Cancel.
class Discoverer : public XmlHandler, public DownloadUpdater {
 public:
  // `observer` (not owned; may be null) hears of every modem during a run.
  explicit Discoverer(DiscovererUpdater* observer, DiscoveryTarget target = {});
  ~Discoverer() override;
  Discoverer(const Discoverer&) = delete;
  Discoverer& operator=(const Discoverer&) = delete;

  // The XmlHandler part: "discovery" starts a record (its "address"); "inf", "sts" and "cfg"
  // elements with a non-zero "id", at any depth, become its entries with their character data.
  // A "discovery" element inside one is part of that modem's answer, not a modem of its own.
  void StartElement(XmlParser& parser, const std::string& name,
                    const XmlAttributes& attributes) override;
  void EndElement(XmlParser& parser, const std::string& name) override;
  void Characters(XmlParser& parser, const char* bytes, std::uint16_t length) override;

  // As DiscoverNotify, and reads each answer's element into `records` (emptied first) on its
  // own, so that an answer that does not parse hides no other modem; when one did not parse the
  // result is "File not found." (with the other modems in `records`).
  virtual const DownloaderError* DiscoverAll(std::vector<ModemRecord>& records);
  // The receive buffer asked for a search: room for the answers of thousands of modems at once.
  static constexpr std::size_t kReceiveBufferBytes = 4 * 1024 * 1024;
  // Searches once: a BufferedUDPSocket aimed at the target with broadcast enabled and a receive
  // buffer of kReceiveBufferBytes, an AFTPAccess
  // with 3 retries and the search time, and its Discover. "A discover is already in-progress."
  // while a run goes on; "Request cancelled." after Cancel.
  virtual const DownloaderError* DiscoverNotify();
  // Why the last run's socket could not reach the target ("cannot find the host 'x'", "cannot
  // send to broadcast addresses"), for the user beside the run's result; empty when it could.
  // The discovery's thread.
  const std::string& LastError() const { return lastError_; }
  // Of the last run, on the discovery's thread: the most bytes of answers the search held at
  // one time; the answers dropped for their size (their addresses, also told to the observer);
  // and the datagrams lost before the search could read them (the system's full receive
  // buffer, the socket's full queue, oversized ones) or ignored (sources beyond the most one
  // search follows), which may have been answers too.
  std::size_t PeakHeldBytes() const { return peakHeld_; }
  const std::vector<std::string>& DroppedAnswers() const { return droppedAnswers_; }
  std::uint64_t LostDatagrams() const { return lost_; }
  // Any thread: no report reaches the observer after this returns (a report in progress is
  // waited for), and a run in progress ends within about 1000 ms. A later run does not start.
  virtual void Cancel();

  // The DownloadUpdater part: each answer's element, parsed as a document of its own, goes to
  // the observer as one record when it is well-formed.
  void OnData(std::string_view text, std::uint32_t count, bool flag) override;
  void OnFinished(std::string_view) override {}

  // Feeds `text` to a parser with this object as handler, in chunks the parser takes, adding
  // the records to `records`; true when the document is complete.
  bool ParseDocument(std::string_view text, std::vector<ModemRecord>& records);

 private:
  const DownloaderError* Run(std::string& document);

  const DiscoveryTarget target_;
  std::mutex mutex_;  // guards observer_, running_, inProgress_, cancelled_
  DiscovererUpdater* observer_;
  AFTPAccess* running_ = nullptr;
  bool inProgress_ = false;
  bool cancelled_ = false;
  std::string lastError_;
  std::size_t peakHeld_ = 0;
  std::vector<std::string> droppedAnswers_;
  std::uint64_t lost_ = 0;

  // The handler's state while a document is read.
  ModemRecord current_;
  int discoveryDepth_ = 0;  // "discovery" elements open
  std::uint16_t currentId_ = 0;
  std::string currentText_;
  std::vector<ModemRecord>* results_ = nullptr;
  // While DiscoverAll runs: the modems of the answers read so far, and whether one did not parse.
  std::vector<ModemRecord>* collected_ = nullptr;
  bool malformedAnswer_ = false;
};

}  // namespace tovrel
