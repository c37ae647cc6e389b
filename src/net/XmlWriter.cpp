/*
 * Streams XML straight to the output while a stack of open elements remembers, for each, whether
 * its start tag has been ended. OpenElement leaves the tag unfinished so that attributes can still
 * follow; the first child or text ends it, and CloseElement picks its form from that flag.
 */
#include "net/XmlWriter.h"

namespace tovrel {

void XmlWriter::CloseStartTag() {
  if (!open_.empty() && !open_.back().second) {
    out_ << '>';
    open_.back().second = true;
  }
}

void XmlWriter::OpenElement(const std::string& name) {
  CloseStartTag();
  open_.emplace_back(name, false);
  out_ << '<' << name;
}

bool XmlWriter::AddAttribute(const std::string& name, std::string_view value) {
  if (open_.empty() || open_.back().second) return false;
  out_ << ' ' << name << "=\"" << EscapeAttribute(value) << '"';
  return true;
}

bool XmlWriter::AddText(const char* bytes, std::size_t length) {
  // Leaving before CloseStartTag keeps an element that gets only empty text in its "/>" form.
  if (length == 0) return true;
  if (open_.empty()) return false;
  CloseStartTag();
  out_.write(bytes, static_cast<std::streamsize>(length));
  return true;
}

bool XmlWriter::CloseElement() {
  if (open_.empty()) return false;
  if (open_.back().second) {
    out_ << "</" << open_.back().first << '>';
  } else {
    out_ << "/>";
  }
  open_.pop_back();
  return true;
}

std::string XmlWriter::EscapeAttribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Where char is signed, byte 0xE9 would be negative; as unsigned it is 233 and becomes
    // "&#233;".
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        if (byte < 0x20 || byte >= 0x80) {
          out += "&#" + std::to_string(byte) + ";";
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace tovrel
