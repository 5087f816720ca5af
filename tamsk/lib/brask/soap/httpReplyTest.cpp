/*
 * Checks the exact bytes an HttpReplyImpl sends by joining it to a real response whose stream is a
 * scripted one that records what is written. The fixture builds the chain from stream to response
 * to reply, and each test drives the reply and then splits the recorded bytes at the first blank
 * line into head and body. The tests cover the plain envelope, resets, a body too long to hold
 * back, faults, and a write after completion.
 */
#include "tamsk/lib/brask/soap/httpReply.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Brask::Soap {
namespace {

// Ends before the Body start tag, unlike the constant of the same name in the implementation, so
// expected bodies add "<soapenv:Body>\n" themselves.
const std::string kProlog =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
   "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
   " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
const std::string kEpilogue = "\n</soapenv:Body>\n</soapenv:Envelope>";

class HttpReplyTest : public ::testing::Test {
protected:
   // The response needs its stream before the first write, since the reply passes everything on to
   // it.
   HttpReplyTest() {
      response->SetStream(stream.GetPtr());
      reply = new HttpReplyImpl(response.GetPtr(), logger.GetPtr());
   }
   // The head includes the blank line that ends it: the 4 added is the length of "\r\n\r\n", so
   // the last header can also be matched with its line end.
   std::string Head() {
      std::string all = stream->Written();
      return all.substr(0, all.find("\r\n\r\n") + 4);
   }
   std::string Body() {
      std::string all = stream->Written();
      return all.substr(all.find("\r\n\r\n") + 4);
   }

   // Declared before the logger, so it is set up first and is still there when the logger is
   // released.
   Service::LogCapture capture{{"SoapReplyTest"}};
   Ref<Service::Logger> logger = Service::CreateLogger("SoapReplyTest");
   Ref<Http::Testing::ScriptedStream> stream{new Http::Testing::ScriptedStream()};
   Ref<Http::ResponseImpl> response{new Http::ResponseImpl(nullptr)};
   Ref<HttpReplyImpl> reply;
};

TEST_F(HttpReplyTest, AnEmptyReplyIsTheBareEnvelope) {
   // Pins the length of the expected text, so an accidental edit to the constant shows up here and
   // not as a puzzling body mismatch.
   ASSERT_EQ(kProlog.size(), 276u);
   reply->Complete();
   EXPECT_EQ(Body(), kProlog + "<soapenv:Body>\n" + kEpilogue);
   EXPECT_EQ(Head().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// The "<a/>" written before the reset must vanish, while the envelope start must appear again,
// exactly once, before "<b/>". The header checks show that a reset sets the cache and content type
// anew, as the fixture never sets them.
TEST_F(HttpReplyTest, TextIsWrappedOnceAndResetsStartOver) {
   reply->Write("<a/>", 4);
   reply->Reset();
   reply->Write("<b/>", 4);
   reply->Write("<c/>", 4);
   reply->SetAppliedSoapAction("urn:vim25/6.5");
   reply->CompleteFault();
   EXPECT_EQ(Body(), kProlog + "<soapenv:Body>\n<b/><c/>" + kEpilogue);
   EXPECT_EQ(Head().substr(0, 35), "HTTP/1.1 500 Internal Server Error\r");
   EXPECT_NE(Head().find("Cache-Control: no-cache\r\n"), std::string::npos);
   EXPECT_NE(Head().find("Content-Type: text/xml; charset=utf-8\r\n"), std::string::npos);
   EXPECT_NE(Head().find("x-applied-SOAPAction: urn:vim25/6.5\r\n"), std::string::npos);
}

TEST_F(HttpReplyTest, ALongBodyStillCompletesAfterItsHeadWentOut) {
   // 20000 bytes are enough to force the head out during Write, which the assertion below
   // confirms. Complete must then leave the status alone and still close the envelope.
   std::string text(20000, 'x');
   reply->Write(text.data(), static_cast<int32_t>(text.size()));
   ASSERT_TRUE(response->IsHeaderSent());
   EXPECT_NO_THROW(reply->Complete());
   EXPECT_TRUE(response->IsComplete());
   EXPECT_EQ(Body(), kProlog + "<soapenv:Body>\n" + text + kEpilogue);
}

TEST_F(HttpReplyTest, FaultsAreEscapedAndParseAsXml) {
   Ref<Xml::ElementNode> detail;
   reply->CreateFaultDetail(detail);
   Ref<Xml::ElementNode> inner;
   Xml::CreateElementNode("", "InvalidArgument", inner);
   detail->AppendChild(inner.GetPtr());
   reply->WriteFault(kServerFault, "a < b & c", "", detail.GetPtr());
   std::string body = Body();
   EXPECT_EQ(Head().substr(0, 12), "HTTP/1.1 500");
   EXPECT_NE(body.find("<soapenv:Fault>\n  <faultcode>ServerFaultCode</faultcode>\n"
                       "  <faultstring>a &lt; b &amp; c</faultstring>\n  <detail>"),
             std::string::npos)
      << body;
   // The empty actor passed above must leave no element behind.
   EXPECT_EQ(body.find("faultactor"), std::string::npos);
   EXPECT_EQ(body.substr(body.size() - kEpilogue.size()), kEpilogue);
   std::string path = ::testing::TempDir() + "/fault-" + std::to_string(::getpid()) + ".xml";
   // The temporary stream is destroyed at the end of this statement, which flushes and closes the
   // file before xmllint reads it.
   std::ofstream(path) << body;
   std::string lint = Http::Testing::Command("xmllint --noout " + path + " && echo well-formed").Wait();
   EXPECT_EQ(lint, "well-formed\n");
   std::remove(path.c_str());
}

TEST_F(HttpReplyTest, FaultCodesAndActors) {
   struct Case {
      int code;
      // 7 lies outside the enumeration and stands for the codes that fall back to the server
      // fault.
      const char *text;
   } cases[] = {{kClientFault, "ClientFaultCode"},
                {kMustUnderstandFault, "MustUnderstandFaultCode"},
                {kVersionMismatchFault, "VersionMismatchFaultCode"},
                {7, "ServerFaultCode"}};
   for (const Case &c : cases) {
      // WriteFault completes its response, so each case needs a stream, a response and a reply of
      // its own.
      Ref<Http::Testing::ScriptedStream> out(new Http::Testing::ScriptedStream());
      Ref<Http::ResponseImpl> r(new Http::ResponseImpl(nullptr));
      r->SetStream(out.GetPtr());
      Ref<HttpReplyImpl> faulty(new HttpReplyImpl(r.GetPtr(), logger.GetPtr()));
      faulty->WriteFault(c.code, "", "host-17.example", nullptr);
      std::string all = out->Written();
      EXPECT_NE(all.find(std::string("<faultcode>") + c.text + "</faultcode>"), std::string::npos) << all;
      EXPECT_NE(all.find("<faultactor>host-17.example</faultactor>"), std::string::npos);
      EXPECT_NE(all.find("<faultstring></faultstring>"), std::string::npos) << all;
   }
}

TEST_F(HttpReplyTest, BodyNodesAreWrittenInOrderAndWriteFailuresSwallowed) {
   Ref<Xml::ElementNode> parent, a, b, c;
   Xml::CreateElementNode("", "list", parent);
   // WriteBody follows sibling links, which the nodes get only by sharing a parent. Starting at
   // the first child therefore writes all three, and the parent itself is not written.
   for (auto *node : {&a, &b, &c}) {
      Xml::CreateElementNode("", node == &a ? "a" : node == &b ? "b" : "c", *node);
      parent->AppendChild(node->GetPtr());
   }
   reply->WriteBody(a.GetPtr());
   EXPECT_EQ(Body(), kProlog + "<soapenv:Body>\n<a/><b/><c/>" + kEpilogue) << Body();
   EXPECT_TRUE(response->IsComplete());

   // The response is complete now: a further body fails inside and is only logged.
   reply->WriteBody(a.GetPtr());
   EXPECT_TRUE(capture.HasPrefix(Service::kLogVerbose, "Failed to write reply to connection; "));
}

}  // namespace
}  // namespace Brask::Soap
