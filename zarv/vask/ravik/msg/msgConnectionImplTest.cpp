/*
 * Drives a connection from both ends and checks what reaches the stream, the log and the owner.
 * The tests on write order, failures and names use a fake stream whose writes end only when the
 * test completes them, so the queue can be looked at between two steps. Those on closing, limits
 * and time-outs run over real socket pairs, where a recorder counts the deliveries and the
 * dead-connection callbacks. Checks that something does not happen first wait a short while, so
 * that a late callback still has time to show.
 */
#include "zarv/vask/ravik/msg/msgConnectionImpl.h"

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/descriptorStream.h"
#include "tamsk/lib/brask/asio/streamBase.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using namespace MsgLibTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::LogCapture;
using ZarvTesting::Texts;

class MsgConnectionTest : public ZarvTesting::AppTest {
protected:
   // The member initialisers run before this body, so the capture and the connection already exist
   // when the library is initialised.
   MsgConnectionTest() { MsgLib::Init(false); }
   // This body runs before any member is destroyed, so the stream lets go of what it still holds
   // while the connection is alive.
   ~MsgConnectionTest() override { stream->DropPending(); }
   size_t Count(int level, const std::string &prefix) { return CountLines(capture, level, prefix, true); }
   // A body of one byte marks the message: 8 bytes of header and 1 of body make 9 on the stream,
   // and substr(8) of a written message is that mark.
   Ref<MsgLib::Msg> NewMsg(uint32_t type, uint8_t first) {
      Ref<MsgLib::Msg> msg(new MsgLib::Msg(1, type));
      msg->GetBody()[0] = static_cast<char>(first);
      return msg;
   }
   LogCapture capture{{"Message"}};
   Ref<FakeStream> stream{new FakeStream};
   // Declared after the stream because its initialiser takes the stream's pointer. Both callbacks
   // are empty, so these tests see only the stream and the log.
   Ref<MsgConnectionImpl> connection{new MsgConnectionImpl("host-17", "", stream.GetPtr(), {}, {})};
};

TEST_F(MsgConnectionTest, OneWriteAtATimeInTheOrderSent) {
   for (uint8_t i = 0; i < 3; ++i) {
      connection->SendMsg(NewMsg(2, i).GetPtr());
   }
   // The first message is in flight and the other two are queued; each completion lets one more go
   // out, so the count moves 1, 2, 3.
   ASSERT_EQ(1u, stream->WriteCount());
   stream->Complete(false);
   ASSERT_EQ(2u, stream->WriteCount());
   stream->Complete(false);
   stream->Complete(false);
   std::vector<std::string> written = stream->Written();
   ASSERT_EQ(3u, written.size());
   for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(NewMsg(2, i)->GetLength(), written[i].size());
      EXPECT_EQ(std::string(1, static_cast<char>(i)), written[i].substr(8));
   }
}

TEST_F(MsgConnectionTest, AFailedWriteDropsEverythingPending) {
   for (uint8_t i = 0; i < 4; ++i) {
      connection->SendMsg(NewMsg(2, i).GetPtr());
   }
   // True makes the write in flight fail, where false ends it well.
   stream->Complete(true);
   EXPECT_EQ(1u, Count(kLogInfo, "WriteComplete: Error "));
   EXPECT_NE(std::string::npos, Texts(capture, kLogInfo, "Message").back().find(" - pending writes dropped"));
   // The text after the check is evaluated only when the check fails, which is when there is a
   // first dump to index.
   EXPECT_TRUE(capture.Dumps().empty()) << "a peer gone is no exception's record: " << capture.Dumps()[0].text;
   EXPECT_EQ(1u, stream->WriteCount()) << "the three queued were never written";
   // The failure empties the queue but leaves the connection able to send: this message starts at
   // once as the second write, with none of the three dropped ones before it.
   connection->SendMsg(NewMsg(3, 9).GetPtr());
   ASSERT_EQ(2u, stream->WriteCount());
   EXPECT_EQ(std::string(1, '\x09'), stream->Written()[1].substr(8));
}

TEST_F(MsgConnectionTest, AWriteThatCannotStartThrowsToTheSender) {
   stream->failStart = true;
   EXPECT_THROW(connection->SendMsg(NewMsg(2, 0).GetPtr()), Brask::IOException);
   EXPECT_EQ(1u, Count(kLogError, "AsyncWrite: Error sending asynch message: "));
   stream->failStart = false;
   // Were the failed start still counted as a write in flight, this message would queue behind it
   // and the count would stay 0.
   connection->SendMsg(NewMsg(2, 1).GetPtr());
   EXPECT_EQ(1u, stream->WriteCount()) << "nothing was left in flight";
}

TEST_F(MsgConnectionTest, PeerWithoutBindingsAndTheLastReference) {
   // Values other than empty and zero, so that the checks show the call overwrites them when there
   // is no binding.
   std::string address = "old";
   uint32_t port = 7;
   connection->GetPeerAddress(address, port);
   EXPECT_EQ("", address);
   EXPECT_EQ(0u, port);
   EXPECT_EQ(1u, Count(kLogError, "Null peer binding"));
   Ref<Brask::System::BindingInfo> binding;
   connection->GetPeerBinding(binding);
   EXPECT_FALSE(binding);
   EXPECT_EQ("host-17", connection->GetPeerId());
   connection->SetPeerId("host-18");
   EXPECT_EQ("host-17", connection->GetPeerId()) << "a peer's name is set once";
   EXPECT_EQ(1u, Count(kLogError, "Connection of host-17 keeps its name: host-18 refused"));
   connection = nullptr;
   EXPECT_EQ(1u, Count(kLogInfo, "Destroying connection"));
}

// Anyone who reaches the port makes and ends connections as fast as they like: a thousand ended
// within a second leave the first line at once and one more that counts the others.
TEST_F(MsgConnectionTest, AThousandConnectionsEndedWithinASecondLeaveTwoLines) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   MsgLib::Init(false);  // the lines' interval on this clock
   const auto lines = [&] {
      std::vector<std::string> found;
      for (const auto &r : capture.Records()) {
         if (r.level <= kLogInfo && r.logger == "Message") {
            found.push_back(r.text);
         }
      }
      return found;
   };
   constexpr int kConnections = 1000;
   for (int i = 0; i < kConnections; ++i) {
      // The temporary reference is the only one, so the connection is destroyed at the end of this
      // statement, before the clock moves.
      Ref<MsgConnectionImpl>(new MsgConnectionImpl("", "", stream.GetPtr(), {}, {}));
      if (i == 0) {
         EXPECT_EQ(lines(), std::vector<std::string>{"Destroying connection"});
      }
      clock.Advance(ZarvCommon::kSecond / kConnections);
   }
   EXPECT_EQ(lines(), std::vector<std::string>{"Destroying connection"});
   // The loop has used one second, 1000 steps of a thousandth, so this completes one interval
   // since Init. Of the 1000 connections the first had its own line, which leaves 999 to sum up.
   clock.Advance(ZarvSummedLines::kDefaultIntervalMicros - ZarvCommon::kSecond);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return lines().size() == 2; }));
   EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Destroying connection",
                         "In the last 10 s, 999 more connections were destroyed, from an unknown address (999)"}));
}

TEST_F(MsgConnectionTest, CloseWaitsForTheRunningListenerAndNothingIsDeliveredAfterwards) {
   Recorder recorder;
   std::mutex gateMutex;
   std::condition_variable gate;
   bool open = false;
   recorder.onMessage = [&](MsgConnection *, MsgLib::Msg *) {
      std::unique_lock<std::mutex> hold(gateMutex);
      gate.wait(hold, [&] { return open; });
   };
   ScopedListeners listeners;
   listeners.Register(12, recorder.Listener());
   SocketPairConnection pair(recorder);
   // The second message is already in the receive buffer while the first one's listener runs.
   WriteAll(pair.peer, Message(12, 1) + Message(12, 2));
   ASSERT_TRUE(recorder.WaitForDeliveries(1));
   std::atomic<bool> closed{false};
   std::thread closer([&] {
      pair.connection->Close();
      closed = true;
   });
   // Without this wait, an unset flag below could merely mean that the closer thread had not yet
   // begun.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return pair.connection->IsClosing(); }));
   ZarvTesting::Briefly();
   EXPECT_FALSE(closed.load());
   {
      std::lock_guard<std::mutex> hold(gateMutex);
      open = true;
      gate.notify_all();
   }
   closer.join();
   ZarvTesting::Briefly();
   EXPECT_EQ(1u, recorder.Deliveries().size());
   EXPECT_EQ(0, recorder.DeadCount());
}

TEST_F(MsgConnectionTest, ACloseNeverRunsTheDeadConnectionCallback) {
   // The read that a close ends races the close itself; many connections give it every chance.
   Recorder recorder;
   for (int i = 0; i < 200; ++i) {
      SocketPairConnection pair(recorder);
      pair.connection->Close();
   }
   ZarvTesting::Briefly();
   EXPECT_EQ(0, recorder.DeadCount());
}

TEST_F(MsgConnectionTest, APeerThatAsksWithoutReadingIsDroppedOnceItsRepliesPassTheLimit) {
   // Every small request asks for a large reply; the peer never reads one.
   Recorder recorder;
   constexpr uint32_t kReply = 500000;
   recorder.onMessage = [](MsgConnection *c, MsgLib::Msg *) {
      Ref<MsgLib::Msg> reply(new MsgLib::Msg(kReply, 13));
      c->SendMsg(reply.GetPtr());
   };
   ScopedListeners listeners;
   listeners.Register(12, recorder.Listener());
   SocketPairConnection pair(recorder);
   // Replies worth about twice the limit, so the queue overflows even after the socket buffers
   // have taken their share.
   const size_t asks = 2 * MsgConnectionImpl::kMaxQueuedBytes / kReply;
   std::string requests;
   for (size_t i = 0; i < asks; ++i) {
      requests += Message(12, 1);
   }
   ASSERT_EQ(static_cast<ssize_t>(requests.size()), ::send(pair.peer, requests.data(), requests.size(), MSG_NOSIGNAL));
   ASSERT_TRUE(recorder.WaitForDead(1)) << "the connection went down the dead-connection path";
   EXPECT_EQ(1u, Count(kLogError, "Dropping connection to : "));
   // What was queued went with the connection: the peer finds less than the limit, then the end.
   size_t received = 0;
   char buffer[65536];
   // Bounds each read at 30 seconds, so a stream left open fails the test instead of hanging it.
   timeval patience{30, 0};
   ASSERT_EQ(0, setsockopt(pair.peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience));
   for (ssize_t n; (n = ::recv(pair.peer, buffer, sizeof buffer, 0)) > 0;) {
      received += static_cast<size_t>(n);
   }
   EXPECT_LT(received, MsgConnectionImpl::kMaxQueuedBytes);
   ZarvTesting::Briefly();
   EXPECT_EQ(1, recorder.DeadCount());
}

// The stream's watchdog closes a stream whose armed read or write overruns; what matters here is
// which of them the connection arms, and when.
TEST_F(MsgConnectionTest, ASilentPeerAndAPeerThatStopsReadingAreTimedOut) {
   Recorder recorder;
   ScopedListeners listeners;
   listeners.Register(12, recorder.Listener());
   // The division rounds down and the one added makes up for it, so the ticks cover at least the
   // time asked. Even a time below one tick gives 1, which keeps 0 for no time-out.
   const auto ticks = [](int64_t micros) {
      return static_cast<uint32_t>(micros / Brask::System::StreamBase::kTickMicros) + 1;
   };
   struct Case {
      const char *name;
      int32_t ownerTimeout;  // armed by the owner before the first message; 0: none
      uint32_t afterFirst;  // the read ticks once the first message was taken
   };
   const Case cases[] = {
      {"an accepted connection", 0, 0},
      {"an owner waiting for its reply", 10000000, ticks(10000000)},
   };
   // Runs on across the cases because they share one recorder: the first waits for one delivery,
   // the second for two.
   size_t delivered = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int fds[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
      Ref<Brask::System::DescriptorStream> stream;
      Ref<MsgConnectionImpl> accepted;
      OnPool([&] {
         Brask::System::GetSystemFactory()->CreateDescriptorStream(fds[0], &stream);
         accepted = new MsgConnectionImpl("", "", stream.GetPtr(), recorder.Dead(), {});
         // Armed before the owner's own time-out, which must replace it and outlast the first
         // message.
         accepted->AwaitFirstFrame(MsgConnectionImpl::kFirstFrameTimeoutMicros);
         if (c.ownerTimeout != 0) {
            accepted->SetReadTimeout(c.ownerTimeout);
         }
         accepted->StartRead();
      });
      auto *base = dynamic_cast<Brask::System::StreamBase *>(stream.GetPtr());
      ASSERT_NE(nullptr, base);
      EXPECT_EQ(c.ownerTimeout != 0 ? ticks(c.ownerTimeout) : ticks(MsgConnectionImpl::kFirstFrameTimeoutMicros),
                base->ReadState().ticks);
      WriteAll(fds[1], Message(12, 4));
      ASSERT_TRUE(recorder.WaitForDeliveries(++delivered));
      EXPECT_EQ(c.afterFirst, base->ReadState().ticks) << "the first message ends the first-message wait only";

      EXPECT_EQ(0u, base->WriteState().ticks);
      accepted->SendMsg(NewMsg(13, 1).GetPtr());
      EXPECT_EQ(ticks(MsgConnectionImpl::kWriteTimeoutMicros), base->WriteState().ticks)
         << "every write is bounded, whoever opened the connection";
      // Our side closes before the peer's descriptor does; the other way round, the read would end
      // by itself and could run the dead-connection callback.
      CloseAndSettle(accepted.GetPtr());
      ::close(fds[1]);
   }
   EXPECT_EQ(0, recorder.DeadCount());
}

TEST_F(MsgConnectionTest, CloseAsyncInsideAListenerStopsTheFramingLoop) {
   Recorder recorder;
   // Close waits for the running listener, so calling it here would wait for itself; CloseAsync
   // does not wait.
   recorder.onMessage = [](MsgConnection *c, MsgLib::Msg *) { c->CloseAsync(); };
   ScopedListeners listeners;
   listeners.Register(12, recorder.Listener());
   SocketPairConnection pair(recorder);
   WriteAll(pair.peer, Message(12, 1) + Message(12, 2));
   ASSERT_TRUE(recorder.WaitForDeliveries(1));
   ZarvTesting::Briefly();
   EXPECT_EQ(1u, recorder.Deliveries().size());
   EXPECT_EQ(0, recorder.DeadCount());
}

}  // namespace
