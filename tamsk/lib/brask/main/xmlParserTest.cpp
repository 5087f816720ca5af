/*
 * Exercises XML parsing from text and from a reader, checking the resulting tree, the failure
 * message and line, the log records, the configured limits and the pool of leased parsers. Many
 * cases go through a helper that reduces a parse to its error text, where an empty string stands
 * for success. A refused document shows up twice: the caller sees "parsing aborted", and the
 * reason is found in a log capture that must already exist when the parse runs. Tests that keep
 * one parser across several parses show that a failure leaves nothing behind for the next
 * document.
 */
#include "tamsk/lib/brask/main/xmlParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/xmlTestSupport.h"

namespace Brask {
namespace Xml {
namespace {

using Service::kLogError;
using Service::kLogWarning;
using Service::LogCapture;
using Testing::Compact;
using Testing::Element;
using Testing::MakeParser;
using Testing::Parse;

// The parse's failure, or "" when it succeeded.
std::string ParseError(const std::string &text, bool restricted, const XMLDocLimits &limits = {}) {
   // Only parse failures become text. Any other exception, such as one from a reader or the
   // configuration, passes through and fails the calling test instead of being mistaken for a
   // refusal.
   try {
      Parse(text, restricted, limits);
      return "";
   } catch (const XMLParseException &e) {
      return e.what();
   }
}

TEST(XmlParserTest, BuildsTheTreeAsWritten) {
   Ref<Document> doc = Parse(
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<!--before--><?pi data?>\n"
      "<p:a xmlns:p='urn:p' p:x='1'>\n"
      "  <b>one&amp;two</b>left<!--c-->right<![CDATA[<c>]]></p:a><!--after-->");
   EXPECT_EQ(doc->GetVersion(), "1.0");
   EXPECT_EQ(doc->GetEncoding(), "UTF-8");
   ASSERT_EQ(doc->GetFirstChild()->GetType(), NodeType::Comment);
   EXPECT_EQ(doc->GetFirstChild()->GetNextSibling()->GetType(), NodeType::ProcessingInstruction);
   EXPECT_EQ(doc->GetLastChild()->GetType(), NodeType::Comment);

   ElementNode *a = doc->GetRootElement();
   EXPECT_EQ(a->GetPrefix(), "p");
   EXPECT_EQ(a->GetName(), "a");
   EXPECT_EQ(a->GetLine(), 3u);
   EXPECT_EQ(a->GetColumn(), 0u);
   std::string value;
   EXPECT_TRUE(a->GetAttribute("p:x", value));
   EXPECT_EQ(value, "1");

   ElementNodeImpl *b = Element(a->FindChildElement("b"));
   EXPECT_EQ(b->GetLine(), 4u);
   EXPECT_EQ(b->GetColumn(), 2u);
   // Pieces the library delivers apart form one text node; a comment separates two.
   Node *text = b->GetFirstChild();
   EXPECT_EQ(dynamic_cast<TextNode *>(text)->GetText(), "one&two");
   EXPECT_EQ(text->GetNextSibling(), nullptr);
   Node *left = b->GetNextSibling();
   EXPECT_EQ(dynamic_cast<TextNode *>(left)->GetText(), "left");
   EXPECT_EQ(left->GetNextSibling()->GetType(), NodeType::Comment);
   EXPECT_EQ(dynamic_cast<TextNode *>(left->GetNextSibling()->GetNextSibling())->GetText(), "right");
   Node *section = a->GetLastChild();
   ASSERT_EQ(section->GetType(), NodeType::CData);
   // A CDATA section is a node of its own with its text as a child, so it stays apart from the
   // "right" text before it, and the markup-like content is kept literally.
   EXPECT_EQ(dynamic_cast<TextNode *>(section->GetFirstChild())->GetText(), "<c>");
}

// A missing next sibling is the real check here: had the 30000 characters been stored as several
// nodes, the first would hold only part of them and be followed by another.
TEST(XmlParserTest, TextAcrossReadChunksIsOneNode) {
   std::string big(30000, 'x');
   Ref<Document> doc = Parse("<a>" + big + "</a>");
   Node *text = doc->GetRootElement()->GetFirstChild();
   EXPECT_EQ(dynamic_cast<TextNode *>(text)->GetText(), big);
   EXPECT_EQ(text->GetNextSibling(), nullptr);
}

TEST(XmlParserTest, MalformedInputFailsWithTheLibraryMessageAndLine) {
   struct Case {
      const char *text;
      const char *message;
      uint32_t line;
   } cases[] = {
      {"", "no element found", 1},
      {"<a>\n<b>\n</a>", "mismatched tag", 3},
      {"<a/><b/>", "junk after document element", 1},
      {"<a x='1' x='2'/>", "duplicate attribute", 1},
   };
   // One parser serves all the cases on purpose, so leftovers from a failed document would disturb
   // the small parse that follows it.
   Ref<XMLParser> parser = MakeParser();
   for (const Case &c : cases) {
      Ref<Document> previous;
      CreateDocument(previous);
      // Both references name the same document, so the later comparison is by identity: it detects
      // a replaced output, even one replaced by an equally empty document.
      Ref<Document> out = previous;
      try {
         parser->Parse(c.text, true, out);
         ADD_FAILURE() << "parsed " << c.text;
      } catch (const XMLParseException &e) {
         EXPECT_STREQ(e.what(), c.message);
         EXPECT_EQ(e.GetLine(), c.line);
      }
      EXPECT_EQ(out, previous);  // untouched
      parser->Parse("<ok/>", true, out);  // the parser stays usable
      EXPECT_EQ(out->GetRootElement()->GetName(), "ok");
   }
}

// The same instruction is accepted beside the root element, so the refusal comes from its place in
// the tree. It is logged as an error, unlike an exceeded limit, which is logged as a warning.
TEST(XmlParserTest, ProcessingInstructionInsideAnElementIsRefusedInBothModes) {
   for (bool restricted : {false, true}) {
      LogCapture log;
      EXPECT_EQ(ParseError("<a><?pi x?></a>", restricted), "parsing aborted");
      ASSERT_EQ(log.Records().size(), 1u);
      EXPECT_EQ(log.Records()[0].level, kLogError);
      // A search from the end that may start no later than position 0 can match only at the
      // beginning, so a result of 0 means the record has this prefix.
      EXPECT_EQ(log.Records()[0].text.rfind("Unexpected exception parsing XML document: ", 0), 0u);
      EXPECT_NE(log.Records()[0].text.find("Elements cannot have document or PI children."), std::string::npos);
   }
}

TEST(XmlParserTest, EntityDeclarationsAreRefusedInRestrictedMode) {
   const std::string text = "<!DOCTYPE a [<!ENTITY who \"world\">]><a>hello &who;</a>";
   Ref<Document> doc = Parse(text, false);
   EXPECT_EQ(dynamic_cast<TextNode *>(doc->GetRootElement()->GetFirstChild())->GetText(), "hello world");

   LogCapture log;
   EXPECT_EQ(ParseError(text, true), "parsing aborted");
   EXPECT_TRUE(log.Has(kLogError,
                       "XML entity \"who\" was defined in the input.\n"
                       "The parser is configured to reject XML entity definitions."));

   // A parameter entity is an entity declaration too; a plain DTD is not.
   EXPECT_EQ(ParseError("<!DOCTYPE a [<!ENTITY % p \"x\">]><a/>", true), "parsing aborted");
   EXPECT_EQ(ParseError("<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>t</a>", true), "");
}

TEST(XmlParserTest, ExternalEntitiesAndDtdsAreNeverLoaded) {
   // This must be a writable array, because mkdtemp replaces the trailing X characters in place.
   char dir[] = "/tmp/xmlParserTestXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string secret = std::string(dir) + "/secret.txt";
   std::string dtd = std::string(dir) + "/outside.dtd";
   // The temporary stream is destroyed at the end of the statement, which flushes and closes the
   // file before a parse could look for it.
   std::ofstream(secret) << "LEAKED";
   std::ofstream(dtd) << "<!ENTITY inside \"LEAKED\">";

   for (const std::string &text : {
           "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret + "\">]><a>[&x;]</a>",
           "<!DOCTYPE a SYSTEM \"file://" + dtd + "\"><a>[&inside;]</a>",
           "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><a>[&inside;]</a>",
        }) {
      Ref<Document> doc;
      try {
         // Unrestricted mode is the telling one: restricted mode would already stop at the entity
         // declarations in the first and third texts, and whether the file gets loaded would go
         // untested.
         MakeParser()->Parse(text, false, doc);
      } catch (const XMLParseException &) {
         continue;  // refusing is as good as not loading
      }
      // The brackets mark where the entity would expand. Loaded content would appear between them
      // as "LEAKED".
      EXPECT_EQ(Compact(*doc), "<a>[]</a>") << text;
   }
   // Both files have to go first, since rmdir removes only an empty directory.
   std::remove(secret.c_str());
   std::remove(dtd.c_str());
   rmdir(dir);
}

TEST(XmlParserTest, EntityExpansionIsBounded) {
   std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
   laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
   // Each level refers ten times to the one below. The first stands for 10 copies of "lol", the
   // second for 100 and the ninth for 1,000,000,000, which would be 3,000,000,000 characters from
   // an input of well under a thousand.
   for (int i = 2; i <= 9; ++i) {
      laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
      for (int j = 0; j < 10; ++j) {
         laughs += "&lol" + std::to_string(i - 1) + ";";
      }
      laughs += "\">";
   }
   laughs += "]><lolz>&lol9;</lolz>";
   {
      LogCapture quiet;
      EXPECT_EQ(ParseError(laughs, true), "parsing aborted");
      // Unrestricted, the library's amplification guard stops it long before the text is built.
      EXPECT_NE(ParseError(laughs, false), "");
   }

   // Plain repetition of one large entity runs into the character limit.
   std::string repeated = "<!DOCTYPE a [<!ENTITY big \"" + std::string(1000, 'x') + "\">]><a>";
   for (int i = 0; i < 200; ++i) {
      repeated += "&big;";
   }
   repeated += "</a>";
   XMLDocLimits limits;
   // The input is only about 2,000 characters long, but its 200 references expand to 200,000.
   // Passing a limit of 100,000 therefore proves that expanded text is counted, not the source
   // text.
   limits.maxChars = 100000;
   LogCapture log;
   EXPECT_EQ(ParseError(repeated, false, limits), "parsing aborted");
   EXPECT_EQ(log.Records().size(), 1u);
   EXPECT_EQ(log.Records()[0].level, kLogWarning);
   EXPECT_EQ(log.Records()[0].text.rfind("XML document too long: ", 0), 0u);
}

TEST(XmlParserTest, LimitsRejectJustOverAndAcceptAt) {
   // Each row makes one limit tight and leaves the others wide, so that the expected warning is
   // the only one that can be logged.
   auto with = [](uint64_t chars, int64_t nodes, int64_t depth) {
      XMLDocLimits limits;
      limits.maxChars = chars;
      limits.maxNodes = nodes;
      limits.maxDepth = depth;
      return limits;
   };
   // Worked counts: "abc", "x", "12" and "defg" give 3+1+2+4 = 10, and one more letter gives 11.
   // In the declaration row, "1.0", "UTF-8" and the root's name give 3+5+1 = 9, while "1.0" with
   // "ISO-8859-1" reaches 13 before the root is seen. Depth starts at 0 for the root, so a maximum
   // of 3 admits four nested elements, and text inside the fourth is already at depth 4.
   struct Case {
      const char *name;
      XMLDocLimits limits;
      const char *atLimit;
      const char *overLimit;
      const char *warning;
   } cases[] = {
      {"nodes", with(1000, 3, 100), "<a><b/><c/></a>", "<a><b/><c/><d/></a>",
       "XML document has too many nodes: 4 (max: 3)"},
      // Names, attribute names and values, texts, comments, PI parts and declaration values all count.
      {"chars", with(10, 100, 100), "<abc x='12'>defg</abc>", "<abc x='12'>defgh</abc>",
       "XML document too long: 11 (max: 10)"},
      {"chars in comments", with(10, 100, 100), "<a><!--123456789--></a>", "<a><!--1234567890--></a>",
       "XML document too long: 11 (max: 10)"},
      {"chars in a PI", with(10, 100, 100), "<a/><?abcdef ghi?>", "<a/><?abcdef ghij?>",
       "XML document too long: 11 (max: 10)"},
      {"chars in the declaration", with(9, 100, 100), "<?xml version='1.0' encoding='UTF-8'?><a/>",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a/>", "XML document too long: 13 (max: 9)"},
      {"depth", with(1000, 100, 3), "<a><a><a><a/></a></a></a>", "<a><a><a><a><a/></a></a></a></a>",
       "XML document too deep: 4 (max: 3)"},
      {"depth of text", with(1000, 100, 3), "<a><a><a><a/></a></a></a>", "<a><a><a><a>t</a></a></a></a>",
       "XML document too deep: 4 (max: 3)"},
   };
   for (const Case &c : cases) {
      for (bool restricted : {true, false}) {
         SCOPED_TRACE(testing::Message() << c.name << (restricted ? " restricted" : " unrestricted"));
         EXPECT_EQ(ParseError(c.atLimit, restricted, c.limits), "");
         // Created after the accepted parse, so the count of one record below belongs to the
         // refused document alone.
         LogCapture log;
         EXPECT_EQ(ParseError(c.overLimit, restricted, c.limits), "parsing aborted");
         EXPECT_TRUE(log.Has(kLogWarning, c.warning));
         EXPECT_EQ(log.Records().size(), 1u);
      }
   }
}

TEST(XmlParserTest, DefaultDepthLimit) {
   auto nested = [](int levels) {
      std::string text;
      for (int i = 0; i < levels; ++i) {
         text += "<e>";
      }
      for (int i = 0; i < levels; ++i) {
         text += "</e>";
      }
      return text;
   };
   // With the root at depth 0, 8193 nested elements put the innermost at exactly 8192, the default
   // maximum. One more reaches 8193 and is refused.
   EXPECT_EQ(ParseError(nested(8193), true), "");
   LogCapture log;
   EXPECT_EQ(ParseError(nested(8194), true), "parsing aborted");
   EXPECT_TRUE(log.Has(kLogWarning, "XML document too deep: 8193 (max: 8192)"));
}

TEST(XmlParserTest, LimitsComeFromTheConfiguration) {
   Ref<Service::Config> config;
   Service::CreateScratchConfig(config);
   XMLDocLimits limits = ReadXMLDocLimits(*config);
   EXPECT_EQ(limits.maxChars, 2147483648u);
   EXPECT_EQ(limits.maxNodes, 2097152);
   EXPECT_EQ(limits.maxDepth, 8192);

   Ref<Service::Config::View> root;
   ASSERT_TRUE(config->GetRootView(root));
   root->SetLong("brask/xml/doc/maxChars", 11);
   root->SetLong("brask/xml/doc/maxNodes", 22);
   // A limit may be stored as a number or as decimal text; both forms are read back as integers.
   root->SetString("brask/xml/doc/maxDepth", "33");
   limits = ReadXMLDocLimits(*config);
   EXPECT_EQ(limits.maxChars, 11u);
   EXPECT_EQ(limits.maxNodes, 22);
   EXPECT_EQ(limits.maxDepth, 33);

   for (const char *key : {"brask/xml/doc/maxChars", "brask/xml/doc/maxNodes", "brask/xml/doc/maxDepth"}) {
      // A negative value has to be refused before it becomes a limit: converted to the unsigned
      // character limit, -1 would turn into the largest possible value and switch the bound off.
      root->SetLong(key, -1);
      try {
         ReadXMLDocLimits(*config);
         ADD_FAILURE() << key << " accepted";
      } catch (const InvalidArgumentException &e) {
         EXPECT_EQ(e.GetMessage(), std::string("\"") + key + "\" is -1; it must not be negative");
      }
      // Restoring a valid value lets the next round fail on its own key, which the expected
      // message names.
      root->SetLong(key, 11);
   }

   root->SetString("brask/xml/doc/maxNodes", "12x");
   try {
      ReadXMLDocLimits(*config);
      FAIL() << "accepted";
   } catch (const NumberFormatException &e) {
      EXPECT_STREQ(e.what(), "Config Value not an integer");
   }

   // Without an application object every limit takes its default.
   EXPECT_EQ(ReadXMLDocLimits().maxNodes, 2097152);
}

// Hands out the text in small pieces, then fails or ends.
class PieceReader : public Reader, public ObjectImpl {
public:
   PieceReader(std::string text, bool fail) : _text(std::move(text)), _fail(fail) {}
   int32_t Read(char *buffer, int32_t capacity) override {
      if (_pos == _text.size()) {
         if (_fail) {
            throw IOException("disk on fire");
         }
         return -1;
      }
      // At most three bytes per call splits tags and text at awkward places: "<a x='1'>text</a>"
      // arrives as "<a ", "x='", "1'>", "tex", "t</" and "a>", and the next call returns -1 for
      // the end.
      size_t n = std::min<size_t>({3, static_cast<size_t>(capacity), _text.size() - _pos});
      std::copy_n(_text.data() + _pos, n, buffer);
      _pos += n;
      return static_cast<int32_t>(n);
   }
   void Close() override {}

private:
   std::string _text;
   bool _fail;
   size_t _pos = 0;
};

TEST(XmlParserTest, ReadsFromAReaderAndPassesItsExceptions) {
   Ref<XMLParser> parser = MakeParser();
   Ref<Document> doc;
   Ref<PieceReader> good = MakeRef<PieceReader>("<a x='1'>text</a>", false);
   parser->Parse(*good, doc);
   EXPECT_EQ(Compact(*doc), "<a x=\"1\">text</a>");

   Ref<Document> kept = doc;
   // The six characters are delivered in two reads and the third throws, so the failure strikes
   // with two elements still open.
   Ref<PieceReader> bad = MakeRef<PieceReader>("<a><b>", true);
   try {
      parser->Parse(*bad, true, doc);
      FAIL() << "parsed";
   } catch (const IOException &e) {
      EXPECT_STREQ(e.what(), "disk on fire");
   }
   EXPECT_EQ(doc, kept);
   // Parsing again with the same parser shows that the elements left open by the failed read do
   // not leak into the new document.
   parser->Parse("<c/>", doc);
   EXPECT_EQ(Compact(*doc), "<c/>");
}

TEST(XmlParserPoolTest, LeasesAreReusedInTheOrderReturned) {
   Ref<XMLParserPool> pool;
   CreateXMLParserPool(pool);
   auto *impl = dynamic_cast<XMLParserPoolImpl *>(pool.GetPtr());
   Ref<XMLParserPool::ParserLease> first, second;
   pool->Lease(first);
   pool->Lease(second);
   XMLParser *a = first->GetParser();
   XMLParser *b = second->GetParser();
   EXPECT_NE(a, b);
   EXPECT_EQ(impl->GetIdleCount(), 0u);
   // This drops the last reference to the lease, whose destructor hands the parser back. The order
   // of these two resets is thus the order in the idle list, and leasing takes from its front.
   first.Reset();  // A comes back first
   second.Reset();  // then B
   EXPECT_EQ(impl->GetIdleCount(), 2u);
   pool->Lease(first);
   pool->Lease(second);
   EXPECT_EQ(first->GetParser(), a);
   EXPECT_EQ(second->GetParser(), b);
}

TEST(XmlParserPoolTest, ParserComesBackWhenAParseThrowsAndIsReusable) {
   Ref<XMLParserPool> pool;
   CreateXMLParserPool(pool);
   auto *impl = dynamic_cast<XMLParserPoolImpl *>(pool.GetPtr());
   XMLParser *used = nullptr;
   try {
      // Declared inside the try block so that unwinding destroys the lease before the handler
      // runs; the idle count after the block can then already be 1.
      Ref<XMLParserPool::ParserLease> lease;
      pool->Lease(lease);
      used = lease->GetParser();
      Ref<Document> doc;
      (*lease)->Parse("<a><b></a>", true, doc);
      FAIL() << "parsed";
   } catch (const XMLParseException &) {
   }
   EXPECT_EQ(impl->GetIdleCount(), 1u);

   Ref<XMLParserPool::ParserLease> lease;
   pool->Lease(lease);
   EXPECT_EQ(lease->GetParser(), used);
   Ref<Document> doc;
   (*lease)->Parse("<a/>", true, doc);
   EXPECT_EQ(Compact(*doc), "<a/>");
}

TEST(XmlParserPoolTest, ConcurrentLeasesNeverShareAParser) {
   Ref<XMLParserPool> pool;
   CreateXMLParserPool(pool);
   std::vector<std::thread> threads;
   std::atomic<int> failures{0};
   for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop changes it while earlier threads
      // are running. It also makes each root name unique, such as "t2i17", so a document mixed up
      // between threads would show a wrong name.
      threads.emplace_back([&, t] {
         for (int i = 0; i < 50; ++i) {
            Ref<XMLParserPool::ParserLease> lease;
            pool->Lease(lease);
            Ref<Document> doc;
            // Appended piece by piece: "t" + to_string draws a false -Wrestrict from this compiler.
            std::string name = "t";
            name += std::to_string(t);
            name += 'i';
            name += std::to_string(i);
            (*lease)->Parse("<" + name + "><x/>text</" + name + ">", true, doc);
            if (doc->GetRootElement()->GetName() != name) {
               ++failures;
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(failures.load(), 0);
   // A parser is made only when none is idle, and at most four leases exist at once, so the 200
   // parses can never create more than four.
   EXPECT_LE(dynamic_cast<XMLParserPoolImpl *>(pool.GetPtr())->GetIdleCount(), 4u);
}

TEST(XmlParserPoolTest, ALeaseKeepsItsPoolAlive) {
   Ref<XMLParserPool::ParserLease> lease;
   {
      Ref<XMLParserPool> pool;
      CreateXMLParserPool(pool);
      // The lease holds its own reference to the pool, so the pool outlives the local variable at
      // the end of this block and is still there to take the parser back.
      pool->Lease(lease);
   }
   Ref<Document> doc;
   (*lease)->Parse("<a/>", doc);
   lease.Reset();  // returns into the pool, which then goes away with it
   SUCCEED();
}

}  // namespace
}  // namespace Xml
}  // namespace Brask
