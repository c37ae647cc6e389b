// The XML writer: layout, the empty-element form, refusals, and the escaping of every byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "net/XmlParser.h"
#include "net/XmlWriter.h"

namespace tovrel {
namespace {

TEST(XmlWriterTest, WritesElementsWithoutLayoutAndClosesEmptyOnesWithSlash) {
  std::ostringstream out;
  XmlWriter w(out);
  w.OpenElement("discoveryList");
  w.OpenElement("discovery");
  EXPECT_TRUE(w.AddAttribute("address", "10.0.0.7"));
  // AddText writes its bytes as they are, so the markup reaches the output unescaped, unlike an
  // attribute value.
  EXPECT_TRUE(w.AddText("<m/>", 4));
  // Adding text has finished the start tag, so the late attribute is refused and must leave no
  // trace in the output.
  EXPECT_FALSE(w.AddAttribute("late", "x"));
  EXPECT_TRUE(w.CloseElement());
  w.OpenElement("discovery");
  EXPECT_TRUE(w.AddAttribute("error", "1"));
  EXPECT_TRUE(w.AddText("", 0));  // nothing: the element stays empty
  EXPECT_TRUE(w.CloseElement());
  EXPECT_TRUE(w.CloseElement());
  // With no element open, closing and adding text are both refused.
  EXPECT_FALSE(w.CloseElement());
  EXPECT_FALSE(w.AddText("x", 1));
  EXPECT_EQ(out.str(),
            "<discoveryList><discovery address=\"10.0.0.7\"><m/></discovery>"
            "<discovery error=\"1\"/></discoveryList>");
}

TEST(XmlWriterTest, EscapesAttributeValuesByteByByte) {
  EXPECT_EQ(XmlWriter::EscapeAttribute("a<b\"c"), "a&lt;b&quot;c");
  EXPECT_EQ(XmlWriter::EscapeAttribute("&'>"), "&amp;&apos;&gt;");
  // 0xE9 is 233 and the tab is 9, which gives the numeric references; 0x7F and the slash pass
  // unchanged.
  EXPECT_EQ(XmlWriter::EscapeAttribute("\xE9\t\x7F/"), "&#233;&#9;\x7F/");
}

// Keeps the attribute "v" of the element started last, so that a test can compare it after Parse
// has returned.
class Value : public XmlHandler {
 public:
  void StartElement(XmlParser&, const std::string&, const XmlAttributes& a) override {
    found = a.Find("v", value);
  }
  void EndElement(XmlParser&, const std::string&) override {}
  void Characters(XmlParser&, const char*, std::uint16_t) override {}
  std::string value;
  bool found = false;
};

TEST(XmlWriterTest, EveryByteButZeroAndSlashReadsBackUnchanged) {
  // A "/" is written as it is, and the reader refuses it in a value.
  for (int b = 1; b < 256; ++b) {
    std::string value(1, static_cast<char>(b));
    std::ostringstream out;
    XmlWriter w(out);
    w.OpenElement("a");
    // The letters on both sides keep the byte inside the value, so one that is dropped, trimmed or
    // taken for a delimiter shows in the comparison.
    w.AddAttribute("v", "x" + value + "y");
    w.CloseElement();
    Value handler;
    XmlParser parser(&handler);
    std::string text = out.str();
    // The parser takes a 16-bit length; these documents are a few dozen bytes at most, so the cast
    // loses nothing.
    bool ok = parser.Parse(text.data(), static_cast<std::uint16_t>(text.size()));
    if (b == '/') {
      EXPECT_FALSE(ok) << text;  // written as it is, refused by the reader
      continue;
    }
    ASSERT_TRUE(ok) << "byte " << b << ": " << text;
    EXPECT_EQ(parser.ErrorCode(), XmlParser::kComplete) << text;
    EXPECT_EQ(handler.value, "x" + value + "y") << "byte " << b;
  }
}

}  // namespace
}  // namespace tovrel
