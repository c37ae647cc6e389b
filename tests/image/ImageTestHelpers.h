#pragma once
// Small builders and views shared by the image tests.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "image/ImageFile.h"

namespace tovrel::test {

inline std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// `count` deterministic bytes that differ from one position to the next.
inline std::vector<std::uint8_t> Pattern(std::size_t count, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(count);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : out) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}

inline ImageSegment Segment(std::uint16_t segment, std::uint16_t offset,
                            std::vector<std::uint8_t> data) {
  ImageSegment s;
  s.segment = segment;
  s.offset = offset;
  s.data = std::move(data);
  return s;
}

// Memory as the segments would leave it when written in list order: linear address -> byte.
inline std::map<std::uint32_t, std::uint8_t> Flatten(const std::vector<ImageSegment>& segments) {
  std::map<std::uint32_t, std::uint8_t> memory;
  for (const auto& s : segments) {
    const std::uint32_t start = std::uint32_t{s.segment} * 16u + s.offset;
    for (std::size_t i = 0; i < s.data.size(); ++i) {
      memory[start + static_cast<std::uint32_t>(i)] = s.data[i];
    }
  }
  return memory;
}

// True when `tool` can be run from the shell.
inline bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace tovrel::test
