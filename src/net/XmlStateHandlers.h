/*
 * Gives each position in a document, such as a comment or an attribute name, its own class:
 * OnEnter prepares the parser fields which that position uses, and Consume reads bytes and picks
 * the successor. The classes have no data members of their own; names, flags and counters live in
 * the XmlParser passed in, so one instance can serve several parsers. The private constructors,
 * opened to the Singleton base by a friend declaration, keep other code from making further
 * instances.
 */
#pragma once
// The fourteen states of XmlParser, each a process-wide instance. The transitions are listed at
// each Consume in XmlStateHandlers.cpp.

#include "net/XmlParser.h"
#include "threads/Singleton.h"

namespace tovrel {

// The XmlParser constructor puts a new parser here, and no state leads back.
class StartStateHandler final : public StateHandler, public Singleton<StartStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<StartStateHandler>;
  StartStateHandler() = default;
};

// Follows a "<" that Start, Data or Final has already consumed.
class ElemMarkStateHandler final : public StateHandler, public Singleton<ElemMarkStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ElemMarkStateHandler>;
  ElemMarkStateHandler() = default;
};

// Reports nothing to the handler; the text is dropped as it is read.
class CommentStateHandler final : public StateHandler, public Singleton<CommentStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<CommentStateHandler>;
  CommentStateHandler() = default;
};

// Skips its content without an event, so an XML declaration has no effect on how later bytes are
// read.
class ProcessInstrStateHandler final : public StateHandler,
                                       public Singleton<ProcessInstrStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ProcessInstrStateHandler>;
  ProcessInstrStateHandler() = default;
};

// Buffers nothing. Whitespace between elements is reported like other text, so a handler must
// expect it.
class DataStateHandler final : public StateHandler, public Singleton<DataStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<DataStateHandler>;
  DataStateHandler() = default;
};

// Hands the resolved byte to the handler in a call of its own, then returns to Data.
class EscapedDataStateHandler final : public StateHandler,
                                      public Singleton<EscapedDataStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<EscapedDataStateHandler>;
  EscapedDataStateHandler() = default;
};

// Fills the element name that the terminal state later passes to the handler.
class ElemStartNameStateHandler final : public StateHandler,
                                        public Singleton<ElemStartNameStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ElemStartNameStateHandler>;
  ElemStartNameStateHandler() = default;
};

// Entered after the element name and after each value, so this state and the value state loop over
// the attributes.
class ElemStartAttrNameStateHandler final : public StateHandler,
                                            public Singleton<ElemStartAttrNameStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ElemStartAttrNameStateHandler>;
  ElemStartAttrNameStateHandler() = default;
};

// Adds the pair to the attributes only at the closing quote.
class ElemStartAttrValStateHandler final : public StateHandler,
                                           public Singleton<ElemStartAttrValStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ElemStartAttrValStateHandler>;
  ElemStartAttrValStateHandler() = default;
};

// Resolves references as EscapedData does, but appends the byte to the attribute value instead of
// reporting it.
class ElemStartAttrEscValStateHandler final : public StateHandler,
                                              public Singleton<ElemStartAttrEscValStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ElemStartAttrEscValStateHandler>;
  ElemStartAttrEscValStateHandler() = default;
};

// Fires StartElement once the attributes are gathered, and is the one state that adds to the open
// elements.
class ElemStartTerminalStateHandler final : public StateHandler,
                                            public Singleton<ElemStartTerminalStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ElemStartTerminalStateHandler>;
  ElemStartTerminalStateHandler() = default;
};

// Removes the innermost open element when the names match exactly, letter case included.
class ElemEndStateHandler final : public StateHandler, public Singleton<ElemEndStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ElemEndStateHandler>;
  ElemEndStateHandler() = default;
};

// The one state that marks the document complete.
class FinalStateHandler final : public StateHandler, public Singleton<FinalStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<FinalStateHandler>;
  FinalStateHandler() = default;
};

// Entered through Fail and never left, since Consume returns only itself.
class ErrorStateHandler final : public StateHandler, public Singleton<ErrorStateHandler> {
 public:
  bool OnEnter(XmlParser& parser) override;
  StateHandler* Consume(XmlParser& parser, const char*& pos, const char* end) override;

 private:
  friend class Singleton<ErrorStateHandler>;
  ErrorStateHandler() = default;
};

}  // namespace tovrel
