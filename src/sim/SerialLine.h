#pragma once
// What the simulated modem's serial models share: the bytes they put on the line, their
// account of what they do, and the byte-order helpers of the two loaders' wire formats.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovrel::sim {

// Bytes a model puts on the line, appended in order; the caller sends and clears them.
using LineOutput = std::vector<std::uint8_t>;

// One line of the modem's account (no line end). May be empty: the model then stays quiet.
using SimLog = std::function<void(const std::string&)>;

// Little-endian fields (boot loader) and big-endian fields (module loader), read from and
// appended to byte buffers. The reads take `at` as an offset that the caller has range-checked.
inline std::uint32_t GetLe(const std::uint8_t* at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
inline std::uint32_t GetBe(const std::uint8_t* at, int size) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | at[i];
  return value;
}
inline void PutLe(std::vector<std::uint8_t>& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void PutBe(std::vector<std::uint8_t>& out, std::uint32_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace tovrel::sim
