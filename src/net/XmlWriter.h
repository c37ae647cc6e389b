#pragma once
// Writes XML without declaration, line breaks or indentation: elements, attributes and text.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel {

class XmlWriter {
 public:
  // `out` is not owned and must outlive the writer.
  explicit XmlWriter(std::ostream& out) : out_(out) {}

  // Closes the start tag of the open element if needed (">"), then writes "<" and `name`.
  void OpenElement(const std::string& name);
  // Only while the innermost element's start tag is open (else false): writes " ", `name`,
  // "=\"", the value escaped (EscapeAttribute), "\"".
  bool AddAttribute(const std::string& name, std::string_view value);
  // Writes `length` bytes unchanged, no escaping (callers pass well-formed XML or plain text),
  // after closing the start tag if needed. Length 0 does nothing and gives true; false when no
  // element is open.
  bool AddText(const char* bytes, std::size_t length);
  // "</name>" when the element got text or children, "/>" otherwise. False when none is open.
  bool CloseElement();
  std::size_t OpenElements() const { return open_.size(); }

  // An attribute value as written: " & ' < > as their named references, bytes below 0x20 and
  // from 0x80 as "&#N;" with the byte's unsigned value in decimal, every other byte as it is.
  static std::string EscapeAttribute(std::string_view value);

 private:
  void CloseStartTag();

  std::ostream& out_;
  std::vector<std::pair<std::string, bool>> open_;  // name, start tag closed
};

}  // namespace tovrel
