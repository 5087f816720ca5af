#include "tamsk/lib/brask/http/header.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"

#include <gtest/gtest.h>
#include <opentracing/mocktracer/tracer.h>

#include "tamsk/lib/brask/system/tracing.h"

namespace Brask::Http {
namespace {

using Testing::Failure;

void Lines(Header &head, const std::string &text, HeadForm form = HeadForm::kRequest) {
   head.ParseHeaderLines(text.data(), static_cast<int>(text.size()), form);
}

TEST(HeaderTest, StatusLines) {
   struct Case {
      const char *line;
      const char *error;  // null: accepted
   } cases[] = {
      {"HTTP/1.1 200 OK", nullptr},
      {"HTTP/1.0 200 OK", nullptr},
      {"HTTP/1.1  404 Not here", nullptr},
      {"HTTP/1.1 200 ", nullptr},
      {"HTTP/2.0 200 OK", "Unknown HTTP-Version: HTTP/2.0"},
      {"HTTP/1.1 200", "Second SP not found"},
      {"HTTP/1.1", "First SP not found"},
      {"HTTP/1.1-200 OK", "First SP not found"},
   };
   for (const Case &c : cases) {
      ResponseHead head;
      std::string line = c.line;
      EXPECT_EQ(Failure([&] { head.ParseStatusLine(line.data(), static_cast<int>(line.size())); }),
                c.error ? c.error : "no error")
         << c.line;
   }
   ResponseHead head;
   std::string fine = "HTTP/1.1 200 Fine";
   head.ParseStatusLine(fine.data(), static_cast<int>(fine.size()));
   EXPECT_EQ(head.GetStatus().reason, "OK");
   std::string teapot = "HTTP/1.1 418 Teapot";
   EXPECT_EQ(Failure<NotFoundException>([&] { head.ParseStatusLine(teapot.data(), 19); }), "HTTP Response code: 418");
}

TEST(HeaderTest, ResponseHeads) {
   ResponseHead head;
   std::string bare = "HTTP/1.1 204 No Content\r\n\r\n";
   head.ParseResponseHead(bare.data(), static_cast<int>(bare.size()));
   EXPECT_TRUE(head.GetHeaders().empty());
   EXPECT_EQ(head.GetContentLength(), -1);
   EXPECT_EQ(head.GetStatus().code, 204);

   ResponseHead full;
   std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 12\r\nSet-Cookie: a=1; b=2\r\n"
      "Set-Cookie:\r\n\r\n";
   full.ParseResponseHead(text.data(), static_cast<int>(text.size()));
   std::string type;
   ASSERT_TRUE(full.GetContentType(type));
   EXPECT_EQ(type, "text/xml");
   EXPECT_EQ(full.GetContentLength(), 12);
   ASSERT_EQ(full.GetCookies().size(), 2u);
   EXPECT_EQ(full.GetCookies()[0]->GetName(), "b");
   std::string setCookie = "unset";
   ASSERT_TRUE(full.FindHeader("set-cookie", setCookie));
   EXPECT_EQ(setCookie, "");
   std::string noCrLf = "HTTP/1.1 200 OK";
   EXPECT_EQ(Failure([&] { full.ParseResponseHead(noCrLf.data(), 15); }), "First CRLF not found");
}

TEST(HeaderTest, HeaderLines) {
   Header head;
   Lines(head, "X: a\r\nx: b\r\nFold: a\r\n b\r\nBare line\r\nCookie: s=1; t=2\r\n\r\n");
   std::string value;
   ASSERT_TRUE(head.FindHeader("X", value));
   EXPECT_EQ(value, "a,b");
   EXPECT_EQ(head.GetHeaders().begin()->first, "Bare line");
   EXPECT_EQ(head.GetHeaders().count("X"), 1u);
   EXPECT_EQ(head.GetHeaders().find("x")->first, "X");
   ASSERT_TRUE(head.FindHeader("fold", value));
   EXPECT_EQ(value, "a\r\n b");
   ASSERT_TRUE(head.FindHeader("Bare line", value));
   EXPECT_EQ(value, "");
   EXPECT_FALSE(head.HasHeader("Cookie"));
   EXPECT_EQ(head.GetCookies().size(), 2u);

   struct Case {
      const char *text;
      const char *error;
   } cases[] = {
      {"A: 1\r\n\r\nB: 2\r\n\r\n", "Empty chunk"},
      {": 1\r\n\r\n", "Empty field name"},
      {"A: 1\r\nB: 2", "Next CRLF not found"},
      {"A: 1\r\nB", "Last CRLF not found"},
      {"A: 1\r\n", "Last CRLF not found"},
      {"Content-Length: -1\r\n\r\n", "Content-Length is a negative value"},
      {"Content-Length : 5\r\n\r\n", "Whitespace between field name and colon"},
      {"A: 1\r\nTransfer-Encoding\t: chunked\r\n\r\n", "Whitespace between field name and colon"},
   };
   for (const Case &c : cases) {
      Header h;
      EXPECT_EQ(Failure([&] { Lines(h, c.text); }), c.error) << c.text;
   }
   // A response so written is read as its sender meant it.
   Header lenient;
   Lines(lenient, "Content-Length : 5\r\n\r\n", HeadForm::kResponse);
   EXPECT_EQ(lenient.GetContentLength(), 5);
   for (const char *bad : {"Content-Length: 12abc\r\n\r\n", "Content-Length: 12\r\nContent-Length: 12\r\n\r\n"}) {
      Header h;
      EXPECT_EQ(Failure<NumberFormatException>([&] { Lines(h, bad); }), "Error formatting number") << bad;
   }
   Header empty;
   Lines(empty, "Content-Length:\r\n\r\n");
   EXPECT_EQ(empty.GetContentLength(), 0);
   Header none;
   Lines(none, "\r\n");
   EXPECT_EQ(none.GetContentLength(), -1);
}

TEST(HeaderTest, ConnectionAndTransferCodingsAreTokenLists) {
   struct Case {
      const char *headers;
      bool keepAlive;
      bool chunked;
      bool coded;
   } cases[] = {
      {"", true, false, false},
      {"Connection: Close\r\n", false, false, false},
      {"Connection: Keep-Alive, CLOSE\r\n", false, false, false},
      {"Connection: keep-alive\r\n", true, false, false},
      {"Connection: closed\r\n", true, false, false},
      {"Transfer-Encoding: Identity\r\n", true, false, false},
      {"Transfer-Encoding: Chunked\r\n", true, true, true},
      {"Transfer-Encoding: gzip, chunked\r\n", true, true, true},
      {"Transfer-Encoding: chunked, gzip\r\n", true, false, true},
      {"Transfer-Encoding: gzip\r\n", true, false, true},
   };
   for (const Case &c : cases) {
      Header head;
      Lines(head, std::string(c.headers) + "\r\n");
      EXPECT_EQ(head.IsKeepAlive(), c.keepAlive) << c.headers;
      EXPECT_EQ(head.IsChunked(), c.chunked) << c.headers;
      EXPECT_EQ(head.HasTransferCoding(), c.coded) << c.headers;
   }
}

TEST(HeaderTest, SpanContextComesFromTheInstalledTracer) {
   Header head;
   EXPECT_EQ(head.ExtractSpanContext(), nullptr);
   auto tracer = std::make_shared<opentracing::mocktracer::MockTracer>(opentracing::mocktracer::MockTracerOptions{});
   auto span = tracer->StartSpan("call");
   std::unordered_map<std::string, std::string> carrier;
   struct Writer : opentracing::HTTPHeadersWriter {
      std::unordered_map<std::string, std::string> *out;
      opentracing::expected<void> Set(opentracing::string_view key, opentracing::string_view value) const override {
         (*out)[key] = value;
         return {};
      }
   } writer;
   writer.out = &carrier;
   ASSERT_TRUE(tracer->Inject(span->context(), writer));
   std::string text;
   for (const auto &entry : carrier) {
      text += entry.first + ": " + entry.second + "\r\n";
   }
   Lines(head, text + "\r\n");
   Oprel::Tracer::_ptrs[2].store(tracer.get());
   auto context = head.ExtractSpanContext();
   Header none;
   auto missing = none.ExtractSpanContext();
   Oprel::Tracer::_ptrs[2].store(nullptr);
   ASSERT_NE(context, nullptr);
   EXPECT_EQ(context->ToTraceID(), span->context().ToTraceID());
   EXPECT_EQ(missing, nullptr);
}

}  // namespace
}  // namespace Brask::Http
