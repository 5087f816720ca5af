/*
 * Checks both buffer kinds with sizes small enough to work out each cursor value by hand. The
 * first tests call the buffers directly on one thread. The parameterized fixture runs the same
 * asynchronous drain cases against both kinds, mostly with the test standing in for the stream by
 * keeping the completions and calling them itself. In one case the writer throws instead, and the
 * test waits for the completion to arrive from another thread.
 */
#include "tamsk/lib/brask/http/charBuffer.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/streamTestSupport.h"

namespace Brask::Http {
namespace {

// The sink runs inside Drain, so capturing locals by reference is enough. The optional vector
// keeps the piece boundaries that the joined string hides.
std::string Drained(CharBuffer &buffer, std::vector<std::string> *pieces = nullptr) {
   std::string all;
   buffer.Drain([&](const char *data, int32_t length) {
      all.append(data, length);
      if (pieces) {
         pieces->emplace_back(data, length);
      }
   });
   return all;
}

TEST(CharBufferTest, FixedBufferFillsToItsBlockAndPrependsIntoTheReserve) {
   Ref<FixedCharBuffer> buffer(new FixedCharBuffer(16, 4));
   std::string data(20, 'x');
   EXPECT_EQ(buffer->Write(data.data(), 20), 12u);
   EXPECT_EQ(buffer->Prepend("HEADER", 6), 4u);
   EXPECT_EQ(buffer->GetStart(), 0u);
   buffer->Flip();
   EXPECT_EQ(Drained(*buffer), "HEAD" + std::string(12, 'x'));
   EXPECT_EQ(buffer->GetPosition(), 16u);

   buffer->Clear();
   EXPECT_EQ(buffer->GetPosition(), 4u);
   buffer->Write("abcdef", 6);
   buffer->Flip();
   char out[8];
   EXPECT_EQ(buffer->Read(out, 2), 2u);
   // Reading 2 bytes from position 4 leaves position and start at 6 with "cdef" unread. Compacting
   // puts those 4 bytes at offset 4, so filling goes on at 8.
   EXPECT_EQ(buffer->GetStart(), 6u);
   // Compact moves what is left back behind the reserve.
   EXPECT_EQ(buffer->Compact(), 8u);
   EXPECT_EQ(buffer->GetStart(), 4u);
   EXPECT_EQ(buffer->GetLimit(), 16u);
   buffer->Write("gh", 2);
   buffer->Flip();
   EXPECT_EQ(buffer->Read(out, 8), 6u);
   EXPECT_EQ(std::string(out, 6), "cdefgh");
   EXPECT_EQ(buffer->Read(out, 8), 0u);
}

TEST(CharBufferTest, DynamicBufferGrowsByBlocksAndDrainsPieceByPiece) {
   Ref<DynamicCharBuffer> buffer(new DynamicCharBuffer(8, 2));
   std::string data = "abcdefghijklmnopqrst";
   EXPECT_EQ(buffer->Write(data.data(), 20), 20u);
   EXPECT_EQ(buffer->GetCapacity(), 24u);
   EXPECT_EQ(buffer->Prepend("XY", 2), 2u);
   buffer->Flip();
   std::vector<std::string> pieces;
   EXPECT_EQ(Drained(*buffer, &pieces), "XY" + data);
   // With the reserve filled, the data starts at 0, so the pieces end at 8, at 16 and at the limit
   // 22.
   EXPECT_EQ(pieces, (std::vector<std::string>{"XYabcdef", "ghijklmn", "opqrst"}));
   buffer->Clear();
   EXPECT_EQ(buffer->GetCapacity(), 8u);
   EXPECT_EQ(buffer->GetPosition(), 2u);
}

TEST(CharBufferTest, DynamicCompactReleasesLeadingBlocksButKeepsTheReserve) {
   Ref<DynamicCharBuffer> buffer(new DynamicCharBuffer(8, 2));
   std::string data(20, 'a');
   buffer->Write(data.data(), 20);
   buffer->Flip();
   char out[16];
   buffer->Read(out, 12);  // position 14
   // Dropping one block turns position 14 into 6, which still leaves room for the reserve. The
   // limit goes from 22 to 14, and two blocks remain.
   EXPECT_EQ(buffer->Compact(), 16u);
   EXPECT_EQ(buffer->GetCapacity(), 16u);
   EXPECT_EQ(buffer->GetStart(), 6u);
   EXPECT_EQ(buffer->GetPosition(), 14u);
}

TEST(CharBufferTest, ConstructionErrors) {
   // Size 0 with reserve 1 breaks both rules of the dynamic kind and shows that the reserve is
   // checked first.
   struct Case {
      bool dynamic;
      uint64_t size;
      uint64_t reserve;
      const char *error;
   } cases[] = {
      {true, 0, 0, "Allocation size must be non-zero"},
      {true, 0, 1, "Prepend reserve exceeds allocation size"},
      {false, 4, 5, "Prepend reserve exceeds capacity"},
   };
   for (const Case &c : cases) {
      try {
         if (c.dynamic) {
            Ref<DynamicCharBuffer> b(new DynamicCharBuffer(c.size, c.reserve));
         } else {
            Ref<FixedCharBuffer> b(new FixedCharBuffer(c.size, c.reserve));
         }
         FAIL() << c.error;
      } catch (const InvalidArgumentException &e) {
         EXPECT_EQ(e.GetMessage(), c.error);
      }
   }
   // A reserve equal to the size is accepted, though it leaves no room for writes. Size 0 is
   // accepted by the fixed kind only.
   EXPECT_NO_THROW(Ref<FixedCharBuffer>(new FixedCharBuffer(4, 4)));
   EXPECT_NO_THROW(Ref<FixedCharBuffer>(new FixedCharBuffer(0, 0)));
}

class AsyncDrainTest : public ::testing::TestWithParam<bool> {
protected:
   // The 20 bytes lie in [2, 22). The dynamic kind writes them in pieces of 6, 8 and 6 and the
   // fixed kind in one, so each test covers both a chain of writes and a single write.
   Ref<CharBuffer> Make() {
      Ref<CharBuffer> buffer;
      if (GetParam()) {
         buffer = new DynamicCharBuffer(8, 2);
      } else {
         buffer = new FixedCharBuffer(64, 2);
      }
      buffer->Write("0123456789abcdefghij", 20);
      buffer->Flip();
      return buffer;
   }
   System::Testing::StreamTestEnvironment env;
};

TEST_P(AsyncDrainTest, AThrowingWriterCompletesLaterOnAPoolThread) {
   Ref<CharBuffer> buffer = Make();
   std::atomic<int> calls{0};
   std::string error;
   std::thread::id thread;
   // The completion is posted, not run inside AsyncDrain: it runs on a pool thread, which may well
   // run it before AsyncDrain has returned to this one.
   buffer->AsyncDrain([](const char *, int32_t, const System::WriteCompletion &) { throw IOException("broken pipe"); },
                      [&](System::Stream *stream, Exception *e) {
                         EXPECT_EQ(stream, nullptr);
                         error = e ? e->GetMessage() : "";
                         thread = std::this_thread::get_id();
                         // Counted last, so a thread that sees the count at 1 also sees the error
                         // and the thread id already set.
                         calls++;
                         env.Notify();
                      });
   ASSERT_TRUE(env.WaitFor([&] { return calls.load() == 1; }));
   EXPECT_EQ(error, "broken pipe");
   EXPECT_NE(thread, std::this_thread::get_id());
   // Once the pool is quiet, a second completion would have run too, and the count below would
   // show it.
   ASSERT_TRUE(env.Pool().WaitUntilQuiet());
   EXPECT_EQ(calls.load(), 1);
}

TEST_P(AsyncDrainTest, WritesEveryByteAndCompletesOnceFromTheWritersCompletion) {
   Ref<CharBuffer> buffer = Make();
   std::string written;
   std::vector<System::WriteCompletion> pending;
   int calls = 0;
   // A non-null marker that is never dereferenced: only a completion that really ran with a null
   // error can change it to the expected value.
   Exception *seen = reinterpret_cast<Exception *>(1);
   buffer->AsyncDrain(
      [&](const char *data, int32_t length, const System::WriteCompletion &done) {
         written.append(data, length);
         pending.push_back(done);
      },
      [&](System::Stream *, Exception *e) {
         seen = e;
         calls++;
      });
   // The test plays the stream: each write completes after the call that started it.
   while (calls == 0 && !pending.empty()) {
      // Copied and removed before it is called, because the call may start the next write, which
      // pushes onto the same vector.
      System::WriteCompletion done = pending.back();
      pending.pop_back();
      done(nullptr, nullptr);
   }
   // Found inside the writer's completion, not inside AsyncDrain: called directly.
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(seen, nullptr);
   EXPECT_EQ(written, "0123456789abcdefghij");
   EXPECT_EQ(buffer->GetPosition(), buffer->GetLimit());
}

TEST_P(AsyncDrainTest, AWriteErrorReachesTheCompletion) {
   Ref<CharBuffer> buffer = Make();
   System::WriteCompletion pending;
   std::string error;
   buffer->AsyncDrain([&](const char *, int32_t, const System::WriteCompletion &done) { pending = done; },
                      [&](System::Stream *, Exception *e) { error = e ? e->GetMessage() : "none"; });
   ASSERT_TRUE(pending);
   IOException failure("reset by peer");
   pending(nullptr, &failure);
   EXPECT_EQ(error, "reset by peer");
   // The piece whose write failed does not count as consumed, so position stays short of the
   // limit.
   EXPECT_LT(buffer->GetPosition(), buffer->GetLimit());
}

INSTANTIATE_TEST_SUITE_P(Kinds, AsyncDrainTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Dynamic" : "Fixed"; });

}  // namespace
}  // namespace Brask::Http
