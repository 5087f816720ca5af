/*
 * Checks the writer's exact output in both layouts, then its escaping, its refusals and its CDATA
 * splitting, and last that parsing the output gives the values back. Trees are either parsed from
 * source or built by hand with AddElement and AddText; the latter can hold values that a parser
 * would have folded while reading. TextContent reads the character data back for comparison.
 */
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/main/xmlTestSupport.h"

namespace Brask {
namespace Xml {
namespace {

using Testing::Compact;
using Testing::Indented;
using Testing::Parse;

Ref<ElementNode> AddElement(Node *parent, const std::string &name) {
   Ref<ElementNode> element;
   CreateElementNode("", name, element);
   parent->AppendChild(element.GetPtr());
   // The new element is returned so that calls can be nested, or children added to it later.
   return element;
}

void AddText(Node *parent, const std::string &text) {
   Ref<TextNode> node;
   CreateTextNode(node);
   node->SetText(text);
   parent->AppendChild(node.GetPtr());
}

std::string Escaped(const std::string &text, bool attribute = false) {
   std::string out;
   ScratchStringWriter writer(out);
   if (attribute) {
      EscapeAttributeValue(writer, text);
   } else {
      EscapeText(writer, text);
   }
   return out;
}

// All character data below a node, CDATA included, in document order.
std::string TextContent(const Node *node) {
   std::string text;
   for (const Node *n = node->GetFirstChild(); n; n = n->GetNextSibling()) {
      if (n->GetType() == NodeType::Text) {
         text += dynamic_cast<const TextNode *>(n)->GetText();
      } else {
         // Descends into elements as well as CDATA sections, so the text of nested elements counts
         // too. Nodes without children add nothing.
         text += TextContent(n);
      }
   }
   return text;
}

TEST(XmlWriterTest, CompactAndIndentedLayouts) {
   Ref<Document> doc;
   CreateDocument(doc);
   doc->SetVersion("1.0");
   Ref<ElementNode> a = AddElement(doc.GetPtr(), "a");
   AddText(AddElement(a.GetPtr(), "b").GetPtr(), "x");
   AddElement(a.GetPtr(), "c");
   EXPECT_EQ(Compact(*doc), "<?xml version=\"1.0\"?>\n<a><b>x</b><c/></a>");
   // The root has level 0; b and c have level 1 and get two spaces. The first child of b is text,
   // so b stays on one line.
   EXPECT_EQ(Indented(*doc), "<?xml version=\"1.0\"?>\n<a>\n  <b>x</b>\n  <c/>\n</a>");
}

TEST(XmlWriterTest, ExactForms) {
   // Each source is written in both layouts. The attribute cases give z, b, m and expect b, m, z:
   // attributes come out in name order, and an xmlns declaration is sorted among them like any
   // other.
   struct Case {
      const char *source;
      const char *compact;
      const char *indented;
   } cases[] = {
      // The first child decides the line mode; a later element is still indented.
      {"<a><p>t<q/></p></a>", "<a><p>t<q/></p></a>", "<a>\n  <p>t    <q/></p>\n</a>"},
      // A comment ends with its own line break in both layouts.
      {"<a><!--c--></a>", "<a><!--c-->\n</a>", "<a>\n  <!--c-->\n\n</a>"},
      {"<a><![CDATA[<&]]></a>", "<a><![CDATA[<&]]></a>", "<a><![CDATA[<&]]></a>"},
      {"<a><b><![CDATA[x]]></b></a>", "<a><b><![CDATA[x]]></b></a>", "<a>\n  <b><![CDATA[x]]></b>\n</a>"},
      {"<?t?><a/><!--e-->", "<?t ?><a/><!--e-->\n", "<?t ?><a/><!--e-->\n"},
      {"<a z='1' b='&quot;&amp;' m='2'/>", "<a b=\"&quot;&amp;\" m=\"2\" z=\"1\"/>",
       "<a b=\"&quot;&amp;\" m=\"2\" z=\"1\"/>"},
      {"<p:a xmlns:p='u' p:x='1'>t</p:a>", "<p:a p:x=\"1\" xmlns:p=\"u\">t</p:a>",
       "<p:a p:x=\"1\" xmlns:p=\"u\">t</p:a>"},
   };
   for (const Case &c : cases) {
      Ref<Document> doc = Parse(c.source);
      // Without a version no declaration is written, which keeps it out of the expected strings.
      doc->SetVersion("");
      EXPECT_EQ(Compact(*doc), c.compact) << c.source;
      EXPECT_EQ(Indented(*doc), c.indented) << c.source;
   }
}

TEST(XmlWriterTest, Declaration) {
   Ref<Document> doc = Parse("<a/>");
   doc->SetEncoding("UTF-8");
   EXPECT_EQ(Compact(*doc), "<a/>");  // no version, no declaration
   doc->SetVersion("1.0");
   EXPECT_EQ(Compact(*doc), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>");
}

TEST(XmlWriterTest, DocumentWithoutRootWritesNothing) {
   Ref<Document> doc;
   CreateDocument(doc);
   // With a version set, a declaration would show up in out if the root were checked too late.
   doc->SetVersion("1.0");
   std::string out;
   ScratchStringWriter writer(out);
   try {
      doc->Write(writer);
      FAIL() << "written";
   } catch (const InvalidStateException &e) {
      EXPECT_STREQ(e.what(), "No root - no doc.");
   }
   EXPECT_EQ(out, "");
}

TEST(XmlWriterTest, DeepIndentationIsWrittenCompletely) {
   Ref<Document> doc;
   CreateDocument(doc);
   Ref<ElementNode> e = AddElement(doc.GetPtr(), "e");
   // The root has level 0, so the innermost of the 40 added elements has level 40 and needs 80
   // spaces, more than one block of 64. Its parent, at level 39, closes after 78.
   for (int i = 0; i < 40; ++i) {
      e = AddElement(e.GetPtr(), "e");
   }
   std::string text = Indented(*doc);
   EXPECT_NE(text.find("\n" + std::string(80, ' ') + "<e/>\n"), std::string::npos);
   EXPECT_NE(text.find("\n" + std::string(78, ' ') + "</e>\n"), std::string::npos);
}

TEST(XmlWriterTest, Escaping) {
   // One input with its expected form as text and as attribute value. The second case shows the
   // difference: tab and line feed stay raw in text, while the carriage return is escaped in both.
   struct Case {
      std::string in;
      std::string text;
      std::string attribute;
   } cases[] = {
      {"a<b>c&d'e\"f", "a&lt;b&gt;c&amp;d&apos;e&quot;f", "a&lt;b&gt;c&amp;d&apos;e&quot;f"},
      {"t\tl\nr\r", "t\tl\nr&#13;", "t&#9;l&#10;r&#13;"},
      {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
      {"", "", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Escaped(c.in), c.text);
      EXPECT_EQ(Escaped(c.in, true), c.attribute);
   }
}

TEST(XmlWriterTest, ControlCharactersAreRefusedBeforeAnythingIsWritten) {
   for (char c : {'\0', '\x01', '\x0b', '\x0c', '\x1f'}) {
      // The control character follows two valid ones, so a writer that checked while writing would
      // already have put out "ok". Appending a char keeps the NUL as part of the string.
      std::string in = std::string("ok") + c;
      std::string out;
      ScratchStringWriter writer(out);
      EXPECT_THROW(EscapeText(writer, in), InvalidArgumentException) << int(c);
      EXPECT_THROW(EscapeAttributeValue(writer, in), InvalidArgumentException) << int(c);
      EXPECT_EQ(out, "");
   }
   Ref<Document> doc = Parse("<a><![CDATA[x]]></a>");
   // Set on the node directly, because XML source cannot carry this character. It shows that the
   // section's writer, which does not go through Escape, refuses it too.
   dynamic_cast<TextNode *>(doc->GetRootElement()->GetFirstChild()->GetFirstChild())->SetText("\x01");
   EXPECT_THROW(Compact(*doc), InvalidArgumentException);
   try {
      Escaped("\x01");
   } catch (const InvalidArgumentException &e) {
      EXPECT_STREQ(e.what(), "XML cannot carry the control character 0x01");
   }
}

TEST(XmlWriterTest, CDataSectionsAreSplitWhereTheyCannotHoldTheText) {
   // In "]]]>" the terminator starts at the second bracket, so all three brackets stay in the
   // first section and ">" opens the next. A plain "]]" at the end needs no split.
   struct Case {
      const char *text;
      const char *written;
   } cases[] = {
      {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
      {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
      {"x\ry", "<![CDATA[x]]>&#13;<![CDATA[y]]>"},
      {"]]", "<![CDATA[]]]]>"},
   };
   for (const Case &c : cases) {
      // The dot is a placeholder that makes the parser create a section with a text node, whose
      // text is then replaced.
      Ref<Document> doc = Parse("<a><![CDATA[.]]></a>");
      Node *section = doc->GetRootElement()->GetFirstChild();
      dynamic_cast<TextNode *>(section->GetFirstChild())->SetText(c.text);
      std::string written = Compact(*doc);
      EXPECT_EQ(written, std::string("<a>") + c.written + "</a>");
      // Reading back joins the split sections, and the reference between them, to the text that
      // was set.
      EXPECT_EQ(TextContent(Parse(written)->GetRootElement()), c.text);
   }
}

TEST(XmlWriterTest, RoundTripsKeepEveryValue) {
   const char *source =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<?app run?><!-- head -->"
      "<s:Envelope xmlns:s=\"urn:s\" xmlns=\"urn:d\" id=\"1\">"
      "<s:Body a=\"x&amp;y\" b='&lt;&gt;&quot;&apos;'>text &amp; more"
      "<![CDATA[<raw & data>]]><e/>\xc3\xa9</s:Body>"
      "</s:Envelope><!-- tail -->";
   Ref<Document> first = Parse(source);
   std::string written = Compact(*first);
   Ref<Document> second = Parse(written);
   // Compared with the first output, not with the source: quotes and attribute order may change in
   // the first writing, but the second must change nothing more.
   EXPECT_EQ(Compact(*second), written);
   EXPECT_EQ(second->GetVersion(), "1.0");
   EXPECT_EQ(second->GetEncoding(), "UTF-8");
   // Found by namespace URI and local name, so the prefix bindings must have survived as well.
   ElementNode *body = second->GetRootElement()->FindChildElementNS({"urn:s", "Body"});
   ASSERT_NE(body, nullptr);
   std::string value;
   EXPECT_TRUE(body->GetAttribute("b", value));
   EXPECT_EQ(value, "<>\"'");
   EXPECT_EQ(TextContent(body), "text & more<raw & data>\xc3\xa9");

   // A comment always ends with a line break, which inside an element comes back as text.
   Ref<Document> commented = Parse(Compact(*Parse("<a>x<!--c-->y</a>")));
   EXPECT_EQ(TextContent(commented->GetRootElement()), "x\ny");

   // Hand-built values that a parser would fold or that end a section.
   Ref<Document> doc;
   CreateDocument(doc);
   Ref<ElementNode> root = AddElement(doc.GetPtr(), "r");
   const std::string attribute = "a\tb\nc\rd \"'<>&";
   // Holds a carriage return before a line feed, which raw would come back as one line feed, and a
   // "]]>", which raw must not stand in text. Both survive because the carriage return and ">" are
   // escaped.
   const std::string text = "x\r\ny\n]]>\tz";
   root->SetAttribute("v", attribute);
   AddText(root.GetPtr(), text);
   Ref<Document> parsed = Parse(Compact(*doc));
   EXPECT_TRUE(parsed->GetRootElement()->GetAttribute("v", value));
   EXPECT_EQ(value, attribute);
   EXPECT_EQ(TextContent(parsed->GetRootElement()), text);
}

}  // namespace
}  // namespace Xml
}  // namespace Brask
