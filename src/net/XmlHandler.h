#pragma once
// The events of the XML push parser.

#include <cstdint>
#include <string>

#include "net/XmlAttributes.h"

namespace tovrel {

class XmlParser;

// Receives a document's events, on the thread that calls XmlParser::Parse. The references are
// valid during the call only.
class XmlHandler {
 public:
  // A start tag (for an empty-element tag, EndElement follows at once).
  virtual void StartElement(XmlParser& parser, const std::string& name,
                            const XmlAttributes& attributes) = 0;
  // An end tag; it comes before the parser checks that it matches the open element.
  virtual void EndElement(XmlParser& parser, const std::string& name) = 0;
  // Character data, entity references resolved; text may come in several calls.
  virtual void Characters(XmlParser& parser, const char* bytes, std::uint16_t length) = 0;
  virtual ~XmlHandler() = default;
};

}  // namespace tovrel
