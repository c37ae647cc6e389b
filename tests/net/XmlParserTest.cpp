// The XML push parser: events, entity references, chunking and every error code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/XmlParser.h"
#include "net/XmlStateHandlers.h"

namespace tovrel {
namespace {

// Writes every event as text: S(name k=v ...), E(name), C(text).
class Recorder : public XmlHandler {
 public:
  void StartElement(XmlParser&, const std::string& name, const XmlAttributes& a) override {
    std::string e = "S(" + name;
    // Pairs are written in the order Pairs() gives them, and a repeated name appears each time, as
    // in "S(a k=1 k=2)".
    for (const auto& [k, v] : a.Pairs()) e += " " + k + "=" + v;
    events.push_back(e + ")");
  }
  void EndElement(XmlParser&, const std::string& name) override {
    events.push_back("E(" + name + ")");
  }
  void Characters(XmlParser&, const char* bytes, std::uint16_t length) override {
    // The text is taken by its length, so it need not end in a zero byte.
    events.push_back("C(" + std::string(bytes, length) + ")");
  }
  // The events with adjacent character data joined and empty character data left out.
  std::vector<std::string> Joined() const {
    std::vector<std::string> out;
    for (const std::string& e : events) {
      // This tests whether the event starts with "C("; element events start with "S(" or "E(", so
      // they cannot be mistaken for text.
      if (e.rfind("C(", 0) == 0) {
        // Takes off the two characters "C(" and the closing bracket: "C(ab)" has 5 characters, and
        // 5 - 3 = 2 of them from position 2 are "ab".
        std::string text = e.substr(2, e.size() - 3);
        if (text.empty()) continue;
        if (!out.empty() && out.back().rfind("C(", 0) == 0) {
          // Inserts before the closing bracket, so "C(ab)" followed by "cd" becomes "C(abcd)".
          out.back().insert(out.back().size() - 1, text);
          continue;
        }
      }
      out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> events;
};

struct Parsed {
  std::vector<std::string> events;
  int code;
  bool ok;
};

Parsed ParseOne(const std::string& text) {
  Recorder r;
  XmlParser parser(&r);
  // Parse takes a 16-bit length, so a test document must stay below 65536 bytes or the cast would
  // cut its length.
  bool ok = parser.Parse(text.data(), static_cast<std::uint16_t>(text.size()));
  return {r.events, parser.ErrorCode(), ok};
}

std::string Join(const std::vector<std::string>& events) {
  std::string out;
  // The separator depends on `out` being empty, which works because no recorded event is an empty
  // string.
  for (const auto& e : events) out += (out.empty() ? "" : "|") + e;
  return out;
}

struct Case {
  const char* name;
  std::string input;
  const char* events;  // every event, empty character data included
  int code;
};

class XmlParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(XmlParserCases, DeliversTheEventsAndEndsWithTheCode) {
  const Case& c = GetParam();
  Parsed p = ParseOne(c.input);
  EXPECT_EQ(Join(p.events), c.events);
  EXPECT_EQ(p.code, c.code);
  // Parse returns true for an unfinished document as well as a complete one; the code is needed to
  // tell them apart.
  EXPECT_EQ(p.ok, c.code == XmlParser::kComplete || c.code == XmlParser::kInProgress);
}

// Text before a reference is delivered first, even when empty, and the referenced character
// follows as its own event: "&#65;" gives C() and then C(A). That is why a bad reference in text
// still leaves a C() behind, while references in attributes just become part of the value. A start
// tag is delivered only once it has been read without error, so a bad attribute leaves no event.
// An end tag is delivered before its name is checked, so "</b>" closing "<a>" gives E(b) and then
// code 4. Character numbers 0 and 256 are refused.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlParserCases,
    ::testing::Values(
        Case{"Nested", "<a x=\"1\" y='2'>t<b/>u</a>", "S(a x=1 y=2)|C(t)|S(b)|E(b)|C(u)|E(a)", 0},
        Case{"SelfClosingRoot", "  <modem id=\"3\" />\r\n", "S(modem id=3)|E(modem)", 0},
        Case{"UnclosedRootIsInProgress", "<a><b>", "S(a)|S(b)", 1},
        Case{"DecimalReference", "<a>&#65;</a>", "S(a)|C()|C(A)|E(a)", 0},
        Case{"HexReference", "<a>x&#x4a;</a>", "S(a)|C(x)|C(J)|E(a)", 0},
        Case{"NamedReferencesInAnyCase", "<a>&AMP;&Lt;&gt;&apos;&QUOT;</a>",
             "S(a)|C()|C(&)|C()|C(<)|C()|C(>)|C()|C(')|C()|C(\")|E(a)", 0},
        Case{"ReferencesInAttributes", "<a v=\"x&amp;y&#66;&quot;\"/>", "S(a v=x&yB\")|E(a)", 0},
        Case{"OtherQuoteInsideAValue", "<a v='say \"hi\"' w=\"it's\"/>",
             "S(a v=say \"hi\" w=it's)|E(a)", 0},
        Case{"LastOfTwoEqualNamesIsFound", "<a k=\"1\" k=\"2\"/>", "S(a k=1 k=2)|E(a)", 0},
        Case{"PrologCommentAndTrailingMarkup",
             "<?xml version=\"1.0\"?><!-- c --><a/><!-- d --> <?pi x?>", "S(a)|E(a)", 0},
        Case{"TextBeforeTheRoot", "x<a/>", "", 2},
        Case{"SecondRootElement", "<a/><b/>", "S(a)|E(a)", 2},
        Case{"EndTagAfterTheRoot", "<a/></a>", "S(a)|E(a)", 2},
        Case{"SpaceAfterSlash", "<a/ >", "", 2},
        Case{"DoctypeIsNotAComment", "<!DOCTYPE a><a/>", "", 3},
        Case{"ThreeDashesInAComment", "<a><!-- x ---></a>", "S(a)", 3},
        Case{"ElementNameStartsWithADigit", "<1a/>", "", 4},
        Case{"StartTagWithoutAName", "<>", "", 4},
        Case{"StartTagWithoutANameBeforeItsEnd", "<\n/>", "", 4},
        Case{"EndTagWithoutAName", "<a></>", "S(a)|E()", 4},
        Case{"MismatchedEndTagIsDeliveredFirst", "<a></b>", "S(a)|E(b)", 4},
        Case{"TwoAttributesWithoutSpace", "<a x=\"1\"y=\"2\"/>", "", 5},
        Case{"AttributeWithoutName", "<a =\"1\"/>", "", 5},
        Case{"SlashInAQuotedValue", "<a href=\"x/y\"/>", "", 6},
        Case{"GreaterThanInAQuotedValue", "<a v='>'/>", "", 6},
        Case{"UnquotedValue", "<a v=1/>", "", 6},
        Case{"ReferenceTo256", "<a>&#256;</a>", "S(a)|C()", 8},
        Case{"ReferenceTo0", "<a>&#0;</a>", "S(a)|C()", 8},
        Case{"UpperCaseXIsNotHexadecimal", "<a>&#X41;</a>", "S(a)|C()", 8},
        Case{"UnknownName", "<a>&nbsp;</a>", "S(a)|C()", 8},
        Case{"UnterminatedReference", "<a>&amp</a>", "S(a)|C()", 8},
        Case{"BadReferenceInAttribute", "<a v=\"&#999;\"/>", "", 8}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// One parse of the whole document sets the expected events, and every split must match them, so
// the parser has to carry its state over a break inside a tag, a reference or a comment.
TEST(XmlParserTest, EverySplitGivesTheSameEvents) {
  const std::string doc =
      "<?xml version=\"1.0\"?><modem kind=\"a&amp;b\"><inf id=\"11\">Pump &#35;3</inf>"
      "<!-- note --><sts id=\"7\">Ready</sts><cfg id='9'/></modem>";
  Recorder whole;
  XmlParser one(&whole);
  ASSERT_TRUE(one.Parse(doc.data(), static_cast<std::uint16_t>(doc.size())));
  ASSERT_EQ(one.ErrorCode(), XmlParser::kComplete);
  // Splits run from 1 to size - 1, so neither part is ever empty.
  for (std::size_t split = 1; split < doc.size(); ++split) {
    Recorder r;
    XmlParser parser(&r);
    EXPECT_TRUE(parser.Parse(doc.data(), static_cast<std::uint16_t>(split)));
    // The second part goes to the same parser, which continues where the first part ended.
    EXPECT_TRUE(parser.Parse(doc.data() + split, static_cast<std::uint16_t>(doc.size() - split)));
    EXPECT_EQ(parser.ErrorCode(), XmlParser::kComplete) << "split at " << split;
    // Joined is compared because a split inside text gives two Characters calls where the whole
    // document gave one.
    EXPECT_EQ(r.Joined(), whole.Joined()) << "split at " << split;
  }
}

TEST(XmlParserTest, SplitInsideANameGivesIdenticalEventsAndSplitTextTwoCalls) {
  Recorder r;
  XmlParser parser(&r);
  // The breaks fall inside the name "discovery" and inside the text "abcd". The name is held back
  // until it is complete, but text is passed on at the end of each call, so a handler must collect
  // it itself.
  std::string a = "<disc", b = "overy>ab", c = "cd</discovery>";
  ASSERT_TRUE(parser.Parse(a.data(), static_cast<std::uint16_t>(a.size())));
  ASSERT_TRUE(parser.Parse(b.data(), static_cast<std::uint16_t>(b.size())));
  ASSERT_TRUE(parser.Parse(c.data(), static_cast<std::uint16_t>(c.size())));
  EXPECT_EQ(Join(r.events), "S(discovery)|C(ab)|C(cd)|E(discovery)");
  EXPECT_TRUE(parser.Complete());
}

TEST(XmlParserTest, AnErrorIsFinalAndNothingIsParsedAfterIt) {
  Recorder r;
  XmlParser parser(&r);
  // The second attribute follows the first without a space, which is the error; `more` would be
  // acceptable content on its own, so its refusal comes from the earlier error alone.
  std::string bad = "<a x=\"1\"y=\"2\">", more = "<b/></a>";
  EXPECT_FALSE(parser.Parse(bad.data(), static_cast<std::uint16_t>(bad.size())));
  EXPECT_EQ(parser.State(), ErrorStateHandler::Instance());
  EXPECT_FALSE(parser.Parse(more.data(), static_cast<std::uint16_t>(more.size())));
  // The start tag was never finished, so not even its S event came out.
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(parser.ErrorCode(), XmlParser::kBadAttributeName);
}

TEST(XmlParserTest, WithoutAHandlerNothingRuns) {
  XmlParser parser;
  std::string doc = "<a/>";
  // False does not always mean a syntax error: without a handler the call is refused before
  // anything is read, so the state stays at the start and the code stays kInProgress.
  EXPECT_FALSE(parser.Parse(doc.data(), static_cast<std::uint16_t>(doc.size())));
  EXPECT_EQ(parser.State(), StartStateHandler::Instance());
  EXPECT_EQ(parser.ErrorCode(), XmlParser::kInProgress);
}

}  // namespace
}  // namespace tovrel
