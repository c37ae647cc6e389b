/*
 * Gives access to the table of resources built into the program, by lookup or as a listing. Both
 * walk the table in order, and the lookup returns a view of the bytes, not a copy.
 */
#include "image/Resources.h"

#include <algorithm>
#include <cctype>

#include "EmbeddedResource.h"

namespace tovrel {

namespace {

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  const std::string_view other(b);
  // Equal sizes are required first, because std::equal takes its length from `a` alone and would
  // read past a shorter `b`.
  return a.size() == other.size() &&
         std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::span<const std::uint8_t>> FindResource(const std::string& name,
                                                          const std::string& type) {
  for (std::size_t i = 0; i < embedded::kResourceCount; ++i) {
    const embedded::EmbeddedResource& r = *embedded::kResources[i];
    if (EqualsIgnoringCase(name, r.name) && EqualsIgnoringCase(type, r.type)) {
      // The first match in table order wins. A resource of size 0 gives an empty span, which
      // callers can tell from nullopt.
      return std::span<const std::uint8_t>(r.data, r.size);
    }
  }
  return std::nullopt;
}

std::vector<ResourceInfo> ListResources() {
  std::vector<ResourceInfo> list;
  list.reserve(embedded::kResourceCount);
  for (std::size_t i = 0; i < embedded::kResourceCount; ++i) {
    const embedded::EmbeddedResource& r = *embedded::kResources[i];
    list.push_back(ResourceInfo{r.name, r.type, r.size});
  }
  return list;
}

bool CarriedFirmwareIsStandIn() { return embedded::kFirmwareIsStandIn; }

}  // namespace tovrel
