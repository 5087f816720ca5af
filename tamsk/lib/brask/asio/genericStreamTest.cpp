#include "tamsk/lib/brask/asio/genericStream.h"

#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/descriptorStream.h"
#include "tamsk/lib/brask/asio/fdStreamAsio.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"

namespace Brask::System {
namespace {

using Testing::FdPair;
using Testing::LogCapture;
using Testing::Outcome;
using Testing::OutcomeRecorder;
using Testing::StreamTestEnvironment;

class GenericStreamTest : public ::testing::Test {
protected:
   GenericStreamTest() : recorder(env) {}

   std::string Pattern(size_t size) {
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) {
         data[i] = static_cast<char>('a' + i % 23);
      }
      return data;
   }

   StreamTestEnvironment env;
   OutcomeRecorder recorder;
};

TEST_F(GenericStreamTest, SynchronousAndAsynchronousTransfersOverASocketPair) {
   FdPair pair = FdPair::SocketPair();
   Ref<Stream> a(new FdStreamAsio(pair.Take(0)));
   Ref<Stream> b(new FdStreamAsio(pair.Take(1)));

   a->Write("hello", 5);
   char buf[16] = {};
   EXPECT_EQ(b->Read(buf, sizeof buf), 5);
   EXPECT_EQ(std::string(buf, 5), "hello");

   Outcome read;
   Outcome written;
   b->AsyncRead(buf, sizeof buf, recorder.Read(read));
   a->AsyncWrite("again", 5, recorder.Write(written));
   ASSERT_TRUE(recorder.WaitDone(read));
   ASSERT_TRUE(recorder.WaitDone(written));
   EXPECT_EQ(recorder.Snapshot(written).error, "");
   Outcome r = recorder.Snapshot(read);
   EXPECT_EQ(r.error, "");
   EXPECT_EQ(r.count, 5);
   EXPECT_EQ(std::string(buf, 5), "again");
   EXPECT_NE(r.thread, std::this_thread::get_id());
}

TEST_F(GenericStreamTest, AsynchronousWriteLargerThanOneStepCompletesWhole) {
   FdPair pair = FdPair::SocketPair();
   Ref<Stream> writer(new FdStreamAsio(pair.Take(0)));
   const std::string data = Pattern(200000);
   Outcome written;
   writer->AsyncWrite(data.data(), static_cast<int32_t>(data.size()), recorder.Write(written));
   std::string received;
   char buf[65536];
   while (received.size() < data.size()) {
      ssize_t n = ::read(pair.fd[1], buf, sizeof buf);
      ASSERT_GT(n, 0);
      received.append(buf, static_cast<size_t>(n));
   }
   ASSERT_TRUE(recorder.WaitDone(written));
   EXPECT_EQ(recorder.Snapshot(written).error, "");
   EXPECT_EQ(received, data);
}

TEST_F(GenericStreamTest, LengthChecks) {
   FdPair pair = FdPair::SocketPair();
   Ref<Stream> s(new FdStreamAsio(pair.Take(0)));
   char buf[4];
   struct {
      int32_t len;
      bool write;
   } thrown[] = {{0, true}, {-1, true}, {-1, false}};
   for (const auto &c : thrown) {
      try {
         c.write ? s->Write(buf, c.len) : (void)s->Read(buf, c.len);
         ADD_FAILURE() << c.len;
      } catch (const InvalidArgumentException &e) {
         EXPECT_STREQ(e.what(),
                      c.write ? "Write buffer length must be positive" : "Read buffer size must be non-negative");
      }
   }
   EXPECT_EQ(s->Read(buf, 0), 0);

   // Delivered, never thrown, and never inside the starting call.
   Outcome write;
   Outcome read;
   s->AsyncWrite(buf, -1, recorder.Write(write));
   s->AsyncRead(buf, -1, recorder.Read(read));
   ASSERT_TRUE(recorder.WaitDone(write));
   ASSERT_TRUE(recorder.WaitDone(read));
   EXPECT_EQ(recorder.Snapshot(write).error, "Write buffer length must be positive");
   EXPECT_EQ(recorder.Snapshot(read).error, "Read buffer size must be non-negative");
   EXPECT_NE(recorder.Snapshot(read).thread, std::this_thread::get_id());

   // Zero-length asynchronous transfers are allowed.
   Outcome emptyWrite;
   Outcome emptyRead;
   s->AsyncWrite(buf, 0, recorder.Write(emptyWrite));
   s->AsyncRead(buf, 0, recorder.Read(emptyRead));
   ASSERT_TRUE(recorder.WaitDone(emptyWrite));
   ASSERT_TRUE(recorder.WaitDone(emptyRead));
   EXPECT_EQ(recorder.Snapshot(emptyWrite).error, "");
   EXPECT_EQ(recorder.Snapshot(emptyRead).error, "");
   EXPECT_EQ(recorder.Snapshot(emptyRead).count, 0);
}

TEST_F(GenericStreamTest, SecondReadIsRefusedAndCloseCancelsTheFirst) {
   FdPair pair = FdPair::SocketPair();
   Ref<Stream> s(new FdStreamAsio(pair.Take(0)));
   char first[8];
   char second[8];
   Outcome pending;
   Outcome refused;
   s->AsyncRead(first, sizeof first, recorder.Read(pending));
   s->AsyncRead(second, sizeof second, recorder.Read(refused));
   ASSERT_TRUE(recorder.WaitDone(refused));
   EXPECT_EQ(recorder.Snapshot(refused).errorType, "InProgress");
   EXPECT_EQ(recorder.Snapshot(refused).error, "Operation is already in progress");
   EXPECT_FALSE(recorder.Snapshot(pending).done);

   std::string text = s->ToString();
   s->Close();
   ASSERT_TRUE(recorder.WaitDone(pending));
   Outcome p = recorder.Snapshot(pending);
   EXPECT_EQ(p.errorType, "Canceled");
   EXPECT_EQ(p.error, "Operation was canceled");
   EXPECT_EQ(p.count, 0);
   EXPECT_EQ(p.calls, 1);

   // A closed stream reports every further operation as a timeout naming the stream.
   try {
      s->Read(first, sizeof first);
      FAIL() << "read on a closed stream";
   } catch (const TimeoutException &e) {
      std::string message = e.what();
      EXPECT_EQ(message.rfind("Operation timed out: Stream: <io_obj ", 0), 0u) << message;
      EXPECT_NE(message.find(" FD Closed>, duration: "), std::string::npos) << message;
      EXPECT_TRUE(message.ends_with(" (hh:mm:ss.us)")) << message;
   }
}

TEST_F(GenericStreamTest, EndOfFileEndsAReadOnlyWhereItIsListed) {
   FdPair pipe = FdPair::Pipe();
   Ref<Stream> fdStream(new FdStreamAsio(pipe.Take(0)));
   ::close(pipe.Take(1));
   char buf[8];
   EXPECT_EQ(fdStream->Read(buf, sizeof buf), 0);
   Outcome eof;
   fdStream->AsyncRead(buf, sizeof buf, recorder.Read(eof));
   ASSERT_TRUE(recorder.WaitDone(eof));
   EXPECT_EQ(recorder.Snapshot(eof).error, "");
   EXPECT_EQ(recorder.Snapshot(eof).count, 0);

   FdPair other = FdPair::Pipe();
   Ref<DescriptorStream> plain(new DescriptorStreamAsio(other.Take(0)));
   ::close(other.Take(1));
   EXPECT_THROW(plain->Read(buf, sizeof buf), SystemException);
}

TEST_F(GenericStreamTest, AThrowingCompletionIsLoggedAndTheStreamStaysUsable) {
   LogCapture capture;
   FdPair pair = FdPair::SocketPair();
   Ref<Stream> s(new FdStreamAsio(pair.Take(0)));
   char buf[8];
   Outcome thrown;
   s->AsyncRead(buf, sizeof buf, [&](Stream *stream, Exception *error, int32_t count) {
      recorder.Read(thrown)(stream, error, count);
      throw InvalidStateException("completion failed");
   });
   ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
   ASSERT_TRUE(recorder.WaitDone(thrown));
   EXPECT_TRUE(env.WaitFor(
      [&] { return capture.Has(Service::kLogPanic, "Unexpected exception in readFun.Invoke: completion failed"); }));

   Outcome next;
   s->AsyncRead(buf, sizeof buf, recorder.Read(next));
   ASSERT_EQ(::write(pair.fd[1], "y", 1), 1);
   ASSERT_TRUE(recorder.WaitDone(next));
   EXPECT_EQ(recorder.Snapshot(next).error, "");
   EXPECT_EQ(buf[0], 'y');
}

TEST_F(GenericStreamTest, StreamWithoutAnIoObject) {
   Ref<GenericStream> s(new GenericStream(env.Queue()));
   EXPECT_EQ(s->ToString(), "(null)");
   EXPECT_NO_THROW(s->Close());
   char buf[4];
   EXPECT_THROW(s->Read(buf, 4), InvalidStateException);
   EXPECT_EQ(s->GetCompletionQueue(), env.Queue());

   Ref<GenericStream> explicitQueues(new GenericStream(env.Queue(), env.OtherQueue()));
   EXPECT_EQ(explicitQueues->GetCompletionQueue(), env.OtherQueue());
   EXPECT_THROW(GenericStream(static_cast<WorkQueue *>(nullptr)), InvalidArgumentException);
}

TEST(GenericStreamOffPoolTest, StreamsNeedAPoolThread) {
   FdPair pipe = FdPair::Pipe();
   EXPECT_THROW(FdStreamAsio(pipe.fd[0]), WrongThreadException);
   // The descriptor is still the caller's.
   EXPECT_EQ(::write(pipe.fd[1], "x", 1), 1);
}

}  // namespace
}  // namespace Brask::System
