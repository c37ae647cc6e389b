#pragma once
// The PC's side of the two serial loader protocols, written out plainly for the tests of the
// simulated modem: frames built and taken apart byte by byte.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::sim::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Boot loader: 'S', type, payload and checksum with 'E' and 'X' escaped by 'X', 'E'.
inline Bytes BootFrame(std::uint8_t type, const Bytes& payload) {
  Bytes out = {'S', type};
  std::uint8_t sum = type;
  auto put = [&](std::uint8_t b) {
    if (b == 'E' || b == 'X') out.push_back('X');
    out.push_back(b);
  };
  for (auto b : payload) {
    put(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  put(static_cast<std::uint8_t>(0x100 - sum));
  out.push_back('E');
  return out;
}

struct BootReply {
  std::uint8_t type = 0;
  Bytes payload;
};

// The first complete, correctly summed boot loader frame in `bytes`, starting at `from`;
// `end` receives the offset after it.
inline std::optional<BootReply> FindBootReply(const Bytes& bytes, std::size_t from = 0,
                                              std::size_t* end = nullptr) {
  for (std::size_t s = from; s < bytes.size(); ++s) {
    if (bytes[s] != 'S' || s + 1 >= bytes.size()) continue;
    BootReply reply{bytes[s + 1], {}};
    std::uint8_t sum = reply.type;
    for (std::size_t i = s + 2; i < bytes.size(); ++i) {
      std::uint8_t b = bytes[i];
      if (b == 'E') {
        if (reply.payload.empty() || sum != 0) break;
        reply.payload.pop_back();
        if (end) *end = i + 1;
        return reply;
      }
      if (b == 'X') {
        if (++i >= bytes.size()) break;
        b = bytes[i];
      }
      reply.payload.push_back(b);
      sum = static_cast<std::uint8_t>(sum + b);
    }
  }
  return std::nullopt;
}

// Module loader: STX, length (big-endian), payload, 16-bit two's complement sum (big-endian).
inline Bytes BriskenFrame(const Bytes& payload) {
  std::uint16_t sum = 0;
  for (auto b : payload) sum = static_cast<std::uint16_t>(sum + b);
  sum = static_cast<std::uint16_t>(0x10000 - sum);
  Bytes out = {0x02, static_cast<std::uint8_t>(payload.size() >> 8),
               static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(static_cast<std::uint8_t>(sum >> 8));
  out.push_back(static_cast<std::uint8_t>(sum));
  return out;
}

inline Bytes Be16(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace tovrel::sim::test
