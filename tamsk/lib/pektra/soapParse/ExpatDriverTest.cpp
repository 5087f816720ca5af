/*
 * Runs small documents through ExpatDriver and compares the handler calls, the failure text and
 * the remaining stack with exact expectations. Most tests go through RunDocument, which puts a
 * Recorder at the root; each Recorder creates its children, and all of them write to one shared
 * log, so the log shows the order of calls across the tree. Limits, namespaces, failures, piece
 * boundaries, Abort and the ContextHandler defaults are covered.
 */
#include "tamsk/lib/pektra/soapParse/ExpatDriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/soapParse/soapParseTestSupport.h"

namespace Pektra {
namespace SoapParse {
namespace {

using Testing::Feed;
using Testing::FeedSplit;
using Testing::Outcome;

// Accepts every element and attribute and logs what it is told; the element named "boom" throws
// from StartContext and "refuse" refuses its end.
class Recorder : public ContextHandler {
public:
   Recorder(std::vector<std::string> *log, std::string name) : _log(log), _name(std::move(name)) {}

   bool WantsAttributes() override { return true; }
   bool OnAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                    std::string &) override {
      // Logs the resolved name next to the written one: p:y bound to urn:p with value 2 gives
      // "attr p:y {urn:p}y=2".
      _log->push_back(std::string("attr ") + qualifiedName + " {" + uri + "}" + localName + "=" + value);
      return true;
   }
   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &) override {
      _log->push_back(std::string("start ") + qualifiedName + " {" + uri + "}" + localName);
      // The parent owns the child until it is itself destroyed, so the raw pointer returned to the
      // driver outlives its stack entry. The vector may grow without moving the recorders.
      _children.emplace_back(new Recorder(_log, qualifiedName));
      return _children.back().get();
   }
   bool StartContext(std::string &) override {
      if (_name == "boom") {
         throw Brask::InvalidStateException();
      }
      return true;
   }
   bool OnCharacters(const char *characters, int32_t length, std::string &) override {
      // Runs are joined and logged only at the end, so the log doesn't depend on how expat cuts
      // the text.
      _text.append(characters, static_cast<size_t>(length));
      return true;
   }
   void AbortContext(std::string &messages) override { messages += "\nwhile in " + _name; }
   bool EndContext(std::string &messages) override {
      _log->push_back("end " + _name + " text=" + _text);
      if (_name == "refuse") {
         messages += "refused";
         return false;
      }
      return true;
   }

private:
   std::vector<std::string> *_log;
   std::string _name;
   std::string _text;
   std::vector<std::unique_ptr<Recorder>> _children;
};

// What is left of a run once its driver and handlers are gone.
struct DocumentRun {
   Outcome outcome;
   std::vector<std::string> log;
   size_t stackAfter;
   std::string lastError;
};

// A splitAt of 0 feeds the text in one chunk; other values go to FeedSplit as the offset of the
// cut.
DocumentRun RunDocument(const std::string &text, uint32_t maxDepth = 0, uint32_t maxElements = 0, size_t splitAt = 0) {
   DocumentRun run;
   ExpatDriver driver(8172, maxDepth, maxElements);
   Recorder root(&run.log, "root");
   driver.PushRootHandler(&root);
   run.outcome = splitAt ? FeedSplit(driver, text, splitAt) : Feed(driver, text);
   run.stackAfter = driver.GetStackSize();
   run.lastError = driver.GetLastParserError();
   return run;
}

// Of the two leading newlines, one comes from the driver's Unwind and one from the recorder's
// AbortContext. The position is the parser's before any input, when the root handler is pushed.
const char kRootBlock[] = "\n\nwhile in root\nat line 1, column 0";

// The xmlns declarations must not show up as attributes, the text around p:b is joined to t1t2,
// and the root's end comes last, from the final Parse.
TEST(ExpatDriver, EventsReachTheHandlersWithResolvedNames) {
   DocumentRun run =
      RunDocument("<a xmlns=\"urn:d\" xmlns:p=\"urn:p\" x=\"1\" p:y=\"2\">t1<p:b>in</p:b>t2<c xmlns=\"\"/></a>");
   ASSERT_TRUE(run.outcome.ok) << run.outcome.messages;
   std::vector<std::string> expected = {
      "start a {urn:d}a", "attr x {urn:d}x=1", "attr p:y {urn:p}y=2", "start p:b {urn:p}b", "end p:b text=in",
      "start c {}c",      "end c text=",       "end a text=t1t2",     "end root text=",
   };
   EXPECT_EQ(run.log, expected);
   EXPECT_EQ(run.stackAfter, 0u);
}

// The documents cover a success, a handler's refusal, a truncated text and an undefined prefix.
// Messages are compared too, so line and column must not shift with the cut.
TEST(ExpatDriver, EveryByteSplitGivesTheOutcomeOfOneChunk) {
   const std::string documents[] = {
      "<?xml version=\"1.0\"?>\n<a xmlns:p=\"urn:p\">\n  <p:b k=\"v\">x&amp;y</p:b><c>text</c>\n</a>",
      "<a>\n<b><refuse>z</refuse></b></a>",
      "<a><b>unfinished",
      "<a><q:b/></a>",
   };
   for (const std::string &document : documents) {
      DocumentRun whole = RunDocument(document);
      // Starts at 1 because 0 would mean no split.
      for (size_t offset = 1; offset < document.size(); ++offset) {
         DocumentRun split = RunDocument(document, 0, 0, offset);
         EXPECT_EQ(split.outcome.ok, whole.outcome.ok) << document << " at " << offset;
         EXPECT_EQ(split.outcome.messages, whole.outcome.messages) << document << " at " << offset;
         EXPECT_EQ(split.log, whole.log) << document << " at " << offset;
      }
   }
}

// The expected text also pins down when an element joins the stack. A bad tag prefix or a nil
// attribute fails before the push, so the element has no block of its own; a bad attribute prefix
// or a refused end fails after it, so the element's block comes first.
TEST(ExpatDriver, FailuresWithTheirTexts) {
   std::string nilBlock = "\n\nwhile in a\nat line 1, column 0";
   struct Case {
      const char *document;
      uint32_t maxDepth;
      uint32_t maxElements;
      std::string expected;
   } cases[] = {
      {"<a><b/></a>", 1, 0, "XML element depth exceeds configured maximum 1" + nilBlock + kRootBlock},
      {"<a><b/><c/><d/></a>", 0, 3, "XML document element count exceeds configured maximum 3" + nilBlock + kRootBlock},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a/>", 0, 0,
       std::string("entity definition rejected for e - no entity definitions are allowed") + kRootBlock},
      {"<a xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"false\"/>", 0, 0,
       std::string("\nAttribute xsi:nil not allowed on element a, which is not nillable.") + kRootBlock},
      {"<a xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><b i:nil=\"true\"/></a>", 0, 0,
       "\nAttribute i:nil not allowed on element b, which is not nillable." + nilBlock + kRootBlock},
      {"<p:a/>", 0, 0, std::string("Element tag p:a uses an undefined namespace prefix p") + kRootBlock},
      {"<a q:x=\"1\"/>", 0, 0, "Attribute name q:x uses an undefined namespace prefix q" + nilBlock + kRootBlock},
      {"<a xmlns:p=\"\"/>", 0, 0, std::string("Definition for namespace prefix \"p\" has empty value") + kRootBlock},
      // The prefix dies with the element that declared it.
      {"<a><b xmlns:p=\"urn:p\"><p:c/></b><p:d/></a>", 0, 0,
       "Element tag p:d uses an undefined namespace prefix p" + nilBlock + kRootBlock},
      {"<a><refuse/></a>", 0, 0, "refused\n\nwhile in refuse\nat line 1, column 3" + nilBlock + kRootBlock},
   };
   for (const Case &c : cases) {
      DocumentRun run = RunDocument(c.document, c.maxDepth, c.maxElements);
      EXPECT_FALSE(run.outcome.ok) << c.document;
      EXPECT_EQ(run.outcome.messages, c.expected) << c.document;
      EXPECT_EQ(run.stackAfter, 0u) << c.document;
      // The driver and the handlers refused these documents, not expat's syntax check, so no
      // parser error is recorded.
      EXPECT_EQ(run.lastError, "") << c.document;
   }
}

TEST(ExpatDriver, LimitsAtTheirEdgesAndZeroMeansNone) {
   EXPECT_TRUE(RunDocument("<a/>", 1, 0).outcome.ok);
   EXPECT_TRUE(RunDocument("<a><b/><c/></a>", 0, 3).outcome.ok);
   std::string deep;
   for (int i = 0; i < 300; ++i) {
      deep += "<e>";
   }
   for (int i = 0; i < 300; ++i) {
      deep += "</e>";
   }
   EXPECT_TRUE(RunDocument(deep, 0, 0).outcome.ok);
   // The 300th start tag finds 300 entries, the root handler and 299 open elements: over a maximum
   // of 299, but not over 300.
   EXPECT_FALSE(RunDocument(deep, 299, 0).outcome.ok);
   EXPECT_TRUE(RunDocument(deep, 300, 300).outcome.ok);
}

TEST(ExpatDriver, DefaultNamespaceMayBeEmptiedAndBindsUnprefixedAttributes) {
   DocumentRun run = RunDocument("<a xmlns=\"urn:d\" k=\"v\"><b xmlns=\"\" k=\"w\"/></a>");
   ASSERT_TRUE(run.outcome.ok) << run.outcome.messages;
   // Entry 0 is the start of a. An unprefixed attribute takes the default namespace, and b empties
   // it for its own attribute as well.
   EXPECT_EQ(run.log[1], "attr k {urn:d}k=v");
   EXPECT_EQ(run.log[2], "start b {}b");
   EXPECT_EQ(run.log[3], "attr k {}k=w");
}

TEST(ExpatDriver, TruncatedDocumentEndsWithTheParserErrorAndTheOpenBlocks) {
   DocumentRun run = RunDocument("<a>\n <b>text");
   // Taken from the library at run time, so the test doesn't depend on expat's wording.
   std::string error = XML_ErrorString(XML_ERROR_NO_ELEMENTS);
   EXPECT_FALSE(run.outcome.ok);
   EXPECT_EQ(run.outcome.messages, "\nError returned by expat parser: " + error +
                                      "\n\nwhile in b\nat line 2, column 1"
                                      "\n\nwhile in a\nat line 1, column 0" +
                                      kRootBlock);
   EXPECT_EQ(run.lastError, error);
   EXPECT_EQ(run.stackAfter, 0u);
}

// The backtrace in the middle of the message varies, so only its head, the exception's text and
// its tail are compared.
TEST(ExpatDriver, HandlerExceptionsNeverLeaveTheDriver) {
   DocumentRun run = RunDocument("<a><boom/><never/></a>");
   // The formatter prints an exception as its type, its message and its backtrace.
   const std::string head = "Unexpected exception from StartContext: ";
   const std::string tail =
      "\n\nwhile in boom\nat line 1, column 3\n\nwhile in a\nat line 1, column 0" + std::string(kRootBlock);
   const std::string &m = run.outcome.messages;
   EXPECT_FALSE(run.outcome.ok);
   EXPECT_EQ(m.compare(0, head.size(), head), 0) << m;
   EXPECT_NE(m.find("(Invalid state)"), std::string::npos) << m;
   ASSERT_GE(m.size(), tail.size());
   EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
   // The two entries are the starts of a and boom. Expat may still report the end of the empty
   // element boom after the stop; the driver must not pass it on.
   EXPECT_EQ(run.log.size(), 2u) << "nothing is called after the failure";
   EXPECT_EQ(run.stackAfter, 0u);
}

TEST(ExpatDriver, EmptyNonFinalParseAndAbort) {
   std::vector<std::string> log;
   ExpatDriver driver(8172, 0, 0);
   Recorder root(&log, "root");
   driver.PushRootHandler(&root);
   std::string messages;
   driver.GetBuffer();
   // An empty piece that isn't final succeeds without touching the document, and the next buffer
   // can be filled as usual.
   EXPECT_TRUE(driver.Parse(0, false, messages));
   std::string text = "<a><b>";
   std::memcpy(driver.GetBuffer(), text.data(), text.size());
   ASSERT_TRUE(driver.Parse(static_cast<int32_t>(text.size()), false, messages));
   messages = "read failed";
   // Abort keeps the reason already in the string and adds the blocks after it. Each tag is 3
   // characters long, so b starts at column 3.
   driver.Abort(messages);
   EXPECT_EQ(messages,
             "read failed\n\nwhile in b\nat line 1, column 3\n\nwhile in a\nat line 1, "
             "column 0" +
                std::string(kRootBlock));
   EXPECT_EQ(driver.GetStackSize(), 0u);
}

// Plain overrides only the pure virtual AbortContext. The default SelectContextHandler refuses a
// before it is pushed, so the message holds just the root's block.
TEST(ContextHandler, DefaultsRejectChildrenIgnoreTextAndAcceptTheEnd) {
   class Plain : public ContextHandler {
   public:
      void AbortContext(std::string &messages) override { messages += "\nplain"; }
   } plain;
   ExpatDriver driver(8172, 0, 0);
   driver.PushRootHandler(&plain);
   Outcome ok = Feed(driver, "<a/>");
   EXPECT_FALSE(ok.ok);
   EXPECT_EQ(ok.messages, "\nUnexpected element tag \"a\" seen\n\nplain\nat line 1, column 0");
   std::string messages;
   // Called directly, because the driver gets no further than the refused child. The empty string
   // at the end shows that neither default appends anything.
   EXPECT_TRUE(plain.OnCharacters("x", 1, messages));
   EXPECT_TRUE(plain.EndContext(messages));
   EXPECT_EQ(messages, "");
}

}  // namespace
}  // namespace SoapParse
}  // namespace Pektra
