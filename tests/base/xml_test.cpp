/*
 * Parses small documents held in strings and checks the flat element list that comes out: names
 * resolved to namespace URIs, links between elements by index, decoded text, and byte spans into
 * the source. Lookups take a starting index and return another index, or kNoElement when nothing
 * matches. Malformed input has to surface as a ParseError carrying the parser's message and
 * position.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace tavek::xml {
namespace {

// Both x elements differ only by namespace: the prefixed one is in urn:b, the plain one inherits
// the default urn:a. Indices follow the start tags, so y, nested in the first b:x, is 2 and the
// second x is 3.
const std::string kDoc =
    "<?xml version=\"1.0\"?>\n"
    "<r xmlns=\"urn:a\" xmlns:b=\"urn:b\" id=\"1\" b:id=\"2\">"
    "<b:x k=\"&quot;v&#9;\">t &amp; &#x41;<![CDATA[<c>]]><y/>tail</b:x>"
    "<x>second</x>"
    "<b:x>  third\r\n</b:x>"
    "<e/>"
    "</r>";

TEST(XmlDocument, ElementsInDocumentOrderWithNamespacesAndAttributes) {
  const Document d = Document::parse(kDoc);
  const auto& all = d.elements();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_TRUE(all[0].is("urn:a", "r"));
  EXPECT_TRUE(all[1].is("urn:b", "x"));
  EXPECT_TRUE(all[2].is("urn:a", "y"));
  EXPECT_TRUE(all[3].is("urn:a", "x"));
  EXPECT_TRUE(all[4].is("urn:b", "x"));
  EXPECT_TRUE(all[5].is("urn:a", "e"));
  EXPECT_EQ(all[2].parent, 1u);
  EXPECT_EQ(all[2].depth, 2u);
  EXPECT_EQ(all[0].children, (std::vector<std::size_t>{1, 3, 4, 5}));
  // Attributes of a namespace are left out; the others keep their order and resolved values.
  EXPECT_EQ(all[0].attributes, (std::vector<std::pair<std::string, std::string>>{{"id", "1"}}));
  ASSERT_NE(all[1].attribute("k"), nullptr);
  EXPECT_EQ(*all[1].attribute("k"), "\"v\t");
  EXPECT_EQ(all[1].attribute("id"), nullptr);
  // Text up to the first child, references resolved and CDATA included; line ends as XML reads them.
  EXPECT_EQ(all[1].text, "t & A<c>");
  EXPECT_EQ(all[4].text, "  third\n");
  EXPECT_EQ(all[5].text, "");
}

TEST(XmlDocument, ContentSpansPointIntoTheSource) {
  const Document d = Document::parse(kDoc);
  const auto span = [&](std::size_t i) {
    const Element& e = d.at(i);
    return kDoc.substr(e.content_begin, e.content_end - e.content_begin);
  };
  // Spans keep the raw bytes, with references, CDATA markers and child tags, whereas text holds
  // the decoded form.
  EXPECT_EQ(span(1), "t &amp; &#x41;<![CDATA[<c>]]><y/>tail");
  EXPECT_EQ(span(3), "second");
  EXPECT_EQ(span(4), "  third\r\n");
  EXPECT_EQ(span(2), "");
  // A self-closing element has an empty span placed just after its four-character tag.
  EXPECT_EQ(d.at(2).content_begin, kDoc.find("<y/>") + 4);
  EXPECT_EQ(span(5), "");
  EXPECT_EQ(span(0).substr(0, 4), "<b:x");
}

TEST(XmlDocument, ChildDescendantAndPath) {
  const Document d = Document::parse(
      "<r xmlns:p=\"urn:p\"><p:a><p:c/></p:a><p:a><p:b><p:c>1</p:c></p:b></p:a>"
      "<p:a><p:b><p:c>2</p:c></p:b></p:a><p:c>top</p:c></r>");
  const auto& all = d.elements();
  EXPECT_EQ(d.child(0, {"urn:p", "a"}), 1u);
  EXPECT_EQ(d.child(0, {"urn:p", "b"}), kNoElement);
  EXPECT_EQ(d.child(0, {"", "a"}), kNoElement);
  EXPECT_EQ(all[d.descendant(3, {"urn:p", "c"})].text, "1");
  EXPECT_EQ(d.descendant(0, {"urn:p", "c"}), 2u);
  EXPECT_EQ(d.descendant(2, {"urn:p", "c"}), kNoElement);  // itself and what follows do not count
  // The first element the whole path reaches: the first a has no b, so the second a decides.
  const Name path[] = {{"urn:p", "a"}, {"urn:p", "b"}, {"urn:p", "c"}};
  EXPECT_EQ(all[d.path(path)].text, "1");
  // A path starts at the root's children, so a single c skips the nested ones and finds the last
  // child.
  const Name top[] = {{"urn:p", "c"}};
  EXPECT_EQ(all[d.path(top)].text, "top");
  const Name none[] = {{"urn:p", "b"}};
  EXPECT_EQ(d.path(none), kNoElement);
}

TEST(XmlDocument, RefusalsCarryTheParsersDescription) {
  // Columns count from 0: in the first case the closing tag starts at 6 and its name, where the
  // mismatch is reported, at 8.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"<a><b></a>", "mismatched tag: line 1, column 8"},
      {"", "no element found: line 1, column 0"},
      {"<a>&undefined;</a>", "undefined entity: line 1, column 3"},
      {"<a></a><b/>", "junk after document element: line 1, column 7"},
  };
  for (const auto& c : cases) {
    try {
      Document::parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(XmlDocument, NoExternalEntityIsRead) {
  const std::string doc = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>a&x;b</r>";
  const Document d = Document::parse(doc);
  // The reference adds nothing, yet the text after it is still collected.
  EXPECT_EQ(d.root().text, "ab");
}

}  // namespace
}  // namespace tavek::xml
