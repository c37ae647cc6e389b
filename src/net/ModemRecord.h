#pragma once
// One modem found by the discovery, and the line that the address list shows for it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrel {

struct ModemRecord {
  // Entry ids that the address list shows.
  static constexpr std::uint16_t kNameId = 11;
  static constexpr std::uint16_t kAlternateNameId = 1154;  // the name when 11 is absent
  static constexpr std::uint16_t kStatusId = 7;

  std::string address;  // dotted decimal, from the answer's "address" attribute
  std::vector<std::pair<std::uint16_t, std::string>> entries;  // (id, text), document order

  // The text of the last entry with `id`, or nothing.
  std::optional<std::string> Entry(std::uint16_t id) const;
  // Entry 11, else entry 1154.
  std::optional<std::string> Name() const;
  std::optional<std::string> Status() const { return Entry(kStatusId); }
};

// The address; then " - " and the name when there is one; then " (", the status and ")" when
// entry 7 exists: "10.20.0.7 - Pump house (Ready)".
std::string AddressListLine(const ModemRecord& record);

// The address that a chosen line stands for: its first space-separated word.
std::string AddressOfLine(const std::string& line);

}  // namespace tovrel
