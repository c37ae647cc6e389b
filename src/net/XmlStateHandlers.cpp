/*
 * Turns the bytes of an XML document into handler events, one Consume per state. A state either
 * moves pos past a character or hands it on unread to its successor, and some transitions depend
 * on which. Tags gather a name and attributes in the parser's fields until the terminal state
 * fires StartElement, while text goes to the handler straight from the chunk. When a chunk runs
 * out, Consume returns this; progress is kept in the parser's fields, so the next chunk resumes in
 * the middle of a token.
 */
#include "net/XmlStateHandlers.h"

#include <cstddef>
#include <optional>

namespace tovrel {
namespace {

// Only this many characters of an entity name count.
constexpr std::size_t kEntityNameLimit = 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bytes above 127 fit no name, so a UTF-8 letter is refused in a name, though text and attribute
// values let it through.
bool IsNameStart(char c) { return IsLetter(c) || c == '_' || c == ':'; }

bool IsNameCharacter(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// A name character in its place: the first one must start a name.
bool FitsName(char c, bool first) { return first ? IsNameStart(c) : IsNameCharacter(c); }

// Only `a` is folded, so `b` must be lower case. Both must end together: "AMP" matches "amp", "am"
// does not.
bool EqualsIgnoreCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// The value of one digit, or -1 for any other character, which ends the number in ResolveEntity.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an entity name stands for: "#x" and hexadecimal digits or "#" and decimal digits
// (reading stops at the first other character) for 1 to 255, or amp, lt, gt, apos, quot in any
// letter case. Nothing for every other name.
std::optional<char> ResolveEntity(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name[0] == '#') {
    // Only a lower-case x selects hexadecimal; "#X41" is read as decimal, finds no digit and
    // resolves to nothing.
    bool hex = name.size() > 1 && name[1] == 'x';
    unsigned value = 0;
    // "#x41" gives 4, then 4 * 16 + 1 = 65, the letter A; "#65z" stops at z with 65.
    for (std::size_t i = hex ? 2 : 1; i < name.size(); ++i) {
      int digit = DigitValue(name[i], hex);
      if (digit < 0) break;
      value = value * (hex ? 16u : 10u) + static_cast<unsigned>(digit);
      // Tested after each digit, so value never passes 255 * 16 + 15 = 4095 and cannot overflow;
      // "#300" is refused at its last digit.
      if (value > 255) return std::nullopt;
    }
    // Covers "#0" as well as names without a digit, such as "#" and "#x".
    if (value == 0) return std::nullopt;
    return static_cast<char>(static_cast<unsigned char>(value));
  }
  static const struct {
    const char* name;
    char byte;
  } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& n : kNamed) {
    if (EqualsIgnoreCase(name, n.name)) return n.byte;
  }
  return std::nullopt;
}

// Drops characters beyond the limit, which bounds the buffer when no ";" comes. A cut name cannot
// match a named entity, as those have at most four letters.
void AddToEntityName(std::string& name, char c) {
  if (name.size() < kEntityNameLimit) name.push_back(c);
}

}  // namespace

// Start: whitespace is skipped; "<" opens markup; anything else is error 2.
bool StartStateHandler::OnEnter(XmlParser&) { return true; }

StateHandler* StartStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  while (pos < end) {
    char c = *pos;
    if (IsSpace(c)) {
      ++pos;
      continue;
    }
    if (c == '<') {
      ++pos;
      return ElemMarkStateHandler::Instance();
    }
    return Fail(p, XmlParser::kUnexpectedCharacter);
  }
  return this;
}

// After "<": an end tag, a processing instruction, a comment ("<!--"), or a start tag (only
// while the root has not closed).
bool ElemMarkStateHandler::OnEnter(XmlParser& p) {
  DashCount(p) = 0;
  return true;
}

StateHandler* ElemMarkStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  while (pos < end) {
    char c = *pos;
    // The count is 0 before "!" and 1 after it; the two dashes of "<!--" raise it to 2 and 3.
    // Anything else after "!", such as DOCTYPE, is error 3.
    if (DashCount(p) > 0) {
      if (c != '-') return Fail(p, XmlParser::kBadComment);
      ++pos;
      if (++DashCount(p) == 3) return CommentStateHandler::Instance();
      continue;
    }
    // Once the root has closed there is no element left to end, so "/" falls through to error 2
    // below.
    if (c == '/' && !CompleteOf(p)) {
      ++pos;
      return ElemEndStateHandler::Instance();
    }
    if (c == '?') {
      ++pos;
      return ProcessInstrStateHandler::Instance();
    }
    if (c == '!') {
      ++pos;
      DashCount(p) = 1;
      continue;
    }
    // The character stays unread because it is the first one of the element name.
    if (!CompleteOf(p)) return ElemStartNameStateHandler::Instance();
    return Fail(p, XmlParser::kUnexpectedCharacter);
  }
  return this;
}

// Inside a comment, up to "-->"; three dashes in a row are error 3.
bool CommentStateHandler::OnEnter(XmlParser& p) {
  // ElemMark leaves the count at 3; without this reset the first dash inside the comment would
  // already exceed the limit.
  DashCount(p) = 0;
  return true;
}

StateHandler* CommentStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  while (pos < end) {
    char c = *pos++;
    if (c == '-') {
      if (++DashCount(p) > 2) return Fail(p, XmlParser::kBadComment);
      continue;
    }
    if (c == '>' && DashCount(p) == 2) {
      if (CompleteOf(p)) return FinalStateHandler::Instance();
      return DataStateHandler::Instance();
    }
    // Only adjacent dashes add up: "a--b" passes because b resets the count, while "--->" fails at
    // its third dash.
    DashCount(p) = 0;
  }
  return this;
}

// Inside "<?...", up to "?>".
bool ProcessInstrStateHandler::OnEnter(XmlParser& p) {
  QuestionMark(p) = false;
  return true;
}

StateHandler* ProcessInstrStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  while (pos < end) {
    char c = *pos++;
    if (!QuestionMark(p)) {
      // The flag lives in the parser, so a "?" that ends one chunk still pairs with a ">" that
      // starts the next. A ">" without "?" before it is skipped.
      QuestionMark(p) = c == '?';
      continue;
    }
    if (c == '>') {
      if (CompleteOf(p)) return FinalStateHandler::Instance();
      return DataStateHandler::Instance();
    }
    QuestionMark(p) = false;
  }
  return this;
}

// Character data up to "<" or "&"; what the chunk holds of it is reported before the chunk ends.
bool DataStateHandler::OnEnter(XmlParser&) { return true; }

StateHandler* DataStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  const char* start = pos;
  while (pos < end && *pos != '<' && *pos != '&') ++pos;
  // The run lies within one chunk, whose length is itself 16 bits wide, so the cast loses nothing.
  auto length = static_cast<std::uint16_t>(pos - start);
  if (pos == end) {
    if (length > 0) Handler(p).Characters(p, start, length);
    return this;
  }
  if (*pos == '<') {
    if (length > 0) Handler(p).Characters(p, start, length);
    ++pos;
    return ElemMarkStateHandler::Instance();
  }
  // Within one chunk, "a&lt;b<" reaches the handler as "a", "<" and "b", in three calls.
  Handler(p).Characters(p, start, length);  // even when empty
  ++pos;
  return EscapedDataStateHandler::Instance();
}

// An entity reference in character data, up to ";".
bool EscapedDataStateHandler::OnEnter(XmlParser& p) {
  EntityName(p).clear();
  return true;
}

StateHandler* EscapedDataStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  while (pos < end) {
    char c = *pos;
    // Either character means that the ";" is missing. In "x & y<b>" the reference fails at "<"
    // instead of swallowing the tag.
    if (c == '&' || c == '<') return Fail(p, XmlParser::kBadEntity);
    ++pos;
    if (c == ';') {
      std::optional<char> byte = ResolveEntity(EntityName(p));
      if (!byte) return Fail(p, XmlParser::kBadEntity);
      // The byte is a local of this block, so the handler must copy it if it needs it after the
      // call.
      Handler(p).Characters(p, &*byte, 1);
      return DataStateHandler::Instance();
    }
    AddToEntityName(EntityName(p), c);
  }
  return this;
}

// The name of a start tag; a tag without one ("<>", "< />") is error 4.
bool ElemStartNameStateHandler::OnEnter(XmlParser& p) {
  FirstCharacter(p) = true;
  ElementName(p).clear();
  Attributes(p).Clear();
  return true;
}

StateHandler* ElemStartNameStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  while (pos < end) {
    char c = *pos;
    const bool nameEnds = c == '>' || c == '/' || IsSpace(c);
    // Tested before the transitions below, so that the terminal state never reports an element
    // with an empty name.
    if (nameEnds && ElementName(p).empty()) return Fail(p, XmlParser::kBadElementName);
    if (c == '>' || c == '/') return ElemStartTerminalStateHandler::Instance();
    if (FitsName(c, FirstCharacter(p))) {
      ElementName(p).push_back(c);
      FirstCharacter(p) = false;
      ++pos;
      continue;
    }
    // The whitespace stays unread: the attribute name state must see it to set SpaceSeen, or the
    // first attribute of every tag would be refused.
    if (IsSpace(c)) return ElemStartAttrNameStateHandler::Instance();
    return Fail(p, XmlParser::kBadElementName);
  }
  return this;
}

// An attribute name up to "=", or the end of the start tag. Attributes must be separated by
// whitespace.
bool ElemStartAttrNameStateHandler::OnEnter(XmlParser& p) {
  FirstCharacter(p) = true;
  InName(p) = true;
  // Entered again after each value, so the separator is required each time: in a="1"b="2" the b is
  // error 5.
  SpaceSeen(p) = false;
  AttributeName(p).clear();
  return true;
}

StateHandler* ElemStartAttrNameStateHandler::Consume(XmlParser& p, const char*& pos,
                                                     const char* end) {
  while (pos < end) {
    char c = *pos;
    if (c == '>' || c == '/') {
      // An empty name means that no attribute was begun and the tag may end; in "<a b>" the name b
      // has no value, which is error 2.
      if (AttributeName(p).empty()) return ElemStartTerminalStateHandler::Instance();
      return Fail(p, XmlParser::kUnexpectedCharacter);
    }
    if (c == '=') {
      ++pos;
      if (!AttributeName(p).empty()) return ElemStartAttrValStateHandler::Instance();
      return Fail(p, XmlParser::kBadAttributeName);
    }
    if (InName(p) && FitsName(c, FirstCharacter(p))) {
      if (!SpaceSeen(p)) return Fail(p, XmlParser::kBadAttributeName);
      AttributeName(p).push_back(c);
      FirstCharacter(p) = false;
      ++pos;
      continue;
    }
    if (IsSpace(c)) {
      SpaceSeen(p) = true;
      // Whitespace after a name closes it, and then only "=" or more whitespace may follow: b ="1"
      // is accepted, b c="1" is error 5 at c.
      if (!AttributeName(p).empty()) InName(p) = false;
      ++pos;
      continue;
    }
    return Fail(p, XmlParser::kBadAttributeName);
  }
  return this;
}

// A quoted attribute value. "/" and ">" are refused even inside the quotes.
bool ElemStartAttrValStateHandler::OnEnter(XmlParser& p) {
  // Coming back from an entity reference, the open quote and the text so far must survive; any
  // other entry begins a new value.
  if (Previous(p) != ElemStartAttrEscValStateHandler::Instance()) {
    Quote(p) = 0;
    AttributeValue(p).clear();
  }
  return true;
}

StateHandler* ElemStartAttrValStateHandler::Consume(XmlParser& p, const char*& pos,
                                                    const char* end) {
  while (pos < end) {
    char c = *pos;
    if (c == '"' || c == '\'') {
      ++pos;
      if (Quote(p) == 0) {
        Quote(p) = c;
      } else if (c == Quote(p)) {
        Attributes(p).Add(AttributeName(p), AttributeValue(p));
        return ElemStartAttrNameStateHandler::Instance();
      } else {
        // The other kind of quote is ordinary text: "it's" keeps its apostrophe.
        AttributeValue(p).push_back(c);
      }
      continue;
    }
    if (c == '/' || c == '>') return Fail(p, XmlParser::kBadAttributeValue);
    if (Quote(p) != 0) {
      ++pos;
      if (c == '&') return ElemStartAttrEscValStateHandler::Instance();
      AttributeValue(p).push_back(c);
      continue;
    }
    // Reached only before the opening quote, so whitespace may stand between "=" and the quote,
    // but an unquoted value such as a=1 is error 6.
    if (IsSpace(c)) {
      ++pos;
      continue;
    }
    return Fail(p, XmlParser::kBadAttributeValue);
  }
  return this;
}

// An entity reference inside an attribute value, up to ";".
bool ElemStartAttrEscValStateHandler::OnEnter(XmlParser& p) {
  EntityName(p).clear();
  return true;
}

StateHandler* ElemStartAttrEscValStateHandler::Consume(XmlParser& p, const char*& pos,
                                                       const char* end) {
  while (pos < end) {
    char c = *pos;
    if (c == '&' || c == '<') return Fail(p, XmlParser::kBadEntity);
    ++pos;
    if (c == ';') {
      std::optional<char> byte = ResolveEntity(EntityName(p));
      if (!byte) return Fail(p, XmlParser::kBadEntity);
      // The byte skips the checks of the value state, so &gt; and &#47; can put ">" and "/" into a
      // value, and &quot; does not close the quotes.
      AttributeValue(p).push_back(*byte);
      return ElemStartAttrValStateHandler::Instance();
    }
    AddToEntityName(EntityName(p), c);
  }
  return this;
}

// The end of a start tag: ">" or "/>".
bool ElemStartTerminalStateHandler::OnEnter(XmlParser& p) {
  SelfClosing(p) = false;
  return true;
}

StateHandler* ElemStartTerminalStateHandler::Consume(XmlParser& p, const char*& pos,
                                                     const char* end) {
  while (pos < end) {
    char c = *pos;
    if (c == '>') {
      ++pos;
      Handler(p).StartElement(p, ElementName(p), Attributes(p));
      Attributes(p).Clear();
      // An empty-element tag is never pushed on the open elements. If none is open it was the root
      // itself, so "<a/>" alone completes the document.
      if (SelfClosing(p)) {
        Handler(p).EndElement(p, ElementName(p));
        if (OpenElements(p).empty()) return FinalStateHandler::Instance();
        return DataStateHandler::Instance();
      }
      OpenElements(p).push_back(ElementName(p));
      return DataStateHandler::Instance();
    }
    // After "/" only ">" may follow; "<a/ >" is error 2.
    if (SelfClosing(p)) return Fail(p, XmlParser::kUnexpectedCharacter);
    if (c == '/') {
      SelfClosing(p) = true;
      ++pos;
      continue;
    }
    if (IsSpace(c)) {
      ++pos;
      continue;
    }
    return Fail(p, XmlParser::kUnexpectedCharacter);
  }
  return this;
}

// An end tag after "</": its name, optional whitespace, ">".
bool ElemEndStateHandler::OnEnter(XmlParser& p) {
  InName(p) = true;
  FirstCharacter(p) = true;
  ElementName(p).clear();
  return true;
}

StateHandler* ElemEndStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  while (pos < end) {
    char c = *pos;
    if (c == '>') {
      ++pos;
      Handler(p).EndElement(p, ElementName(p));
      auto& open = OpenElements(p);
      // The name must equal the innermost open element: "<a><b></a>" fails because b is still
      // open. The empty test comes first, since back() needs an element.
      if (open.empty() || open.back() != ElementName(p)) {
        return Fail(p, XmlParser::kBadElementName);
      }
      open.pop_back();
      if (open.empty()) return FinalStateHandler::Instance();
      return DataStateHandler::Instance();
    }
    if (InName(p)) {
      if (FitsName(c, FirstCharacter(p))) {
        ElementName(p).push_back(c);
        FirstCharacter(p) = false;
      } else if (IsSpace(c)) {
        // From here on only whitespace or ">" is accepted: "</a >" is fine, "</a b>" is error 2.
        InName(p) = false;
      } else {
        return Fail(p, XmlParser::kBadElementName);
      }
      ++pos;
      continue;
    }
    if (IsSpace(c)) {
      ++pos;
      continue;
    }
    return Fail(p, XmlParser::kUnexpectedCharacter);
  }
  return this;
}

// After the root element: whitespace, comments and processing instructions only.
bool FinalStateHandler::OnEnter(XmlParser& p) {
  // Runs when the root closes and again after each later comment or processing instruction, which
  // restores the code that Consume changed at "<".
  ErrorCodeOf(p) = XmlParser::kComplete;
  CompleteOf(p) = true;
  return true;
}

StateHandler* FinalStateHandler::Consume(XmlParser& p, const char*& pos, const char* end) {
  while (pos < end) {
    char c = *pos;
    if (IsSpace(c)) {
      ++pos;
      continue;
    }
    if (c == '<') {
      // Until the trailing markup ends the document counts as in progress again, while CompleteOf
      // stays true and makes ElemMark refuse another element.
      ErrorCodeOf(p) = XmlParser::kInProgress;
      ++pos;
      return ElemMarkStateHandler::Instance();
    }
    return Fail(p, XmlParser::kUnexpectedCharacter);
  }
  return this;
}

// After an error: every later byte is passed over.
bool ErrorStateHandler::OnEnter(XmlParser&) { return true; }

StateHandler* ErrorStateHandler::Consume(XmlParser&, const char*& pos, const char* end) {
  // Using up the chunk ends the loop in Parse, and returning this keeps the parser here, with its
  // error code unchanged.
  pos = end;
  return this;
}

}  // namespace tovrel
