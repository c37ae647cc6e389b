/*
 * Looks up a modem's text entries by id and converts between a record and its display line.
 */
#include "net/ModemRecord.h"

namespace tovrel {

std::optional<std::string> ModemRecord::Entry(std::uint16_t id) const {
  std::optional<std::string> found;
  for (const auto& [entryId, text] : entries) {
    if (entryId == id) found = text;  // the last one wins
  }
  return found;
}

// An entry 11 with empty text still counts as present and hides entry 1154.
std::optional<std::string> ModemRecord::Name() const {
  if (auto name = Entry(kNameId)) return name;
  return Entry(kAlternateNameId);
}

std::string AddressListLine(const ModemRecord& record) {
  std::string line = record.address;
  if (auto name = record.Name()) line += " - " + *name;
  if (auto status = record.Status()) line += " (" + *status + ")";
  return line;
}

// Leading spaces are skipped; an empty or all-space line gives an empty string.
std::string AddressOfLine(const std::string& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return std::string();
  std::size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace tovrel
