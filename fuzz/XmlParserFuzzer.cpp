// XML text through XmlParser, and what it reads written again with XmlWriter. The first input
// byte gives the chunks (the length of each is the byte plus one, 1 to 256); the rest is the
// document. Whatever the chunks, the parser reports the same events and ends in the same
// state as with the document in one chunk; a complete document's events nest; and the
// elements, attributes and text of a complete document, written with XmlWriter, read back as
// the same events. (Text between a comment or processing instruction and the root element is
// reported too; the writer has no place for it, so it is left out of the comparison.)
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "net/XmlParser.h"
#include "net/XmlWriter.h"

using tovrel::XmlAttributes;
using tovrel::XmlParser;
using tovrel::fuzz::Broken;

namespace {

struct Event {
  enum Kind { kStart, kEnd, kText } kind;
  std::string name;  // the element, or the text
  std::vector<std::pair<std::string, std::string>> attributes;
  bool operator==(const Event&) const = default;
};

// Records the events, with character data that came in several calls joined.
class Recorder : public tovrel::XmlHandler {
 public:
  void StartElement(XmlParser&, const std::string& name, const XmlAttributes& a) override {
    events.push_back({Event::kStart, name, a.Pairs()});
  }
  void EndElement(XmlParser&, const std::string& name) override {
    events.push_back({Event::kEnd, name, {}});
  }
  void Characters(XmlParser&, const char* bytes, std::uint16_t length) override {
    if (length == 0) return;
    if (events.empty() || events.back().kind != Event::kText) {
      events.push_back({Event::kText, {}, {}});
    }
    events.back().name.append(bytes, length);
  }
  std::vector<Event> events;
};

struct Outcome {
  std::vector<Event> events;
  int errorCode;
  bool ok;
};

Outcome ParseInChunks(const std::string& text, std::size_t chunk) {
  Recorder recorder;
  XmlParser parser(&recorder);
  bool ok = true;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const std::size_t n = std::min(chunk, text.size() - at);
    ok = parser.Parse(text.data() + at, static_cast<std::uint16_t>(n));
  }
  return {recorder.events, parser.ErrorCode(), ok};
}

std::string EscapeText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The events written back as a document; false when one cannot be written so that the
// parser takes it back (a value with "/", which the parser refuses inside quotes, or a NUL
// byte, which no reference stands for).
bool Rewrite(const std::vector<Event>& events, std::string& document) {
  std::ostringstream out;
  tovrel::XmlWriter writer(out);
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::kStart:
        writer.OpenElement(e.name);
        for (const auto& [name, value] : e.attributes) {
          if (value.find_first_of(std::string("/\0", 2)) != std::string::npos) return false;
          if (!writer.AddAttribute(name, value)) Broken("an attribute the writer refuses");
        }
        break;
      case Event::kEnd:
        if (!writer.CloseElement()) Broken("the writer closed no element");
        break;
      case Event::kText: {
        const std::string text = EscapeText(e.name);
        if (!writer.AddText(text.data(), text.size())) Broken("text outside the root");
        break;
      }
    }
  }
  if (writer.OpenElements() != 0) Broken("elements left open");
  document = out.str();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.size() > 0xFFFF) return 0;  // one Parse takes at most 65535 bytes

  const Outcome whole = ParseInChunks(text, std::max<std::size_t>(text.size(), 1));
  const Outcome split = ParseInChunks(text, chunk);
  if (split.events != whole.events) Broken("the chunks changed the events");
  if (split.errorCode != whole.errorCode || split.ok != whole.ok) {
    Broken("the chunks changed the outcome");
  }
  if (whole.ok != (whole.errorCode <= XmlParser::kInProgress)) {
    Broken("Parse's result and the error code disagree");
  }
  if (whole.errorCode != XmlParser::kComplete) return 0;

  // A complete document: its elements nest.
  std::vector<std::string> open;
  std::vector<Event> inner;  // without text outside the root
  for (const Event& e : whole.events) {
    if (e.kind == Event::kStart) {
      open.push_back(e.name);
    } else if (e.kind == Event::kEnd) {
      if (open.empty() || open.back() != e.name) Broken("an end tag that closes no element");
      open.pop_back();
    } else if (open.empty()) {
      continue;
    }
    inner.push_back(e);
  }
  if (!open.empty()) Broken("complete with elements open");

  std::string rewritten;
  if (!Rewrite(inner, rewritten)) return 0;
  const Outcome again = ParseInChunks(rewritten, rewritten.size());
  if (again.errorCode != XmlParser::kComplete) Broken("what the writer wrote does not parse");
  if (again.events != inner) Broken("what the writer wrote reads back otherwise");
  return 0;
}
