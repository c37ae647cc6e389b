#pragma once
// Binary resources embedded in the executables at build time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel {

// The bytes of resource `name` of `type` ("BIN", "HEX"; names and types compared without
// regard to case), or nothing. The bytes live as long as the program.
std::optional<std::span<const std::uint8_t>> FindResource(const std::string& name,
                                                          const std::string& type);

struct ResourceInfo {
  std::string name;
  std::string type;
  std::size_t size = 0;
};
// Every resource carried, for listings.
std::vector<ResourceInfo> ListResources();

// Whether the carried firmware set (the ZEPRA image and the NVRAM applet) is the stand-ins of
// the source tree, made to the sizes and layouts of the maker's files, rather than the maker's
// own images: true unless the build was configured with TOVREL_FIRMWARE_DIR.
bool CarriedFirmwareIsStandIn();

// Names of the carried resources.
inline constexpr const char* kZepraResource = "ZEPRA_2108_QX4410.BIN";
inline constexpr const char* kNvramAppletResource = "ERASENVRAM.BIN";

}  // namespace tovrel
