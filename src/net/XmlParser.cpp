/*
 * Drives the state machine over each chunk: the current state consumes bytes and names its
 * successor until the chunk is used up.
 */
#include "net/XmlParser.h"

#include "net/XmlStateHandlers.h"

namespace tovrel {

XmlParser::XmlParser(XmlHandler* handler)
    : handler_(handler), state_(StartStateHandler::Instance()) {}

bool XmlParser::Parse(const char* bytes, std::uint16_t length) {
  if (handler_ == nullptr) return false;
  const char* pos = bytes;
  const char* end = bytes + length;
  while (pos < end) {
    StateHandler* next = state_->Consume(*this, pos, end);
    // OnEnter runs before state_ changes, so the attribute value state can tell a return from an
    // entity reference.
    if (next != state_ && next->OnEnter(*this)) state_ = next;
  }
  if (errorCode_ != kInProgress) {
    elementName_.clear();
    attributeName_.clear();
    attributeValue_.clear();
    entityName_.clear();
    attributes_.Clear();
    openElements_.clear();
  }
  return state_ != ErrorStateHandler::Instance();
}

StateHandler* StateHandler::Fail(XmlParser& p, int code) {
  p.errorCode_ = code;
  return ErrorStateHandler::Instance();
}

}  // namespace tovrel
