#pragma once
// The fuzz input read as a stream of fields, and the same layout written, for seed makers.
//
// A burst (a datagram, or bytes that arrive on a serial line together) is a length byte L and
// L bytes; L = 0xFF is followed by a 16-bit big-endian length. L = 0 is an empty burst, which
// each target gives a meaning of its own (silence). A burst cut short by the end of the input
// holds the bytes that are left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::fuzz {

using Bytes = std::vector<std::uint8_t>;

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  // The next byte; 0 once the input is used up.
  std::uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  // The next burst; nothing once the input is used up.
  std::optional<Bytes> Burst() {
    if (Empty()) return std::nullopt;
    std::size_t length = Byte();
    if (length == 0xFF) length = static_cast<std::size_t>(Byte() << 8 | Byte());
    const std::size_t n = std::min(length, size_ - at_);
    Bytes burst(data_ + at_, data_ + at_ + n);
    at_ += n;
    return burst;
  }
  // Up to the next `separator` (not included; skipped) or the end.
  std::string Field(std::uint8_t separator) {
    std::string field;
    while (!Empty()) {
      const std::uint8_t b = data_[at_++];
      if (b == separator) break;
      field.push_back(static_cast<char>(b));
    }
    return field;
  }
  // Whatever is left.
  std::span<const std::uint8_t> Rest() {
    std::span<const std::uint8_t> rest(data_ + std::min(at_, size_), size_ - std::min(at_, size_));
    at_ = size_;
    return rest;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Appends `burst` in the layout that FuzzInput::Burst reads.
inline void AppendBurst(Bytes& out, std::span<const std::uint8_t> burst) {
  if (burst.size() < 0xFF) {
    out.push_back(static_cast<std::uint8_t>(burst.size()));
  } else {
    const std::size_t n = std::min<std::size_t>(burst.size(), 0xFFFF);
    out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    burst = burst.first(n);
  }
  out.insert(out.end(), burst.begin(), burst.end());
}

}  // namespace tovrel::fuzz
