/*
 * Exercises the writers and readers through their interfaces, mostly with sizes at or just past a
 * limit: a full buffer, a full ring, a full chunk. A recording target shows which calls the
 * buffered writer passes on, and when. The ring tests use capacity 32, so the positions and kept
 * lengths they expect follow from the 13 bytes the marker takes.
 */
#include "tamsk/lib/brask/main/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace {

// Each call to Write becomes its own entry, so a test can see how the bytes were grouped and not
// just their sum.
class RecordingWriter : public Writer, public ObjectImpl {
public:
   void Write(const char *data, int32_t length) override { writes.emplace_back(data, length); }
   void Flush() override { events.push_back("flush"); }
   void Close() override { events.push_back("close"); }

   std::vector<std::string> writes;
   std::vector<std::string> events;
};

TEST(WriterTest, StringWritersAppendAndClose) {
   Ref<StringWriter> w = CreateStringWriter();
   w->Write("abc", 3);
   w->Write("de", 2);
   EXPECT_EQ(w->GetString(), "abcde");
   EXPECT_EQ(w->GetLength(), 5u);
   EXPECT_EQ(w->ToString(), "abcde");
   w->Close();
   EXPECT_EQ(w->GetLength(), 0u);

   std::string target("x");
   StackStringWriter stack(target);
   stack.Write("yz", 2);
   EXPECT_EQ(target, "xyz");
   // Stack writers are not counted; they report 1 whatever happens.
   EXPECT_EQ(stack.GetRefCount(), 1u);
   stack.Close();
   EXPECT_TRUE(target.empty());

   std::string scratch("keep");
   ScratchStringWriter sw(scratch);
   sw.Close();
   EXPECT_EQ(scratch, "keep");
}

TEST(WriterTest, BufferedWriterGathersSmallAndPassesLargeWrites) {
   auto target = MakeRef<RecordingWriter>();
   Ref<BufferedWriter> w = CreateBufferedWriter(8, target);
   w->Write("aaaaa", 5);
   EXPECT_TRUE(target->writes.empty());
   // 5 + 5 exceeds 8, so the first five bytes go out and the new five stay buffered.
   w->Write("bbbbb", 5);
   ASSERT_EQ(target->writes, std::vector<std::string>{"aaaaa"});
   w->Write("ccccccccc", 9);  // larger than the buffer: buffered bytes first, then straight through
   EXPECT_EQ(target->writes, (std::vector<std::string>{"aaaaa", "bbbbb", "ccccccccc"}));
   w->Write("dd", 2);
   w->Flush();
   EXPECT_EQ(target->writes.back(), "dd");
   EXPECT_TRUE(target->events.empty());  // the target's own Flush is only called by Close
   w->Write("e", 1);
   w->Close();
   EXPECT_EQ(target->writes.back(), "e");
   EXPECT_EQ(target->events, (std::vector<std::string>{"flush", "close"}));
}

TEST(WriterTest, RingKeepsNewestBytesInOrder) {
   std::string first = "ABCDEFGHIJKLMNOPQRST";
   std::string second = "abcdefghijklmnopqrst";
   Ref<RingBufferWriter> ring = CreateRingStringWriter(32);
   ring->Write(first.data(), 20);
   EXPECT_EQ(ring->ToString(), first);  // before the first wrap everything is kept
   EXPECT_EQ(std::string(ring->GetCurrent(), 10), "**********");
   // 12 bytes fill positions 20 to 31 and 8 go to the start. The marker then covers 8 to 20, which
   // costs the first lowercase letter at 20.
   ring->Write(second.data(), 20);
   EXPECT_EQ(ring->GetCurrent() - ring->GetBuffer(), 8);
   EXPECT_EQ(ring->ToString(), second.substr(1));  // the last 19 bytes

   ring->Reset();
   EXPECT_EQ(ring->GetCurrent(), ring->GetBuffer());
}

TEST(WriterTest, RingWriteOfExactCapacityDoesNotWrap) {
   std::string full(32, 'z');
   Ref<RingBufferWriter> ring = CreateRingStringWriter(32);
   ring->Write(full.data(), 32);
   // The position may equal the capacity; the marker then lies wholly in the spare area, and the
   // next non-empty write wraps.
   EXPECT_EQ(ring->GetCurrent() - ring->GetBuffer(), 32);
   EXPECT_EQ(ring->ToString(), full);
   std::string big(33, 'q');
   EXPECT_THROW(ring->Write(big.data(), 33), NotSupportedException);
   EXPECT_EQ(ring->ToString(), full);
}

TEST(WriterTest, RingAfterManyWrapsKeepsAtMostCapacityLessMarker) {
   Ref<RingBufferWriter> ring = CreateRingStringWriter(32);
   std::string all;
   for (int i = 0; i < 50; ++i) {
      std::string piece = std::to_string(i) + ",";
      ring->Write(piece.data(), static_cast<int32_t>(piece.size()));
      all += piece;
   }
   std::string kept = ring->ToString();
   // Ten pieces of 2 bytes and forty of 3 make 140, which ends at position 12 after four laps.
   // Positions 25 to 31 still hold older text, so 12 + 7 = 19 bytes are kept.
   EXPECT_LE(kept.size(), 32u - 13u);
   EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
}

TEST(WriterTest, WriteReadBufferPhases) {
   Ref<WriteReadBuffer> b;
   CreateWriteReadBuffer(&b);
   char buffer[2000];
   // Rewind belongs to the reading phase, which only a Read starts.
   EXPECT_THROW(b->Rewind(), InvalidStateException);
   std::string data(1024, 'k');
   data[1023] = 'L';
   // Exactly one chunk, so the cursor moves on to a second, empty one; reading must still end at
   // 1024.
   b->Write(data.data(), 1024);
   EXPECT_EQ(b->GetLength(), 1024);
   EXPECT_EQ(b->Read(buffer, 2000), 1024);
   EXPECT_EQ(buffer[1023], 'L');
   EXPECT_EQ(b->Read(buffer, 2000), -1);
   EXPECT_THROW(b->Write("x", 1), InvalidStateException);
   b->Rewind();
   EXPECT_EQ(b->Read(buffer, 1000), 1000);
   EXPECT_EQ(b->Read(buffer, 1000), 24);
   EXPECT_EQ(b->Read(buffer, 1000), -1);
}

TEST(WriterTest, WriteReadBufferAcrossChunks) {
   Ref<WriteReadBuffer> b;
   CreateWriteReadBuffer(&b);
   std::string data;
   for (int i = 0; i < 3000; ++i) {
      data.push_back(static_cast<char>('a' + i % 26));
   }
   // The second write crosses both chunk borders, at 1024 and 2048. The pattern repeats every 26
   // bytes, which does not divide 1024, so swapped chunks would show.
   b->Write(data.data(), 1000);
   b->Write(data.data() + 1000, 2000);
   std::string back;
   char buffer[700];
   // Reads return 700 four times, then 200, then -1; the second and third cross a chunk border.
   for (int n; (n = b->Read(buffer, sizeof buffer)) != -1;) {
      back.append(buffer, static_cast<size_t>(n));
   }
   EXPECT_EQ(back, data);
}

TEST(WriterTest, StringReader) {
   Ref<StringReader> r;
   CreateStringReader("", &r);
   char buffer[4];
   EXPECT_EQ(r->Read(buffer, 4), -1);
   // Reset makes a reader that has reached its end usable again, from the first byte.
   r->Reset("hello");
   EXPECT_EQ(r->Read(buffer, 4), 4);
   EXPECT_EQ(std::string(buffer, 4), "hell");
   EXPECT_EQ(r->Read(buffer, 4), 1);
   EXPECT_EQ(r->Read(buffer, 4), -1);
}

}  // namespace
}  // namespace Brask
