#include "tamsk/lib/brask/asio/timeoutTicker.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/fdStreamAsio.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"

namespace Brask::System {
namespace {

using Testing::FdPair;
using Testing::LogCapture;
using Testing::Outcome;
using Testing::OutcomeRecorder;
using Testing::StreamTestEnvironment;

class TimeoutTickerTest : public ::testing::Test {
protected:
   TimeoutTickerTest() : recorder(env) {}

   bool LoggedTimeout() {
      for (const auto &record : capture.Records()) {
         if (record.text.find(" timeout after approximately ") != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   StreamTestEnvironment env;
   OutcomeRecorder recorder;
   LogCapture capture;
   TimeoutTicker *ticker = TimeoutTicker::GetInstance();
};

TEST_F(TimeoutTickerTest, TenSecondReadIsClosedAtTheThirdTick) {
   FdPair pair = FdPair::SocketPair();
   Ref<FdStreamAsio> s(new FdStreamAsio(pair.Take(0)));
   s->SetReadTimeout(10000000, Service::kLogError, "Waiting for the peer");
   EXPECT_EQ(s->ReadState().ticks, 3u);
   EXPECT_TRUE(ticker->IsRegistered(s.GetPtr()));
   char buf[8];
   Outcome read;
   s->AsyncRead(buf, sizeof buf, recorder.Read(read));
   const std::string text = s->ToString();

   for (int tick = 1; tick <= 2; ++tick) {
      ASSERT_TRUE(env.RunPendingTask());
      EXPECT_EQ(s->ReadState().state.load(), StreamBase::kOperationInProgress) << tick;
   }
   EXPECT_FALSE(LoggedTimeout());
   ASSERT_TRUE(env.RunPendingTask());

   EXPECT_TRUE(capture.Has(Service::kLogError,
                           "Waiting for the peer : Read timeout after approximately 15000ms. Closing stream " + text));
   ASSERT_TRUE(recorder.WaitDone(read));
   EXPECT_EQ(recorder.Snapshot(read).errorType, "Timeout");
   EXPECT_EQ(recorder.Snapshot(read).count, 0);
   EXPECT_FALSE(ticker->IsRegistered(s.GetPtr()));
   // The ticker forgot the only stream, so it stopped.
   EXPECT_FALSE(ticker->HasPendingTick());
}

TEST_F(TimeoutTickerTest, TimedOutWriteClosesTheStreamAndThePendingReadIsCanceled) {
   FdPair pair = FdPair::SocketPair();
   Ref<FdStreamAsio> s(new FdStreamAsio(pair.Take(0)));
   s->SetWriteTimeout(0, Service::kLogWarning, nullptr);
   // More than the socket buffers hold while nobody reads the other end.
   std::string data(8 << 20, 'w');
   char buf[8];
   Outcome read;
   Outcome written;
   s->AsyncRead(buf, sizeof buf, recorder.Read(read));
   s->AsyncWrite(data.data(), static_cast<int32_t>(data.size()), recorder.Write(written));
   const std::string text = s->ToString();

   ASSERT_TRUE(env.RunPendingTask());
   EXPECT_TRUE(capture.Has(Service::kLogWarning, "Write timeout after approximately 5000ms. Closing stream " + text));
   ASSERT_TRUE(recorder.WaitDone(written));
   ASSERT_TRUE(recorder.WaitDone(read));
   EXPECT_EQ(recorder.Snapshot(written).errorType, "Timeout");
   EXPECT_EQ(recorder.Snapshot(read).errorType, "Canceled");
}

// The operation ends while the tick that counts it out waits for the stream lock.
TEST_F(TimeoutTickerTest, OperationThatEndsOnTheLastTickIsNotClosed) {
   FdPair pair = FdPair::SocketPair();
   Ref<FdStreamAsio> s(new FdStreamAsio(pair.Take(0)));
   s->SetReadTimeout(0, Service::kLogError, "late");
   char buf[8];
   Outcome read;
   s->AsyncRead(buf, sizeof buf, recorder.Read(read));

   s->Lock();
   std::thread tick([&] { env.RunPendingTask(); });
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (s->ReadState().remaining.load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
   }
   ASSERT_EQ(s->ReadState().remaining.load(), 0u);
   s->ReadState().state.store(StreamBase::kOperationCompleted);
   s->Unlock();
   tick.join();

   EXPECT_FALSE(LoggedTimeout());
   EXPECT_TRUE(s->GetIoObject()->IsOpen());
   EXPECT_EQ(s->ReadState().remaining.load(), 1u);
   EXPECT_TRUE(ticker->IsRegistered(s.GetPtr()));
   s->Close();
   ASSERT_TRUE(recorder.WaitDone(read));
}

TEST_F(TimeoutTickerTest, StreamsShareOneTickAndTheLastToGoCancelsIt) {
   FdPair pairs[3] = {FdPair::SocketPair(), FdPair::SocketPair(), FdPair::SocketPair()};
   Ref<FdStreamAsio> streams[3];
   for (int i = 0; i < 3; ++i) {
      streams[i] = new FdStreamAsio(pairs[i].Take(0));
      streams[i]->SetReadTimeout(0, Service::kLogError, nullptr);
   }
   EXPECT_EQ(env.ScheduledCount(), 1);
   EXPECT_TRUE(ticker->HasPendingTick());

   // Disarmed: still known to the ticker, never counted down.
   streams[0]->SetReadTimeout(-1, Service::kLogError, nullptr);
   char buf[8];
   Outcome read;
   streams[0]->AsyncRead(buf, sizeof buf, recorder.Read(read));
   ASSERT_TRUE(env.RunPendingTask());
   ASSERT_TRUE(env.RunPendingTask());
   EXPECT_FALSE(LoggedTimeout());
   EXPECT_TRUE(ticker->IsRegistered(streams[0].GetPtr()));
   streams[0]->Close();
   ASSERT_TRUE(recorder.WaitDone(read));
   ASSERT_TRUE(env.WaitFor([&] { return streams[0]->GetRefCount() == 1; }));

   streams[0].Reset();
   streams[1].Reset();
   Ref<Testing::ManualTask> pending = env.LastTask();
   EXPECT_FALSE(pending->cancelled.load());
   streams[2].Reset();
   EXPECT_TRUE(pending->cancelled.load());
   EXPECT_FALSE(ticker->HasPendingTick());

   FdPair again = FdPair::SocketPair();
   Ref<FdStreamAsio> next(new FdStreamAsio(again.Take(0)));
   int before = env.ScheduledCount();
   next->SetWriteTimeout(1000000, Service::kLogError, nullptr);
   EXPECT_EQ(env.ScheduledCount(), before + 1);
}

}  // namespace
}  // namespace Brask::System
