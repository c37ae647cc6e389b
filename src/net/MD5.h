#pragma once
// The MD5 message digest (RFC 1321): the transfer protocol's authentication digest, and the
// mail login's CRAM-MD5.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel {

using MD5Digest = std::array<std::uint8_t, 16>;

// Streaming: Update any number of times, then Final once (the object is then spent; Reset
// starts over).
class MD5 {
 public:
  MD5() { Reset(); }
  void Reset();
  void Update(const std::uint8_t* bytes, std::size_t length);
  void Update(std::string_view text) {
    Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  MD5Digest Final();

  static MD5Digest Of(std::string_view text) {
    MD5 md5;
    md5.Update(text);
    return md5.Final();
  }
  // 32 lower-case hexadecimal digits.
  static std::string Hex(const MD5Digest& digest);

 private:
  void Transform(const std::uint8_t block[64]);

  std::uint32_t state_[4];
  std::uint64_t length_;  // bytes so far
  std::uint8_t buffer_[64];
};

}  // namespace tovrel
