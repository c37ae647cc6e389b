#pragma once
// A push parser for the small XML documents of modem discovery: fed chunks of bytes, it walks a
// character-driven state machine and reports start tags, end tags and character data to an
// XmlHandler. It knows elements, attributes, comments, processing instructions and entity
// references; no document type declarations, CDATA sections, namespaces or encodings (bytes
// are characters).

#include <cstdint>
#include <string>
#include <vector>

#include "net/XmlAttributes.h"
#include "net/XmlHandler.h"

namespace tovrel {

class StateHandler;

class XmlParser {
 public:
  // Error codes (ErrorCode()).
  static constexpr int kComplete = 0;
  static constexpr int kInProgress = 1;
  static constexpr int kUnexpectedCharacter = 2;
  static constexpr int kBadComment = 3;
  static constexpr int kBadElementName = 4;  // also an end tag that does not match
  static constexpr int kBadAttributeName = 5;
  static constexpr int kBadAttributeValue = 6;
  static constexpr int kBadEntity = 8;

  // In state Start, error code kInProgress, not complete. `handler` is not owned.
  explicit XmlParser(XmlHandler* handler = nullptr);
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  void SetHandler(XmlHandler* handler) { handler_ = handler; }

  // Runs the state machine over one chunk; a document may come in several, the state carrying
  // over. False without a handler, and once the parser is in the Error state (now and for every
  // later chunk). After the chunk, unless the document is still in progress, the work buffers,
  // the attributes and the open elements are cleared.
  bool Parse(const char* bytes, std::uint16_t length);

  // kComplete once the root element has closed (and only comments, processing instructions
  // and whitespace followed), kInProgress before, 2 to 8 after an error.
  int ErrorCode() const { return errorCode_; }
  bool Complete() const { return complete_; }
  const StateHandler* State() const { return state_; }

 private:
  friend class StateHandler;

  XmlHandler* handler_;
  StateHandler* state_;
  int errorCode_ = kInProgress;
  bool complete_ = false;
  std::string elementName_, attributeName_, attributeValue_, entityName_;
  XmlAttributes attributes_;
  std::vector<std::string> openElements_;
  bool firstCharacter_ = false, inName_ = false, spaceSeen_ = false, selfClosing_ = false,
       questionMark_ = false;
  char quote_ = 0;  // 0: no quote open
  int dashCount_ = 0;
};

// One state of the parser. Each derived class has one process-wide instance.
class StateHandler {
 public:
  virtual ~StateHandler() = default;
  // Called when the parser switches to this state; the parser switches only when it returns
  // true. While it runs, parser.State() is still the state being left.
  virtual bool OnEnter(XmlParser& parser) = 0;
  // Reads as many characters from `pos` (before `end`) as this state handles, moving `pos`
  // past the consumed ones; returns the next state, or itself to stay.
  virtual StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) = 0;

 protected:
  // The parser's fields, for the states.
  static XmlHandler& Handler(XmlParser& p) { return *p.handler_; }
  static int& ErrorCodeOf(XmlParser& p) { return p.errorCode_; }
  static bool& CompleteOf(XmlParser& p) { return p.complete_; }
  static std::string& ElementName(XmlParser& p) { return p.elementName_; }
  static std::string& AttributeName(XmlParser& p) { return p.attributeName_; }
  static std::string& AttributeValue(XmlParser& p) { return p.attributeValue_; }
  static std::string& EntityName(XmlParser& p) { return p.entityName_; }
  static XmlAttributes& Attributes(XmlParser& p) { return p.attributes_; }
  static std::vector<std::string>& OpenElements(XmlParser& p) { return p.openElements_; }
  static bool& FirstCharacter(XmlParser& p) { return p.firstCharacter_; }
  static bool& InName(XmlParser& p) { return p.inName_; }
  static bool& SpaceSeen(XmlParser& p) { return p.spaceSeen_; }
  static bool& SelfClosing(XmlParser& p) { return p.selfClosing_; }
  static bool& QuestionMark(XmlParser& p) { return p.questionMark_; }
  static char& Quote(XmlParser& p) { return p.quote_; }
  static int& DashCount(XmlParser& p) { return p.dashCount_; }
  static const StateHandler* Previous(const XmlParser& p) { return p.state_; }
  // Sets the error code and returns the Error state.
  static StateHandler* Fail(XmlParser& p, int code);
};

}  // namespace tovrel
