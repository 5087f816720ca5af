/*
 * Pins the canonicalizer's output byte for byte and the blank-and-comment filter's verdicts node
 * by node. A table of small documents runs through one parameterised test that parses, finds the
 * apex by local name and compares the whole canonical string. Separate tests take what the table
 * cannot express: trees built by hand, a filter that refuses elements, an inclusive prefix list
 * and a cursor on a text node. The last test runs xmllint through a shell on a file in the
 * temporary directory, so it needs that program installed.
 */
#include "tamsk/lib/brask/xmlsec/canonicalizer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tamsk/lib/brask/xmlsec/xmlsecTestSupport.h"

namespace Brask {
namespace Xml {
namespace Security {
namespace {

using RavikTest::Canonical;
using RavikTest::FindByName;
using Testing::Parse;

struct Case {
   // Becomes the test's name suffix, so it must be unique in the table and use only letters,
   // digits and underscores.
   const char *name;
   const char *document;
   const char *apex;  // local name of the apex element
   const char *expected;
};

class CanonicalFormTest : public ::testing::TestWithParam<Case> {};

TEST_P(CanonicalFormTest, MatchesExpectedBytes) {
   const Case &c = GetParam();
   Ref<Document> document = Parse(c.document);
   ElementNode *apex = FindByName(document.GetPtr(), c.apex);
   // ASSERT ends the test on a misspelt apex name; EXPECT would carry on and canonicalise a null
   // element.
   ASSERT_NE(apex, nullptr);
   EXPECT_EQ(Canonical(apex), c.expected);
}

// In AncestorPrefixOnApexOnly the apex writes the p binding inherited from r, p:c omits it because
// the output already carries it, and p:d writes it again because the URI changes from urn:p to
// urn:q. In AttributeOrder the declarations come first, default before z, with the unused y
// dropped; then a and b, which have no namespace, and z:b last.
const Case kCases[] = {
   {"UnusedPrefixDropped", R"(<a:e xmlns:a="urn:a" xmlns:b="urn:b"/>)", "e", R"(<a:e xmlns:a="urn:a"></a:e>)"},
   {"AncestorPrefixOnApexOnly", R"(<r xmlns:p="urn:p"><p:apex><p:c/><p:d xmlns:p="urn:q"/></p:apex></r>)", "apex",
    R"(<p:apex xmlns:p="urn:p"><p:c></p:c><p:d xmlns:p="urn:q"></p:d></p:apex>)"},
   {"AttributePrefixDeclaredOnItsElement", R"(<e xmlns:q="urn:q"><c q:x="1"/></e>)", "e",
    R"(<e><c xmlns:q="urn:q" q:x="1"></c></e>)"},
   {"NearestBindingWins", R"(<g xmlns:p="urn:1"><f xmlns:p="urn:2"><p:apex/></f></g>)", "apex",
    R"(<p:apex xmlns:p="urn:2"></p:apex>)"},
   {"InheritedDefaultNamespace", R"(<r xmlns="urn:x"><apex/></r>)", "apex", R"(<apex xmlns="urn:x"></apex>)"},
   {"DefaultUndeclaredOnceBelowRenderedOne", R"(<a xmlns="urn:a"><b xmlns=""><c/></b></a>)", "a",
    R"(<a xmlns="urn:a"><b xmlns=""><c></c></b></a>)"},
   {"EmptyDefaultNeverWrittenWithoutRenderedOne", R"(<a><b xmlns=""/></a>)", "a", "<a><b></b></a>"},
   {"AttributeOrder", R"(<r xmlns:z="urn:z"><apex xmlns="urn:d" xmlns:y="urn:y" z:b="3" b="2" a="1"/></r>)", "apex",
    R"(<apex xmlns="urn:d" xmlns:z="urn:z" a="1" b="2" z:b="3"></apex>)"},
   // The xml prefix is bound to its namespace, so xml:lang sorts after attributes in no namespace.
   {"XmlAttributesSortUnderTheirNamespace", R"(<e z="1" xml:lang="en" a="2"/>)", "e",
    R"(<e a="2" z="1" xml:lang="en"></e>)"},
   {"CDataAsEscapedText", R"(<e><![CDATA[a<b]]></e>)", "e", "<e>a&lt;b</e>"},
   {"CommentsLeftOut", R"(<e>x<!--c--><c><!--d--></c>y</e>)", "e", "<e>x<c></c>y</e>"},
   {"TextEscaping", R"(<e>a&gt;b"c&amp;&lt;</e>)", "e", R"(<e>a&gt;b"c&amp;&lt;</e>)"},
   {"AttributeEscaping", R"(<e v="a&gt;b&quot;&amp;&lt;"/>)", "e", R"(<e v="a>b&quot;&amp;&lt;"></e>)"},
   {"WhitespaceTextKept", "<e> <c/>\n</e>", "e", "<e> <c></c>\n</e>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CanonicalFormTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

// Carriage returns and tabs cannot come through the parser unchanged, so these trees are built.
TEST(CanonicalizerTest, ControlCharactersAsReferences) {
   Ref<ElementNode> element;
   CreateElementNode("", "e", element);
   element->SetAttribute("v", "a\tb\nc\rd");
   Ref<TextNode> text;
   CreateTextNode(text);
   text->SetText("x\ry\tz");
   element->AppendChild(text.GetPtr());
   // An attribute value turns tab, line feed and carriage return into references; text does so
   // only for the carriage return, so the tab after y stays a raw character.
   EXPECT_EQ(Canonical(element.GetPtr()), "<e v=\"a&#x9;b&#xA;c&#xD;d\">x&#xD;y\tz</e>");
}

// Refuses elements by name only: for text and other nodes the cast gives null, and they are let
// through.
class RefuseNamed : public NodeFilter {
public:
   explicit RefuseNamed(std::string name) : _name(std::move(name)) {}
   bool Accept(Node *node) override {
      auto *element = dynamic_cast<ElementNode *>(node);
      return element == nullptr || element->GetName() != _name;
   }

private:
   std::string _name;
};

TEST(CanonicalizerTest, FilterDropsSubtreesButNeverTheApex) {
   Ref<Document> document = Parse("<x><a>1<x><b/></x></a><x/>2</x>");
   // The root is called x as well but stays, since the filter is not asked about the starting
   // node. The first inner x takes b with it, while the texts 1 and 2 remain.
   EXPECT_EQ(Canonical(document->GetRootElement(), std::make_shared<RefuseNamed>("x")), "<x><a>1</a>2</x>");
}

TEST(CanonicalizerTest, InclusivePrefixesRenderedOnTheApexOnly) {
   Ref<Document> document =
      Parse(R"(<r xmlns:p="urn:p" xmlns:q="urn:q"><apex><c xmlns:p="urn:other"/><p:d/></apex></r>)");
   std::string out;
   ScratchStringWriter writer(out);
   // The prefix "unbound" has no declaration in scope and is passed over without an error. The
   // apex declares q although nothing uses it, c loses its unused rebinding of p, and p:d relies
   // on the p already written on the apex.
   C14NCanonicalizerExclusive({"p", "q", "unbound"})
      .Canonicalize(
         FilteredNodeIterator(FindByName(document.GetPtr(), "apex"), std::make_shared<AcceptAllNodesFilter>()), writer);
   EXPECT_EQ(out, R"(<apex xmlns:p="urn:p" xmlns:q="urn:q"><c></c><p:d></p:d></apex>)");
}

TEST(CanonicalizerTest, CursorOnTextFailsBeforeWriting) {
   Ref<Document> document = Parse("<e>text</e>");
   std::string out;
   ScratchStringWriter writer(out);
   FilteredNodeIterator cursor(document->GetRootElement()->GetFirstChild(), std::make_shared<AcceptAllNodesFilter>());
   EXPECT_THROW(C14NCanonicalizerExclusive().Canonicalize(cursor, writer), TypeMismatchException);
   // Still empty, so no part of a start tag got out before the exception.
   EXPECT_EQ(out, "");
}

TEST(NodeFilterTest, SkipWsAndComments) {
   Ref<Document> document = Parse("<e>\n  <!--c--><c/> x </e>");
   SkipWsAndCommentsFilter filter;
   std::vector<bool> accepted;
   // Walks the raw siblings instead of using the cursor, which would hide the refused nodes this
   // test has to record.
   for (Node *child = document->GetRootElement()->GetFirstChild(); child; child = child->GetNextSibling()) {
      accepted.push_back(filter.Accept(child));
   }
   // blank text, comment, element, " x "
   EXPECT_EQ(accepted, (std::vector<bool>{false, false, true, true}));
   // Text without any characters has no non-blank one either, so it counts as blank.
   Ref<TextNode> empty;
   CreateTextNode(empty);
   EXPECT_FALSE(filter.Accept(empty.GetPtr()));
}

// A standard implementation must produce the same bytes, or a peer could not verify what we sign.
TEST(CanonicalizerTest, EqualsXmllint) {
   const char *documents[] = {
      R"(<a:r xmlns:a="urn:a" xmlns:b="urn:b" xmlns="urn:d"><b:c a:x="1" y="2"><d xmlns=""><e/></d></b:c>)"
      R"(<f xml:lang="en" z="1" a="&amp;&lt;&gt;&quot;"> t &amp; &lt; &gt; "q" </f></a:r>)",
      R"(<r><![CDATA[a<b>&c]]> and <x y="1"><![CDATA[ ]]>z</x></r>)",
      R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(xmlns:wsu="urn:wsu" xmlns:unused="urn:unused"><soap:Header><wsu:Timestamp wsu:Id="wssu-timestamp">)"
      R"(<wsu:Created>2026-01-01T00:00:00Z</wsu:Created></wsu:Timestamp></soap:Header>)"
      R"(<soap:Body wsu:Id="body"><m:Op xmlns:m="urn:vm" xmlns="urn:dflt"><vm>vm-42</vm><n xmlns="">x</n></m:Op>)"
      R"(</soap:Body></soap:Envelope>)",
      "<r a=\"&#9;x&#10;y&#13;\" xml:space=\"preserve\" b:z=\"1\" xmlns:b=\"urn:b\">a&#13;b\n\tc</r>",
   };
   const std::string path = ::testing::TempDir() + "/xmlsec-c14n.xml";
   for (const char *text : documents) {
      // The stream is a temporary that is destroyed at the semicolon, so the file is flushed and
      // closed before xmllint opens it.
      std::ofstream(path, std::ios::trunc) << text;
      // Error output is folded into the expected string, so a missing program or a parse error
      // shows up in the failed comparison.
      std::string expected = RavikTest::Shell("xmllint --exc-c14n " + path + " 2>&1");
      Ref<Document> document = Parse(text);
      EXPECT_EQ(Canonical(document->GetRootElement()), expected) << text;
   }
}

}  // namespace
}  // namespace Security
}  // namespace Xml
}  // namespace Brask
