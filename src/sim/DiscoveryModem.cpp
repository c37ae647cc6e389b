/*
 * Answers TFTP requests for the modem's XML document and keeps a session per client, keyed by
 * "ip:port", while a packet may need repeating. An accepted read request opens the session: with a
 * block size it starts with an option acknowledgement and moves on to the data block once block 0
 * is acknowledged, otherwise it starts with the data block. OnTimer repeats the session's packet
 * until the awaited acknowledgement, an error packet from the client or the last send ends the
 * wait. Nothing here locks or reads a clock, so callers must serialize the calls and pass times
 * that never run backwards.
 */
#include "sim/DiscoveryModem.h"

#include <fmt/format.h>

#include <cctype>

namespace tovrel::sim {
namespace {

// Opcodes.
constexpr std::uint16_t kRead = 1, kWrite = 2, kData = 3, kAck = 4, kError = 5, kOptionAck = 6;

// TFTP error codes and their texts.
const char* ErrorText(std::uint16_t code) {
  // Code 8 has no text here and would come out as "Not defined", so OnReadRequest supplies its own
  // text for a refused block size.
  switch (code) {
    case 1:
      return "File not found";
    case 2:
      return "Access violation";
    case 3:
      return "Disk full or allocation exceeded";
    case 4:
      return "Illegal TFTP operation";
    case 5:
      return "Unknown transfer ID";
    case 6:
      return "File already exists";
    case 7:
      return "No such user";
    default:
      return "Not defined";
  }
}

// Code 4 gives the bytes 0 5 0 4, then the text and a closing zero.
std::vector<std::uint8_t> ErrorPacket(std::uint16_t code, const std::string& text) {
  std::vector<std::uint8_t> p = {0, kError, static_cast<std::uint8_t>(code >> 8),
                                 static_cast<std::uint8_t>(code)};
  p.insert(p.end(), text.begin(), text.end());
  p.push_back(0);
  return p;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // b is unsigned so that bytes from 0x80 up, negative where char is signed, are copied
        // unchanged instead of being taken for control characters.
        if (b < 0x20)
          out += fmt::format("&#{};", static_cast<unsigned>(b));
        else
          out.push_back(c);
    }
  }
  return out;
}

// Lowercases only `a`, so `b` must be given in lower case. The loop stops at the end of the
// shorter text, and the last line then demands that both ended there: "octets" does not match
// "octet".
bool EqualsIgnoreCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return i == a.size() && b[i] == 0;
}

}  // namespace

// The document is built from the member config_, since the parameter has been moved from by then;
// config_ must stay declared before document_.
DiscoveryModem::DiscoveryModem(DiscoveryModemConfig config, LogSink log)
    : config_(std::move(config)), log_(std::move(log)), document_(DocumentFor(config_)) {}

std::string DiscoveryModem::DocumentFor(const DiscoveryModemConfig& c) {
  std::string doc = "<modem>";
  doc += "<inf id=\"11\">" + Escape(c.name) + "</inf>";
  doc += "<sts id=\"7\">" + Escape(c.status) + "</sts>";
  if (!c.product.empty()) doc += "<inf id=\"1154\">" + Escape(c.product) + "</inf>";
  if (!c.hardwareId.empty()) doc += "<inf id=\"12\">" + Escape(c.hardwareId) + "</inf>";
  if (c.otaPort != 0) doc += fmt::format("<cfg id=\"21\">{}</cfg>", c.otaPort);
  doc += "</modem>";
  return doc;
}

void DiscoveryModem::Log(const std::string& line) const {
  if (log_) log_(line);
}

void DiscoveryModem::Violation(const std::string& what) {
  ++violations_;
  Log("discovery: violation: " + what);
}

std::vector<std::uint8_t> DiscoveryModem::DataBlock() const {
  std::vector<std::uint8_t> p = {0, kData, 0, 1};
  p.insert(p.end(), document_.begin(), document_.end());
  return p;
}

std::vector<DiscoveryModem::Datagram> DiscoveryModem::Receive(std::span<const std::uint8_t> d,
                                                              const std::string& ip,
                                                              std::uint16_t port, bool toBroadcast,
                                                              std::uint64_t nowMs) {
  const std::string key = fmt::format("{}:{}", ip, port);
  auto refuse = [&](std::uint16_t code, const std::string& why) {
    Violation(fmt::format("{} from {}", why, key));
    return std::vector<Datagram>{{ErrorPacket(code, ErrorText(code)), ip, port}};
  };
  if (d.size() < 2) return refuse(4, "a datagram too short for an opcode");
  const std::uint16_t opcode = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
  switch (opcode) {
    case kRead:
      return OnReadRequest(d.subspan(2), ip, port, nowMs);
    case kAck:
      if (d.size() != 4) return refuse(4, "an acknowledgement that is not 4 bytes");
      // Only acknowledgements look at toBroadcast: a client may search by broadcast, but its
      // acknowledgement belongs to the one modem that answered.
      if (toBroadcast) {
        Violation("an acknowledgement sent to the broadcast address by " + key);
        return {};
      }
      return OnAck(static_cast<std::uint16_t>(d[2] << 8 | d[3]), key, nowMs);
    // An error packet gets no answer; it marks the session done so that OnTimer stops repeating.
    // One from an unknown client is dropped without counting a violation.
    case kError: {
      auto found = sessions_.find(key);
      if (found != sessions_.end() && !found->second.done) {
        found->second.done = true;
        Log("discovery: " + key + " ended the transfer with an error packet");
      }
      return {};
    }
    case kWrite:
      Log("discovery: write request from " + key + " refused");
      return {{ErrorPacket(2, ErrorText(2)), ip, port}};
    default:
      return refuse(4, fmt::format("opcode {}", opcode));
  }
}

std::vector<DiscoveryModem::Datagram> DiscoveryModem::OnReadRequest(
    std::span<const std::uint8_t> body, const std::string& ip, std::uint16_t port,
    std::uint64_t nowMs) {
  const std::string key = fmt::format("{}:{}", ip, port);
  // name 0 mode 0, then option name 0 value 0 pairs.
  std::vector<std::string> texts;
  std::string current;
  for (std::uint8_t b : body) {
    if (b == 0) {
      texts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(b));
    }
  }
  // A text is stored only when its zero arrives, so a leftover in current means the last one was
  // cut off. Name, mode and option pairs make an even count: discover, octet, blksize, 1428 gives
  // 4.
  if (!current.empty() || texts.size() < 2 || texts.size() % 2 != 0) {
    Violation("a malformed read request from " + key);
    return {{ErrorPacket(4, ErrorText(4)), ip, port}};
  }
  if (!EqualsIgnoreCase(texts[1], "octet")) {
    Violation(fmt::format("mode '{}' from {}", texts[1], key));
    return {{ErrorPacket(4, ErrorText(4)), ip, port}};
  }
  if (texts[0] != "discover") {
    Log(fmt::format("discovery: {} asked for '{}': not found", key, texts[0]));
    return {{ErrorPacket(1, ErrorText(1)), ip, port}};
  }
  // Tested after the checks above, so a malformed request or one for another file still gets its
  // own error instead of the configured one.
  if (config_.errorCode) {
    Log(fmt::format("discovery: answered {} with error {}", key, *config_.errorCode));
    return {{ErrorPacket(*config_.errorCode, ErrorText(*config_.errorCode)), ip, port}};
  }
  std::optional<unsigned long> blockSize;
  for (std::size_t i = 2; i + 1 < texts.size(); i += 2) {
    if (EqualsIgnoreCase(texts[i], "blksize")) {
      unsigned long value = 0;
      bool digits = !texts[i + 1].empty();
      for (char c : texts[i + 1]) {
        // Testing value before the multiplication prevents overflow: it is at most 65535 there, so
        // at most 655359 afterwards, and any further character then clears digits for good.
        if (c < '0' || c > '9' || value > 65535) digits = false;
        if (digits) value = value * 10 + static_cast<unsigned long>(c - '0');
      }
      if (!digits || value < 8 || value > 65464) {
        Violation(fmt::format("block size '{}' from {}", texts[i + 1], key));
        return {{ErrorPacket(8, "Bad block size"), ip, port}};
      }
      blockSize = value;
    } else if (config_.verbose) {
      Log(fmt::format("discovery: option '{}' from {} ignored", texts[i], key));
    }
  }
  // Every search comes from a port of its own: forget the transfers long finished.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Sessions still open are kept whatever their age, as OnTimer has yet to end them. The
    // subtraction is unsigned, so a lastMs later than nowMs would look like a huge age.
    if (it->second.done && nowMs - it->second.lastMs > kForgetAfterMs) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  Session session;
  if (blockSize) {
    session.packet = {0, kOptionAck};
    std::string size = std::to_string(*blockSize);
    // Only blksize is confirmed, even if other options were asked for. For 1428 the packet is 2 +
    // 8 + 5 = 15 bytes, each text counted with its zero.
    for (const std::string& t : {std::string("blksize"), size}) {
      session.packet.insert(session.packet.end(), t.begin(), t.end());
      session.packet.push_back(0);
    }
    session.awaited = 0;
  } else {
    session.packet = DataBlock();
    session.awaited = 1;
  }
  session.sent = 1;
  session.dueMs = nowMs + kFirstRepeatMs;
  session.lastMs = nowMs;
  // A new request from the same address and port replaces the earlier session, so its sends and
  // waits start afresh.
  sessions_[key] = session;
  Log(fmt::format("discovery: answered {} with {} ({} bytes), clock {}", key,
                  blockSize ? "an option acknowledgement" : "block 1", session.packet.size(),
                  nowMs));
  return {{session.packet, ip, port}};
}

std::vector<DiscoveryModem::Datagram> DiscoveryModem::OnAck(std::uint16_t block,
                                                            const std::string& key,
                                                            std::uint64_t nowMs) {
  auto found = sessions_.find(key);
  if (found == sessions_.end()) {
    Violation(
        fmt::format("acknowledgement of block {} from {}, which asked for nothing", block, key));
    return {};
  }
  Session& s = found->second;
  s.lastMs = nowMs;
  // A session that OnTimer gave up or an error packet ended also comes here; a late
  // acknowledgement of block 1 then leaves acknowledged_ as it is.
  if (s.done) {
    // A late copy: the client acknowledged a repeat that crossed its first acknowledgement.
    if (block != 1) Violation(fmt::format("acknowledgement of block {} from {}", block, key));
    return {};
  }
  // The packet and dueMs stay untouched, so the pending repeat still goes out on time. Block 0
  // acknowledged again after block 1 was sent ends up here too.
  if (block != s.awaited) {
    Violation(fmt::format("acknowledgement of block {} from {}, block {} awaited", block, key,
                          s.awaited));
    return {};
  }
  if (block == 0) {
    // The option acknowledgement was taken: now the data.
    s.packet = DataBlock();
    // The data block gets a full set of sends of its own; without these resets it would inherit
    // the send count and the doubled wait of the option acknowledgement.
    s.awaited = 1;
    s.sent = 1;
    s.waitMs = kFirstRepeatMs;
    s.dueMs = nowMs + kFirstRepeatMs;
    std::string ip = key.substr(0, key.rfind(':'));
    auto port = static_cast<std::uint16_t>(std::stoul(key.substr(key.rfind(':') + 1)));
    Log(fmt::format("discovery: answered {} with block 1 ({} bytes), clock {}", key,
                    s.packet.size(), nowMs));
    return {{s.packet, ip, port}};
  }
  s.done = true;
  ++acknowledged_;
  Log("discovery: " + key + " acknowledged block 1");
  return {};
}

// The result may already lie in the past, which means that OnTimer is due at once.
std::optional<std::uint64_t> DiscoveryModem::NextTimerMs() const {
  std::optional<std::uint64_t> next;
  for (const auto& [key, s] : sessions_) {
    if (s.done) continue;
    if (!next || s.dueMs < *next) next = s.dueMs;
  }
  return next;
}

std::vector<DiscoveryModem::Datagram> DiscoveryModem::OnTimer(std::uint64_t nowMs) {
  std::vector<Datagram> out;
  for (auto& [key, s] : sessions_) {
    if (s.done || s.dueMs > nowMs) continue;
    s.lastMs = nowMs;
    // With punctual calls a packet leaves at 0, 1000, 3000 and 7000 ms. The last send sets waitMs
    // to 8000, so the session is given up at 15000 ms.
    if (s.sent >= kSends) {
      s.done = true;
      Log("discovery: no acknowledgement from " + key + ", giving up");
      continue;
    }
    ++s.sent;
    s.waitMs *= 2;
    s.dueMs = nowMs + s.waitMs;
    std::string ip = key.substr(0, key.rfind(':'));
    auto port = static_cast<std::uint16_t>(std::stoul(key.substr(key.rfind(':') + 1)));
    if (config_.verbose) Log(fmt::format("discovery: repeating to {} (send {})", key, s.sent));
    out.push_back({s.packet, ip, port});
  }
  return out;
}

}  // namespace tovrel::sim
