/*
 * Runs one modem search over the transfer protocol and turns each XML answer into a record while
 * the search is still going. DiscoverAll and DiscoverNotify both go through Run, which builds the
 * socket and hands it to an AFTPAccess with this object as observer. Answers come back through
 * OnData, which has ParseDocument drive the three handler callbacks and then passes the first
 * record to collected_ and to the observer. The mutex covers what Cancel may touch from another
 * thread, while parser state and run results stay with the discovery's thread.
 */
#include "net/Discoverer.h"

#include <algorithm>
#include <memory>

#include "net/BufferedUDPSocket.h"
#include "net/XmlParser.h"
#include "platform/UdpSocket.h"

namespace tovrel {
namespace {

constexpr std::uint16_t kSearchRetries = 3;
constexpr std::size_t kLargestChunk = 0xFFFF;  // what one XmlParser::Parse takes

bool IsEntryElement(const std::string& name) {
  return name == "inf" || name == "sts" || name == "cfg";
}

// A decimal number as the C library's atoi reads it (leading whitespace, a sign, digits),
// truncated to 16 bits.
std::uint16_t AtoiTo16(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Unsigned arithmetic wraps on long numbers, so the result stays defined: "70000" gives 4464,
  // "-1" gives 65535, and text without digits gives 0.
  std::uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<std::uint16_t>(value);
}

// The search's socket, which also sizes the system's receive buffer and reads its drops.
class DiscoverySocket final : public BufferedUDPSocket {
 public:
  void AskReceiveBuffer(std::size_t bytes) {
    // Less than asked (the system's limit) still helps; a refusal leaves the default.
    if (auto handle = Handle()) (void)handle->SetReceiveBuffer(bytes);
  }
  std::uint64_t SystemDrops() {
    auto handle = Handle();
    std::optional<std::uint64_t> drops = handle ? handle->ReceiveDrops() : std::nullopt;
    return drops.value_or(0);
  }
};

}  // namespace

std::optional<DiscoveryTarget> DiscoveryTarget::Parse(std::string_view text) {
  DiscoveryTarget target;
  std::size_t colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  target.address = std::string(host);
  if (colon != std::string_view::npos) {
    std::string_view digits = text.substr(colon + 1);
    // Five digits keep the sum at 99999 or below, so it cannot overflow before the range check.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(port);
  }
  return target;
}

Discoverer::Discoverer(DiscovererUpdater* observer, DiscoveryTarget target)
    : target_(std::move(target)), observer_(observer) {}

Discoverer::~Discoverer() = default;

void Discoverer::StartElement(XmlParser&, const std::string& name,
                              const XmlAttributes& attributes) {
  if (name == "discovery") {
    // Only the outermost names the modem: the address is the one its answer came from.
    if (discoveryDepth_++ > 0) return;
    attributes.Find("address", current_.address);
    current_.entries.clear();
  } else if (IsEntryElement(name)) {
    std::string id;
    // Id 0 doubles as "no entry open": an element without an id, or with one that truncates to 0
    // such as "65536", collects no text and adds no entry.
    currentId_ = attributes.Find("id", id) ? AtoiTo16(id) : 0;
    currentText_.clear();
  }
}

void Discoverer::EndElement(XmlParser&, const std::string& name) {
  if (IsEntryElement(name)) {
    if (currentId_ != 0) current_.entries.emplace_back(currentId_, currentText_);
    currentId_ = 0;
  } else if (name == "discovery" && discoveryDepth_ > 0) {
    // The record is added only when the outermost element closes, so an answer cut off midway
    // yields none.
    if (--discoveryDepth_ == 0 && results_ != nullptr) results_->push_back(current_);
  }
}

void Discoverer::Characters(XmlParser&, const char* bytes, std::uint16_t length) {
  if (currentId_ != 0) currentText_.append(bytes, length);
}

bool Discoverer::ParseDocument(std::string_view text, std::vector<ModemRecord>& records) {
  XmlParser parser(this);
  current_ = ModemRecord();
  discoveryDepth_ = 0;
  currentId_ = 0;
  currentText_.clear();
  std::vector<ModemRecord>* saved = results_;
  results_ = &records;
  std::size_t at = 0;
  // Runs at least once, so empty text still reaches the parser as a zero-length chunk. 100000
  // bytes go as 65535 and then 34465, and the chunk limit keeps the 16-bit cast lossless.
  do {
    std::size_t take = std::min(kLargestChunk, text.size() - at);
    if (!parser.Parse(text.data() + at, static_cast<std::uint16_t>(take))) break;
    at += take;
  } while (at < text.size());
  results_ = saved;
  return parser.ErrorCode() == XmlParser::kComplete;
}

// The lock is taken for short steps before and after the transfer but not across Discover, because
// both Cancel and OnData need it meanwhile. A refused run returns before the resets below, so the
// previous run's error text and counts remain.
const DownloaderError* Discoverer::Run(std::string& document) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inProgress_) return DiscoverInProgressError();
    if (cancelled_) return RequestCancelledError();
    inProgress_ = true;
  }
  // A socket without its peer fails the search at once, with the socket's reason kept; one
  // without broadcast still reaches a single modem's address.
  lastError_.clear();
  peakHeld_ = 0;
  droppedAnswers_.clear();
  lost_ = 0;
  auto socket = std::make_unique<DiscoverySocket>();
  // Ownership moves to the transfer below; this pointer stays usable for the drop counts until the
  // transfer is reset.
  DiscoverySocket* searching = socket.get();
  if (!socket->SetPeer(target_.address, target_.port)) {
    lastError_ = socket->LastError();
  } else if (socket->EnableBroadcast() != 0) {
    lastError_ = "cannot send to broadcast addresses";
  }
  socket->AskReceiveBuffer(kReceiveBufferBytes);
  auto transfer = std::make_unique<AFTPAccess>();
  transfer->SetSocket(std::move(socket));
  transfer->SetRetries(kSearchRetries, target_.searchMs);
  transfer->SetObserver(this);
  bool cancelled = false;
  {
    // A Cancel since the first check found running_ null and could only set the flag. Testing the
    // flag and publishing the transfer under one lock leaves no gap in which a cancel is missed.
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled = cancelled_;
    if (!cancelled) running_ = transfer.get();
  }
  const DownloaderError* result =
      cancelled ? RequestCancelledError() : transfer->Discover(document);
  peakHeld_ = transfer->PeakHeldBytes();
  droppedAnswers_ = transfer->DroppedAnswers();
  lost_ = searching->SystemDrops() + searching->Dropped() + transfer->IgnoredSources();
  {
    // running_ is cleared before the transfer is destroyed, so Cancel cannot reach a dead object.
    // The observer is told under the lock, so Cancel cannot return in the middle of a report.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = nullptr;
    inProgress_ = false;
    if (observer_ != nullptr) {
      for (const std::string& address : droppedAnswers_) observer_->OnAnswerDropped(address);
    }
  }
  transfer.reset();  // and with it the socket
  return result;
}

const DownloaderError* Discoverer::DiscoverNotify() {
  std::string document;
  return Run(document);
}

const DownloaderError* Discoverer::DiscoverAll(std::vector<ModemRecord>& records) {
  records.clear();
  collected_ = &records;
  malformedAnswer_ = false;
  std::string document;
  const DownloaderError* result = Run(document);
  collected_ = nullptr;
  // A malformed answer only replaces success; a cancelled or failed search keeps its own result.
  if (result == DownloadOk() && malformedAnswer_) result = FileNotFoundError();
  return result;
}

// Must not be called from an observer callback: reports run with this non-recursive mutex held.
// The cancelled flag is not reset, which is why later runs are refused.
void Discoverer::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = nullptr;
  cancelled_ = true;
  if (running_ != nullptr) running_->Cancel();
}

void Discoverer::OnData(std::string_view text, std::uint32_t count, bool) {
  // A transfer's progress names the file, with the bytes so far; an answer is an element.
  const bool answer = count == 0 && text.substr(0, 10) == "<discovery";
  std::vector<ModemRecord> records;
  if (!ParseDocument(text, records) || records.empty()) {
    if (answer) malformedAnswer_ = true;
    return;
  }
  // Needs no lock, since only the discovery's thread uses collected_; it keeps filling even after
  // Cancel has cleared the observer.
  if (collected_ != nullptr) collected_->push_back(records.front());
  std::lock_guard<std::mutex> lock(mutex_);
  if (observer_ != nullptr) observer_->OnModemFound(records.front());
}

}  // namespace tovrel
