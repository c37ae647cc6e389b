#pragma once
// How the serial stages find the images and applets carried inside the program.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tovrel {

// The bytes of resource `name` of `type` ("BIN", "HEX"), or nothing. The bytes must stay
// valid for as long as the lookup does.
using ResourceLookup = std::function<std::optional<std::span<const std::uint8_t>>(
    const std::string& name, const std::string& type)>;

// The resources carried in this program (tovrel::FindResource).
ResourceLookup CarriedResources();

}  // namespace tovrel
