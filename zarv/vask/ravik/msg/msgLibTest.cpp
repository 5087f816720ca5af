/*
 * Checks the library's process-wide state (listener table, bind list, TLS flag) by direct calls,
 * and its framing by writing raw bytes into one end of a socket pair. What the reader makes of
 * those bytes shows in two places: a recorder that collects deliveries and dead-connection calls,
 * and the captured lines of the "Message" logger. The reader works on another thread, so the
 * framing tests first wait for a delivery, a death or a line. Where something must not happen,
 * many of them also pause briefly before counting, to give a surplus event time to show.
 */
#include "zarv/vask/ravik/msg/msgLib.h"

#include <random>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/writer.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using namespace MsgLibTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::LogCapture;
using ZarvTesting::Texts;

// Members are destroyed in reverse order, so the listener registrations go before the recorder
// they call into, and the log capture goes last. A socket pair made inside a test goes before all
// three.
class MsgLibTest : public ZarvTesting::AppTest {
protected:
   // Init reads the bind list setting again and resets the TLS flag, so neither carries over from
   // an earlier test. It leaves the listener table alone, which is why registrations go through
   // the scoped member.
   MsgLibTest() { MsgLib::Init(false); }
   size_t Count(int level, const std::string &text) { return CountLines(capture, level, text); }
   // Takes only the start of a line, for lines whose remainder varies.
   bool Has(int level, const std::string &prefix) { return CountLines(capture, level, prefix, true) > 0; }
   LogCapture capture{{"Message"}};
   Recorder recorder;
   ScopedListeners listeners;
};

// --- the listener table ---

TEST_F(MsgLibTest, TypesBelowOneHundredRegisterAndLaterOnesReplaceEarlier) {
   int first = 0;
   int second = 0;
   // 99 is the last valid type. Its listener shares a counter with the one about to be replaced,
   // so a zero there shows that neither ran.
   listeners.Register(99, [&](MsgConnection *, MsgLib::Msg *) { ++first; });
   listeners.Register(7, [&](MsgConnection *, MsgLib::Msg *) { ++first; });
   listeners.Register(7, [&](MsgConnection *, MsgLib::Msg *) { ++second; });
   ASSERT_NE(nullptr, MsgLib::GetMsgTypeListener(99));
   (*MsgLib::GetMsgTypeListener(7))(nullptr, nullptr);
   EXPECT_EQ(0, first);
   EXPECT_EQ(1, second);
   // An empty functor is stored like any other; the lookup tests the slot and answers null for it.
   listeners.Register(7, {});
   EXPECT_EQ(nullptr, MsgLib::GetMsgTypeListener(7));
}

TEST_F(MsgLibTest, TypeOneHundredIsRefused) {
   try {
      MsgLib::RegisterMsgTypeListener(100, [](MsgConnection *, MsgLib::Msg *) {});
      FAIL() << "registered";
   } catch (const Brask::InvalidArgumentException &e) {
      EXPECT_STREQ("Invalid argument", e.what());
   }
   EXPECT_EQ(1u, Count(kLogError, "RegisterMsgTypeListener: Msg type too large (100 >= 100)"));
   // The lookup checks the range before it indexes, so 100 gives null instead of a read past the
   // 100 slots.
   EXPECT_EQ(nullptr, MsgLib::GetMsgTypeListener(100));
}

// --- start and dump ---

TEST_F(MsgLibTest, BindListComesFromTheSettingWithoutEmptyPieces) {
   {
      // The doubled comma yields a piece from 5 to 5 and the trailing one a piece from 11 to 11.
      // Both are empty and skipped, leaving two names.
      ZarvTesting::ScopedSetting setting("ravik.bindToSkarnic", "vmk1,,vmk2,");
      MsgLib::Init(false);
      EXPECT_EQ((std::vector<std::string>{"vmk1", "vmk2"}), MsgLib::GetBindList());
   }
   // The list is a copy taken by Init, so the end of the setting's scope shows only after another
   // Init.
   MsgLib::Init(false);
   EXPECT_TRUE(MsgLib::GetBindList().empty());
}

TEST_F(MsgLibTest, DumpSaysWhetherTlsIsOn) {
   Brask::Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   // The second line is indented by the prefix plus three spaces, hence five here and three with
   // the empty prefix below.
   MsgLib::Dump(*writer, "  ");
   EXPECT_EQ("  MsgLib:\n     useSSL=false\n", writer->GetString());

   MsgLib::Init(true);
   writer->Clear();
   MsgLib::Dump(*writer, "");
   EXPECT_EQ("MsgLib:\n   useSSL=true\n", writer->GetString());
   // The flag belongs to the process, not to the fixture, so it is put back.
   MsgLib::Init(false);
}

TEST_F(MsgLibTest, PelvoSkarnicsReplaceTheBindListWheneverTheNamesDiffer) {
   MsgLib::SetLocalPelvoSkarnics({"vmk1", "vmk2"});
   EXPECT_EQ((std::vector<std::string>{"vmk1", "vmk2"}), MsgLib::GetBindList());
   // Renamed interfaces with the same count must not keep the old names.
   MsgLib::SetLocalPelvoSkarnics({"vmk3", "vmk4"});
   EXPECT_EQ((std::vector<std::string>{"vmk3", "vmk4"}), MsgLib::GetBindList());
   // An unchanged list returns after the size line and before the clearing line, so the repeated
   // call may add exactly one line.
   size_t cleared = Texts(capture, kLogVerbose, "Message").size();
   MsgLib::SetLocalPelvoSkarnics({"vmk3", "vmk4"});
   EXPECT_EQ(cleared + 1, Texts(capture, kLogVerbose, "Message").size()) << "only the size line";
   MsgLib::SetLocalPelvoSkarnics({});
   EXPECT_TRUE(MsgLib::GetBindList().empty());
   // The two come from replacing vmk1 and vmk2 and from the final empty list. The first call
   // cleared a list of size 0.
   EXPECT_EQ(2u, Count(kLogVerbose, "Existing Pelvo skarnic(s) of size:2 are cleared."));
   EXPECT_EQ(1u, Count(kLogVerbose, "Adding Pelvo skarn:vmk3 for bind."));
}

// --- framing over a socket pair ---

TEST_F(MsgLibTest, LengthLimitsOfTheHeader) {
   // Both ends of the valid range and their neighbours: 8 is a bare header with no body, 2000000
   // is kMaxMsgLength itself. Lengths that are too short get the same "> 2000000" line as those
   // too long.
   struct Case {
      uint32_t length;
      bool passes;
   } cases[] = {{8, true}, {2000000, true}, {7, false}, {0, false}, {2000001, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.length);
      // A recorder for each case starts its counts at zero. The capture is shared, but the length
      // in the logged text keeps the cases apart.
      Recorder r;
      ScopedListeners scoped;
      scoped.Register(3, r.Listener());
      SocketPairConnection pair(r);
      // Message takes the body's length and adds the header itself, so a total of 2000000 needs a
      // body of 1999992.
      std::string bytes = c.passes ? Message(3, c.length - 8, 5) : Frame(c.length, 3);
      WriteAll(pair.peer, bytes);
      if (c.passes) {
         ASSERT_TRUE(r.WaitForDeliveries(1));
         EXPECT_EQ(bytes.substr(8), r.Deliveries()[0].body);
         EXPECT_EQ(0, r.DeadCount());
      } else {
         ASSERT_TRUE(r.WaitForDead(1));
         EXPECT_EQ(1u, Count(kLogError,
                             "MsgStream::ReadComplete: message of length " + std::to_string(c.length) + " > 2000000"));
         EXPECT_TRUE(Has(kLogVerbose, "ReadCompleteAsync failed "));
         EXPECT_TRUE(r.Deliveries().empty());
         ZarvTesting::Briefly();
         EXPECT_EQ(1, r.DeadCount());
      }
   }
}

TEST_F(MsgLibTest, HeaderSplitOverTwoReadsWaitsForItsRest) {
   listeners.Register(5, recorder.Listener());
   SocketPairConnection pair(recorder);
   std::string bytes = Message(5, 4, 1);
   WriteAll(pair.peer, bytes.substr(0, 3));
   // The rest is held back until the reader has reported the 3 bytes; otherwise both writes could
   // arrive in one read and the split would go untested.
   ASSERT_TRUE(ZarvTesting::Eventually(
      [&] { return Count(kLogInfo, "ReadCompleteAsync: bytesAvailable 3 < sizeof(MsgLib::MsgHdr)") == 1; }));
   WriteAll(pair.peer, bytes.substr(3));
   ASSERT_TRUE(recorder.WaitForDeliveries(1));
   EXPECT_EQ(bytes.substr(8), recorder.Deliveries()[0].body);
   EXPECT_EQ(1u, Count(kLogInfo, "ReadCompleteAsync: bytesAvailable 3 < sizeof(MsgLib::MsgHdr)"));
}

TEST_F(MsgLibTest, SeveralMessagesInOneReadArriveInOrderAndAPartialOneWaits) {
   listeners.Register(2, recorder.Listener());
   listeners.Register(4, recorder.Listener());
   SocketPairConnection pair(recorder);
   std::string fourth = Message(4, 20, 9);
   // The cut at 12 leaves the fourth message with its whole header and 4 of 20 body bytes, so its
   // length is known but it is not complete.
   WriteAll(pair.peer, Message(2, 0) + Message(4, 3, 1) + Message(2, 5, 2) + fourth.substr(0, 12));
   ASSERT_TRUE(recorder.WaitForDeliveries(3));
   ZarvTesting::Briefly();
   std::vector<Delivery> got = recorder.Deliveries();
   ASSERT_EQ(3u, got.size());
   EXPECT_EQ(2u, got[0].type);
   EXPECT_EQ(4u, got[1].type);
   EXPECT_EQ(std::string("\x01\x02\x03"), got[1].body);
   EXPECT_EQ(2u, got[2].type);
   WriteAll(pair.peer, fourth.substr(12));
   ASSERT_TRUE(recorder.WaitForDeliveries(4));
   EXPECT_EQ(fourth.substr(8), recorder.Deliveries()[3].body);
}

TEST_F(MsgLibTest, ALargeMessageInPiecesArrivesWhole) {
   listeners.Register(6, recorder.Listener());
   SocketPairConnection pair(recorder);
   // The first message is 1500000 bytes with its header. The one-byte message behind it arrives
   // properly only if the reader finds the exact end of the large one.
   std::string bytes = Message(6, 1500000 - 8, 77) + Message(6, 1, 3);
   std::mt19937 random(17);
   for (size_t at = 0; at < bytes.size();) {
      size_t piece = std::min(bytes.size() - at, static_cast<size_t>(1 + random() % 30000));
      WriteAll(pair.peer, bytes.substr(at, piece));
      at += piece;
   }
   ASSERT_TRUE(recorder.WaitForDeliveries(2));
   // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body.
   EXPECT_TRUE(recorder.Deliveries()[0].body == bytes.substr(8, 1500000 - 8));
   EXPECT_EQ(std::string("\x03"), recorder.Deliveries()[1].body);
}

TEST_F(MsgLibTest, MessageWithoutListenerIsDroppedAndTheNextDelivered) {
   listeners.Register(15, recorder.Listener());
   SocketPairConnection pair(recorder);
   WriteAll(pair.peer, Message(14, 6) + Message(15, 2));
   ASSERT_TRUE(recorder.WaitForDeliveries(1));
   EXPECT_EQ(15u, recorder.Deliveries()[0].type);
   // Messages are handled in order, so once 15 has arrived the line about 14 must already be
   // there.
   EXPECT_EQ(1u, Count(kLogInfo, "No listener for message 14"));
   EXPECT_FALSE(pair.connection->IsClosing());
}

TEST_F(MsgLibTest, TypeOneHundredTakesTheConnectionDown) {
   listeners.Register(15, recorder.Listener());
   SocketPairConnection pair(recorder);
   // The second message is valid and has a listener, yet must not be delivered, as it follows the
   // bad type in the stream.
   WriteAll(pair.peer, Message(100, 4) + Message(15, 2));
   ASSERT_TRUE(recorder.WaitForDead(1));
   EXPECT_EQ(1u, Count(kLogError, "Msg type too large (100 >= 100)"));
   // The owner is told first, then the connection closes.
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return pair.connection->IsClosing(); }));
   ZarvTesting::Briefly();
   EXPECT_TRUE(recorder.Deliveries().empty());
   EXPECT_EQ(1, recorder.DeadCount());
}

TEST_F(MsgLibTest, AThrowingListenerGetsItsConnectionClosedAndTheOwnerToldOnce) {
   listeners.Register(9, recorder.Listener());
   // Set before the connection exists, since the reader's thread may call it as soon as bytes
   // arrive.
   recorder.onMessage = [](MsgConnection *, MsgLib::Msg *) { throw Brask::InvalidStateException(); };
   SocketPairConnection pair(recorder);
   WriteAll(pair.peer, Message(9, 1) + Message(9, 2));
   ASSERT_TRUE(recorder.WaitForDeliveries(1));
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Has(kLogError, "Message callback error "); }));
   // The reader closes the connection right after the line is logged, on its own thread.
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return pair.connection->IsClosing(); }));
   ZarvTesting::Briefly();
   EXPECT_EQ(1u, recorder.Deliveries().size());
   // The owner forgets the connection as it would any that ended, and hears of it once.
   EXPECT_EQ(1, recorder.DeadCount());
   for (const std::string &line : Texts(capture, kLogError, "Message")) {
      if (line.rfind("Message callback error ", 0) == 0) {
         EXPECT_NE(std::string::npos, line.find("(Invalid state)\n")) << line;
      }
   }
}

TEST_F(MsgLibTest, EndOfStreamCallsTheDeadConnectionCallbackOnce) {
   SocketPairConnection pair(recorder);
   ::close(pair.peer);
   // The closed number may be given to another descriptor, so it must not be used again.
   pair.peer = -1;
   ASSERT_TRUE(recorder.WaitForDead(1));
   ZarvTesting::Briefly();
   EXPECT_EQ(1, recorder.DeadCount());
}

// Random streams cut at random places: every well-framed message before the first bad header
// arrives once, in order and byte-exact, and the bad header ends the connection with its line.
TEST_F(MsgLibTest, RandomStreamsAndSplits) {
   // The fixed seed makes every run build the same streams, so the traced stream number identifies
   // a failing one.
   std::mt19937 random(20261227);
   const int kStreams = 1000;
   for (uint32_t t = 0; t < 10; ++t) {
      listeners.Register(t, recorder.Listener());
   }
   // One recorder serves all streams, so its totals keep growing and each stream is checked from
   // this offset.
   size_t expectedSoFar = 0;
   int deadSoFar = 0;
   std::vector<std::string> badLines;
   for (int s = 0; s < kStreams; ++s) {
      SCOPED_TRACE(s);
      SocketPairConnection pair(recorder);
      std::vector<Delivery> expected;
      std::string bytes;
      int messages = 1 + static_cast<int>(random() % 6);
      bool bad = random() % 4 == 0;
      // With 3 messages the bad header falls at 0 to 3, where 3 means after the last good one; the
      // loop therefore runs one step past the messages. -1 matches no step.
      int badAt = bad ? static_cast<int>(random() % (messages + 1)) : -1;
      uint32_t badLength = 0;
      for (int m = 0; m <= messages; ++m) {
         if (m == badAt) {
            // Gives 0 to 7 or 2000001 to 2001000, just outside the valid 8 to 2000000.
            badLength = random() % 2 ? static_cast<uint32_t>(random() % 8) : 2000001u + random() % 1000;
            bytes += Frame(badLength, 1);
            break;
         }
         if (m == messages) {
            break;
         }
         // Stays within the ten registered types; a message without a listener would be dropped
         // and the wait for deliveries would fail.
         uint32_t type = random() % 10;
         // About a third of the bodies may reach 24999 bytes, beyond kReceiveBufferSize, while the
         // others stay under 40 so that several can share a read.
         uint32_t body = random() % 3 == 0 ? static_cast<uint32_t>(random() % 25000)
                                           : static_cast<uint32_t>(random() % 40);
         std::string message = Message(type, body, static_cast<uint8_t>(random()));
         expected.push_back({type, message.substr(8)});
         bytes += message;
      }
      for (size_t at = 0; at < bytes.size();) {
         size_t piece = std::min(bytes.size() - at, static_cast<size_t>(1 + random() % 12000));
         WriteAll(pair.peer, bytes.substr(at, piece));
         at += piece;
      }
      ASSERT_TRUE(recorder.WaitForDeliveries(expectedSoFar + expected.size()));
      if (bad) {
         ASSERT_TRUE(recorder.WaitForDead(deadSoFar + 1));
         ++deadSoFar;
         badLines.push_back("MsgStream::ReadComplete: message of length " + std::to_string(badLength) + " > 2000000");
      }
      std::vector<Delivery> got = recorder.Deliveries();
      ASSERT_EQ(expectedSoFar + expected.size(), got.size());
      for (size_t i = 0; i < expected.size(); ++i) {
         ASSERT_EQ(expected[i].type, got[expectedSoFar + i].type);
         ASSERT_TRUE(expected[i].body == got[expectedSoFar + i].body) << "message " << i;
      }
      expectedSoFar = got.size();
      // A read failing between the stream's close and the closing flag may still tell the owner.
      pair.connection->Close();
      // Read back rather than computed, so that a call made around the close is not taken for the
      // next stream's.
      deadSoFar = recorder.DeadCount();
   }
   std::vector<std::string> logged;
   for (const std::string &line : Texts(capture, kLogError, "Message")) {
      if (line.rfind("MsgStream::ReadComplete: ", 0) == 0) {
         logged.push_back(line);
      }
   }
   // Comparing whole lists shows one line for each bad header, in stream order, and none from a
   // good stream.
   EXPECT_EQ(badLines, logged);
}

}  // namespace
