#pragma once
// The PPP link's wire formats written out plainly for the tests: HDLC-like frames with a
// bit-by-bit FCS, LCP and IPCP packets, IPv4, UDP and ICMP, built and taken apart here without
// the code under test.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tovrel::test::ppp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kAllControls = 0xFFFFFFFF;
inline constexpr std::uint16_t kLcp = 0xC021;
inline constexpr std::uint16_t kIpcp = 0x8021;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline Bytes Be16(unsigned v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline unsigned GetBe16(const Bytes& b, std::size_t at) {
  return static_cast<unsigned>(b.at(at) << 8 | b.at(at + 1));
}

// The FCS register after `bytes`, from all ones, bit by bit (polynomial 0x8408 reflected).
inline std::uint16_t BitFcs(const Bytes& bytes) {
  std::uint16_t fcs = 0xFFFF;
  for (std::uint8_t b : bytes) {
    fcs = static_cast<std::uint16_t>(fcs ^ b);
    for (int i = 0; i < 8; ++i) {
      fcs = static_cast<std::uint16_t>((fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1);
    }
  }
  return fcs;
}

// `content` followed by its complemented FCS, low byte first.
inline Bytes WithFcs(Bytes content) {
  const std::uint16_t fcs = static_cast<std::uint16_t>(~BitFcs(content));
  content.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
  content.push_back(static_cast<std::uint8_t>(fcs >> 8));
  return content;
}

// A whole frame on the line: flag, `content` and FCS escaped under `map`, flag.
inline Bytes Frame(const Bytes& content, std::uint32_t map = kAllControls) {
  Bytes out{0x7E};
  for (std::uint8_t b : WithFcs(content)) {
    if (b == 0x7E || b == 0x7D || (b < 0x20 && ((map >> b) & 1))) {
      out.push_back(0x7D);
      out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0x7E);
  return out;
}

struct Deframed {
  Bytes content;  // unescaped, without the FCS when it was good
  bool fcsOk = false;
  Bytes rawControls;  // control characters that stood unescaped on the line
};

// The frames in `line`: what lies between flags (consecutive flags separate nothing; bytes
// before the first flag are skipped).
inline std::vector<Deframed> Deframe(const Bytes& line) {
  std::vector<Deframed> frames;
  bool started = false;
  bool escaped = false;
  Deframed current;
  for (std::uint8_t b : line) {
    if (b == 0x7E) {
      if (started && !current.content.empty()) {
        current.fcsOk = current.content.size() >= 2 && BitFcs(current.content) == 0xF0B8;
        if (current.fcsOk) current.content.resize(current.content.size() - 2);
        frames.push_back(current);
      }
      current = {};
      started = true;
      escaped = false;
      continue;
    }
    if (!started) continue;
    if (escaped) {
      current.content.push_back(static_cast<std::uint8_t>(b ^ 0x20));
      escaped = false;
    } else if (b == 0x7D) {
      escaped = true;
    } else {
      if (b < 0x20) current.rawControls.push_back(b);
      current.content.push_back(b);
    }
  }
  return frames;
}

// An LCP or IPCP packet with address, control and the two-byte protocol in front.
inline Bytes Control(std::uint16_t protocol, std::uint8_t code, std::uint8_t id,
                     const Bytes& data) {
  return Cat({{0xFF, 0x03},
              Be16(protocol),
              {code, id},
              Be16(static_cast<unsigned>(4 + data.size())),
              data});
}

// The Internet checksum of `bytes` (complemented one's-complement sum).
inline std::uint16_t InternetSum(const Bytes& bytes, std::size_t from, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; i += 2) {
    std::uint32_t word = static_cast<std::uint32_t>(bytes[from + i]) << 8;
    if (i + 1 < count) word |= bytes[from + i + 1];
    sum += word;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet (20-byte header, checksum filled in) around `payload`.
inline Bytes Ipv4(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                  const Bytes& payload, unsigned identification = 1, std::uint8_t ttl = 64) {
  Bytes p = Cat({{0x45, 0x00},
                 Be16(static_cast<unsigned>(20 + payload.size())),
                 Be16(identification),
                 {0, 0, ttl, protocol, 0, 0},
                 Be32(source),
                 Be32(destination),
                 payload});
  const std::uint16_t sum = InternetSum(p, 0, 20);
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

// A UDP header (checksum 0: none) and `payload`.
inline Bytes Udp(unsigned sourcePort, unsigned destinationPort, const Bytes& payload) {
  return Cat({Be16(sourcePort),
              Be16(destinationPort),
              Be16(static_cast<unsigned>(8 + payload.size())),
              {0, 0},
              payload});
}

// An ICMP message with its checksum filled in.
inline Bytes Icmp(std::uint8_t type, unsigned identifier, unsigned sequence, const Bytes& data) {
  Bytes m = Cat({{type, 0, 0, 0}, Be16(identifier), Be16(sequence), data});
  const std::uint16_t sum = InternetSum(m, 0, m.size());
  m[2] = static_cast<std::uint8_t>(sum >> 8);
  m[3] = static_cast<std::uint8_t>(sum);
  return m;
}

}  // namespace tovrel::test::ppp
