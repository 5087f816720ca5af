#include "tamsk/lib/brask/http/clientResponse.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Brask::Http {
namespace {

using Testing::Failure;

using Testing::ScriptedStream;

// The whole body in reads of at most `step` bytes, and the final -1.
std::string ReadBody(ClientResponseImpl &response, int32_t step = 64) {
   std::string body;
   char buffer[64];
   while (true) {
      int32_t n = response.ReadChunked(buffer, step);
      if (n < 0) {
         return body;
      }
      body.append(buffer, n);
   }
}

TEST(ChunkedBodyTest, BodiesEndCleanlyWhateverTheReadBoundaries) {
   struct Case {
      std::deque<std::string> reads;
      int32_t step;
   } cases[] = {
      {{"5\r\nhello\r\n0\r\n\r\n"}, 64},
      {{"5\r\nhello\r\n0\r\nX: y\r\n\r\n"}, 64},
      {{"5\r\nhel", "lo\r", "\n0\r\n\r", "\n"}, 64},
      {{"3;ext=1\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"}, 1},
      {{"5\r\nhello\r\n0\r\n\r\n"}, 5},
   };
   for (Case &c : cases) {
      Ref<ScriptedStream> stream(new ScriptedStream(c.reads));
      Ref<ClientResponseImpl> response(new ClientResponseImpl(stream.GetPtr()));
      EXPECT_EQ(ReadBody(*response, c.step), "hello");
      EXPECT_EQ(response->GetState(), ClientResponseImpl::kDone);
   }
}

TEST(ChunkedBodyTest, BytesAfterTheBodyStopReuse) {
   Service::LogCapture capture;
   Ref<ScriptedStream> stream(new ScriptedStream({"5\r\nhello\r\n0\r\n\r\nHTTP/1.1"}));
   Ref<ClientResponseImpl> response(new ClientResponseImpl(stream.GetPtr()));
   EXPECT_EQ(ReadBody(*response), "hello");
   EXPECT_EQ(response->GetState(), ClientResponseImpl::kDoneNoReuse);
   EXPECT_TRUE(capture.Has(Service::kLogError, "Data left in internal read buffer, after end-of-response."));
}

TEST(ChunkedBodyTest, ChunkSizeLines) {
   struct Case {
      const char *line;
      int64_t size;  // -1: refused
   } cases[] = {
      {"1a\r\n", 26}, {"1a;name=value\r\n", 26},      {"0x10\r\n", 16}, {"  F\r\n", 15}, {"\r\n", -1}, {"-5\r\n", -1},
      {"zz\r\n", -1}, {"fffffffffffffffffff\r\n", -1}};
   for (const Case &c : cases) {
      Ref<ScriptedStream> stream(new ScriptedStream({c.line}));
      Ref<ClientResponseImpl> response(new ClientResponseImpl(stream.GetPtr()));
      if (c.size >= 0) {
         response->ParseChunkSize();
         EXPECT_EQ(response->GetChunkSize(), c.size) << c.line;
      } else {
         EXPECT_EQ(Failure<InvalidStateException>([&] { response->ParseChunkSize(); }),
                   "Invalid chunk size; <scripted stream>")
            << c.line;
      }
   }
}

TEST(ChunkedBodyTest, MalformedAndTruncatedBodies) {
   struct Case {
      std::deque<std::string> reads;
      const char *error;
      bool truncated;
   } cases[] = {
      {{"5\r\nhelloXY0\r\n\r\n"}, "Chunk terminals absent; <scripted stream>", false},
      {{"5\r\nhel"}, "While reading chunk, a truncated HTTP response was received; <scripted stream>", true},
      {{"5\r\n", "hello"}, "While reading chunk terminal, truncated HTTP response; <scripted stream>", true},
      {{"5\r\nhello\r\n"}, "While determining chunk size, truncated HTTP response; <scripted stream>", true},
      {{"5\r\nhello\r\n0\r\n"}, "While reading last chunk, received truncated HTTP response", true},
      {{std::string(8192, '1')}, "Cannot find chunk size; <scripted stream>", false},
   };
   for (Case &c : cases) {
      Ref<ScriptedStream> stream(new ScriptedStream(c.reads));
      Ref<ClientResponseImpl> response(new ClientResponseImpl(stream.GetPtr()));
      std::string error = c.truncated ? Failure<TruncatedResponseException>([&] { ReadBody(*response); })
                                      : Failure<InvalidStateException>([&] { ReadBody(*response); });
      EXPECT_EQ(error, c.error);
   }
}

TEST(ChunkedBodyTest, BytesThatCameWithTheHeadAreReadFirst) {
   Ref<ScriptedStream> stream(new ScriptedStream({"lo\r\n0\r\n\r\n"}));
   std::string pending = "5\r\nhel";
   Ref<ClientResponseImpl> response(
      new ClientResponseImpl(stream.GetPtr(), pending.data(), static_cast<int32_t>(pending.size())));
   EXPECT_EQ(ReadBody(*response), "hello");
   EXPECT_EQ(response->GetState(), ClientResponseImpl::kDone);
}

}  // namespace
}  // namespace Brask::Http
