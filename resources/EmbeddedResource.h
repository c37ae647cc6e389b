#pragma once
// The table of resources embedded at build time (generated sources of resources/). Read it
// through FindResource and ListResources (image/Resources.h), not directly.

#include <cstddef>
#include <cstdint>

namespace tovrel::embedded {

// One resource; every pointer refers to static storage that lives as long as the program.
struct EmbeddedResource {
  const char* name;
  const char* type;
  const std::uint8_t* data;  // `size` bytes
  std::size_t size;
};

// kResourceCount entries, followed by a null.
extern const EmbeddedResource* const kResources[];
extern const std::size_t kResourceCount;
// Whether the firmware set among them is the stand-ins (the build was configured without
// TOVREL_FIRMWARE_DIR), not the maker's images.
extern const bool kFirmwareIsStandIn;

}  // namespace tovrel::embedded
