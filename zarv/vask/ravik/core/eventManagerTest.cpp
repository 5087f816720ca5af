// The event manager: numbering and tagging, message 17 from a slave over a real message
// connection, and the master's reading of it, on a simulated wall clock.

#include "zarv/vask/ravik/core/eventManager.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using EventTesting::EventFrame;
using EventTesting::EventText;
using testing::_;
using testing::ElementsAre;
using testing::Invoke;
using testing::Return;
using testing::SetArgReferee;
using Vask::EventManagerImpl;
using ZarvTesting::Eventually;

constexpr int64_t kNow = 1798000000LL * 1000000;  // the simulated wall clock, UTC microseconds
using ZarvCommon::kSecond;

// Events are created at the simulated now unless told otherwise, so a corrected time shows up as
// an exact offset from kNow.
Ref<Tamsk::Event::EventEx> NewEvent(const std::string &typeId, int64_t created = kNow) {
   Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
   event->eventTypeId = typeId;
   event->createdTime = Brask::DateTime::FromMicros(created, false);
   return event;
}

// Reads one frame from the peer's end of a socket pair, up to a generous deadline.
std::string ReadFrame(int fd) {
   // On a timeout or a closed socket the bytes read so far come back, so callers must check the
   // size before they read fields.
   std::string bytes;
   auto readSome = [&](size_t wanted) {
      while (bytes.size() < wanted) {
         pollfd p{fd, POLLIN, 0};
         if (::poll(&p, 1, 30000) != 1) {
            return false;
         }
         char buffer[4096];
         // Asks for no more than is missing, so that a following frame stays in the socket for the
         // next call.
         ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), wanted - bytes.size()));
         if (n <= 0) {
            return false;
         }
         bytes.append(buffer, static_cast<size_t>(n));
      }
      return true;
   };
   if (!readSome(8)) {
      return bytes;
   }
   // The length field counts its own 8-byte header, so a 124-byte frame is read as 8 bytes and
   // then 116 more.
   uint32_t length = 0;
   std::memcpy(&length, bytes.data(), 4);
   readSome(le32toh(length));
   return bytes;
}

// Each test gets a newly published manager, a simulated clock and a mock cluster that calls this
// host host-12 and, unless a test says otherwise, has no master, so nothing is sent.
class EventManagerTest : public ZarvTesting::AppTest {
protected:
   EventManagerTest() {
      Pektra::InitTypeSystem();
      Vask::Notifications::StartNotificationsModule();
      MsgLib::Init(false);
      clock_.SetWall(kNow);
      // This id goes into change tags only; the manager's own host id stays empty until a test
      // calls SetHostId.
      ON_CALL(*cluster_, GetHostId(_)).WillByDefault(SetArgReferee<0>(std::string("host-12")));
      Vask::Cluster::ClusterManager::PublishForTest(cluster_);
      // Create starts keys and tag numbers at 0, so tests can expect exact values, and registers
      // the listener that reads message 17.
      EXPECT_TRUE(EventManagerImpl::Create());
      manager_ = EventManagerImpl::Get();
      EventTesting::TakeEvents();
      EventTesting::TakePlainEvents();
   }
   ~EventManagerTest() override {
      // Queued events still ask the cluster manager for the host id and the master, so the queue
      // is drained before the mock is withdrawn.
      manager_->WaitForQueuedEvents();
      EventTesting::TakeEvents();
      Vask::Cluster::ClusterManager::PublishForTest(nullptr);
      MsgLib::RegisterMsgTypeListener(17, {});
   }

   std::vector<std::string> Errors() { return ZarvTesting::Texts(log_, kLogError, "RAVIK"); }
   // Writes the frame to a fresh connection from host-17; true once that connection is closed.
   bool ReceiveAndClose(const std::string &frame) {
      MsgLibTesting::SocketPairConnection pair(recorder_);
      pair.connection->SetPeerId("host-17");
      MsgLibTesting::WriteAll(pair.peer, frame);
      return Eventually([&] { return pair.connection->IsClosing(); });
   }

   Brask::Service::LogCapture log_{{"RAVIK", "Message"}};
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scopedClock_{clock_};
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster_ =
      Brask::MakeRef<testing::NiceMock<ClusterMocks::MockClusterManager>>();
   Ref<EventManagerImpl> manager_;
   MsgLibTesting::Recorder recorder_;
};

TEST_F(EventManagerTest, ASlaveSendsEachEventToItsMasterAsOneFrame) {
   MsgLibTesting::Recorder masterSide;
   MsgLibTesting::SocketPairConnection pair(masterSide);
   Ref<Vask::Cluster::ClusterMaster> master(new Vask::Cluster::ClusterMaster(pair.connection, "host-1"));
   ON_CALL(*cluster_, GetMaster(_)).WillByDefault(SetArgReferee<0>(master));
   manager_->SetHostId("host-12");

   Ref<Tamsk::Event::EventEx> first = NewEvent("com.example.first");
   manager_->LogEvent(first.GetPtr());
   // Set before the event is queued; afterwards the queue may serialise it at any time and the VM
   // could miss the frame.
   Tamsk::Event::Event::SetVmArgument(first.GetPtr(), "vm-42");
   manager_->LogEventAsync(first);
   manager_->LogEventAsync(NewEvent("com.example.second"));

   std::vector<std::string> texts;
   for (const char *typeId : {"com.example.first", "com.example.second"}) {
      std::string frame = ReadFrame(pair.peer);
      // 8 bytes of frame header and 16 of event header: below that the fields copied next would
      // not all be there.
      ASSERT_GE(frame.size(), 24u) << typeId;
      uint32_t total, type, n, reserved;
      int64_t time;
      std::memcpy(&total, frame.data(), 4);
      std::memcpy(&type, frame.data() + 4, 4);
      std::memcpy(&n, frame.data() + 8, 4);
      std::memcpy(&reserved, frame.data() + 12, 4);
      std::memcpy(&time, frame.data() + 16, 8);
      // The total counts the whole frame and n the text alone, so for a text of 100 bytes they are
      // 124 and 100.
      EXPECT_EQ(le32toh(total), frame.size());
      EXPECT_EQ(le32toh(type), 17u);
      EXPECT_EQ(le32toh(n) + 24, frame.size());
      EXPECT_EQ(reserved, 0u);
      EXPECT_EQ(static_cast<int64_t>(le64toh(time)), kNow);
      Ref<Pektra::Any> sent = ZarvCommon::DeserializeObject(frame.substr(24), false);
      auto *event = dynamic_cast<Tamsk::Event::EventEx *>(sent.GetPtr());
      ASSERT_NE(event, nullptr) << frame.substr(24);
      EXPECT_EQ(event->eventTypeId, typeId);
      EXPECT_NE(frame.find(" xmlns=\"urn:zarvd3\" versionId=\"7.0\""), std::string::npos) << frame.substr(24);
      texts.push_back(frame.substr(24));
   }

   std::vector<Ref<Tamsk::Event::EventEx>> announced = EventTesting::TakeEvents();
   ASSERT_EQ(announced.size(), 2u);
   // The announced event must serialise to the very text that was sent, which shows that nothing
   // in it changes between sending and announcing.
   EXPECT_EQ(texts, (std::vector<std::string>{EventText(announced[0].GetPtr()), EventText(announced[1].GetPtr())}));
   EXPECT_EQ(announced[0]->key, 0);
   EXPECT_EQ(announced[1]->key, 1);
   // The run id is a random signed number, hence the optional minus; the last part counts the
   // events of this manager from 0.
   EXPECT_THAT(announced[0]->changeTag.value, testing::MatchesRegex("host-12:-?[0-9]+:0"));
   EXPECT_THAT(announced[1]->changeTag.value, testing::MatchesRegex("host-12:-?[0-9]+:1"));
   std::string text;
   EventManagerImpl::FormatEvent(announced[0].GetPtr(), text);
   EXPECT_EQ(text, "EventEx=com.example.first vm=vm-42 host=host-12 tag=" + announced[0]->changeTag.value);
   EXPECT_TRUE(Errors().empty());
   // The connection settles only once nothing else holds it.
   testing::Mock::VerifyAndClear(cluster_.GetPtr());
   // VerifyAndClear has dropped the default action and the reference it stored; this drops the
   // test's own before pair is destroyed.
   master = nullptr;
}

TEST_F(EventManagerTest, TheMasterSendsNothingAndAnnouncesItsOwnEvents) {
   EXPECT_CALL(*cluster_, GetMaster(_)).WillOnce(SetArgReferee<0>(Ref<Vask::Cluster::ClusterMaster>()));
   manager_->LogEventAsync(NewEvent("com.example.own"));
   std::vector<Ref<Tamsk::Event::EventEx>> announced = EventTesting::TakeEvents();
   ASSERT_EQ(announced.size(), 1u);
   EXPECT_EQ(announced[0]->eventTypeId, "com.example.own");
}

TEST_F(EventManagerTest, AnEventLoggedBeforeTheHostIdIsKnownHasNoHost) {
   Ref<Tamsk::Event::EventEx> event = NewEvent("com.example.early");
   // The mock cluster already knows host-12, but LogEvent goes only by what SetHostId stored.
   manager_->LogEvent(event.GetPtr());
   EXPECT_FALSE(event->host);
   EXPECT_THAT(Errors(), ElementsAre("[EventManagerImpl] Event logged when not part of a cluster: "
                                     "EventEx=com.example.early vm= host= tag="));
   manager_->SetHostId("host-12");
   // The refused call left the event unchanged, so the same event can be logged again.
   manager_->LogEvent(event.GetPtr());
   ASSERT_TRUE(event->host);
   EXPECT_EQ(event->host->host->GetId(), "host-12");
}

TEST_F(EventManagerTest, FramesThatDoNotHoldAnEventCloseTheSendersConnection) {
   std::string good = EventText(NewEvent("com.example.slave").GetPtr());
   struct Case {
      const char *name;
      std::string frame;
      std::vector<std::string> errors;
   };
   // 8 bytes of frame header and 15 of body, one less than the event header needs. It is put
   // together by hand with a correct total and type, so that it reaches the event manager and is
   // refused there.
   std::string shortFrame(23, '\0');
   uint32_t total = htole32(23), type = htole32(17);
   std::memcpy(&shortFrame[0], &total, 4);
   std::memcpy(&shortFrame[4], &type, 4);
   // The first two fail the length checks and log that fault before the common line; the third has
   // correct lengths and fails only when parsed, so it logs one line. The extra 1 makes n exceed
   // the text: for 100 bytes the error reads 116 != 117.
   const Case cases[] = {
      {"23 bytes",
       shortFrame,
       {"[EventManagerImpl] RAVIKEventMsg too short: 15 < 16",
        "[EventManagerImpl] Could not deserialize event msg from host-17"}},
      {"n one too large",
       EventFrame(good, kNow, 1),
       {"[EventManagerImpl] RAVIKEventMsg wrong length: " + std::to_string(16 + good.size()) +
           " != " + std::to_string(17 + good.size()),
        "[EventManagerImpl] Could not deserialize event msg from host-17"}},
      {"text that does not read",
       EventFrame("<not an event", kNow),
       {"[EventManagerImpl] Could not deserialize event msg from host-17"}},
   };
   for (const Case &c : cases) {
      log_.Clear();
      EXPECT_TRUE(ReceiveAndClose(c.frame)) << c.name;
      EXPECT_EQ(Errors(), c.errors) << c.name;
   }

   // An object that is no event is a type mismatch, which the message layer logs and answers by
   // closing the connection.
   log_.Clear();
   // This text parses well, but to a fault; HandleEventMsg then throws instead of closing the
   // connection itself.
   Ref<Tamsk::Fault::InvalidState> fault(new Tamsk::Fault::InvalidState());
   EXPECT_TRUE(ReceiveAndClose(EventFrame(EventText(fault.GetPtr()), kNow)));
   std::vector<std::string> messageErrors = ZarvTesting::Texts(log_, kLogError, "Message");
   ASSERT_EQ(messageErrors.size(), 1u);
   EXPECT_THAT(messageErrors[0], testing::StartsWith("Message callback error "));
   EXPECT_TRUE(EventTesting::TakeEvents().empty());
}

// A member may send a frame up to the message limit: an event text longer than the longest event
// is skipped unread, and the member's connection stays.
TEST_F(EventManagerTest, AnEventTextOverTheLongestEventIsSkippedAndTheConnectionKept) {
   const std::string text = EventText(NewEvent("com.example.slave").GetPtr());
   struct Case {
      size_t limit;
      bool announced;
   };
   // The limit itself is allowed and one byte less is not. The follow-up event must fit as well:
   // com.example.next is one character shorter than com.example.slave, so its text is exactly
   // text.size() - 1 bytes long and just passes. A longer type id would be skipped too, and the
   // wait below would run out.
   const Case cases[] = {{text.size(), true}, {text.size() - 1, false}};
   for (const Case &c : cases) {
      ZarvTesting::ScopedSetting limit("ravik.event.maxEventBytes", std::to_string(c.limit));
      // The limit is read when a manager is initialised, so a new one is needed after the setting
      // changes. The listener finds it through Get, though manager_ still points to the old one.
      ASSERT_TRUE(EventManagerImpl::Create());
      log_.Clear();
      MsgLibTesting::SocketPairConnection pair(recorder_);
      pair.connection->SetPeerId("host-17");
      MsgLibTesting::WriteAll(pair.peer, EventFrame(text, -1));
      // Frames of one connection are read in order: the next one shows that this one was handled.
      MsgLibTesting::WriteAll(pair.peer, EventFrame(EventText(NewEvent("com.example.next").GetPtr()), -1));
      std::vector<std::string> types;
      // The two events may come in separate polls, so types gathers them until the second is last.
      ASSERT_TRUE(Eventually([&] {
         for (const auto &event : EventTesting::TakeEvents()) {
            types.push_back(event->eventTypeId);
         }
         return !types.empty() && types.back() == "com.example.next";
      })) << c.limit;
      using Texts = std::vector<std::string>;
      const Texts expectedTypes = c.announced ? Texts{"com.example.slave", "com.example.next"}
                                              : Texts{"com.example.next"};
      EXPECT_EQ(types, expectedTypes) << c.limit;
      const Texts expectedWarnings =
         c.announced ? Texts{}
                     : Texts{"[EventManagerImpl] RAVIKEventMsg from host-17 too long: " + std::to_string(text.size()) +
                             " > " + std::to_string(c.limit) + " bytes - skipping event"};
      EXPECT_EQ(ZarvTesting::Texts(log_, Brask::Service::kLogWarning, "RAVIK"), expectedWarnings) << c.limit;
      // Skipping must not cost a member its connection, in contrast to a malformed frame.
      EXPECT_FALSE(pair.connection->IsClosing()) << c.limit;
   }
}

// A connection is named by its slave message: one that sends events first is named in the log by
// the address it comes from.
TEST_F(EventManagerTest, TheLinesOfAConnectionWithNoNameYetNameItsAddress) {
   const std::string text = EventText(NewEvent("com.example.slave").GetPtr());
   ZarvTesting::ScopedSetting limit("ravik.event.maxEventBytes", std::to_string(text.size() - 1));
   ASSERT_TRUE(EventManagerImpl::Create());
   MsgLibTesting::KeepingAcceptor acceptor;
   std::string shortFrame(23, '\0');
   const uint32_t total = htole32(23), type = htole32(17);
   std::memcpy(&shortFrame[0], &total, 4);
   std::memcpy(&shortFrame[4], &type, 4);
   // Two source addresses show that the log takes the name from the connection at hand.
   for (const char *from : {"127.0.0.2", "127.0.0.3"}) {
      log_.Clear();
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, from, &local.sin_addr), 1);
      // Binding the client end fixes the source address the acceptor sees; port 0 leaves the
      // choice of port to the system.
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)), 0) << from;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(acceptor.Port()));
      ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr), 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)), 0) << from;
      // One event over the longest is skipped and the connection kept; a frame that holds no
      // event closes it.
      MsgLibTesting::WriteAll(fd, EventFrame(text, -1) + shortFrame);
      pollfd p{fd, POLLIN, 0};
      char byte = 0;
      // End of stream tells that the second frame has been handled; since frames are read in
      // order, the warning for the first is in the log as well.
      EXPECT_TRUE(::poll(&p, 1, 30000) == 1 && ::read(fd, &byte, 1) == 0) << from << ": the connection is closed";
      ::close(fd);
      EXPECT_EQ(ZarvTesting::Texts(log_, Brask::Service::kLogWarning, "RAVIK"),
                std::vector<std::string>{"[EventManagerImpl] RAVIKEventMsg from " + std::string(from) +
                                         " too long: " + std::to_string(text.size()) + " > " +
                                         std::to_string(text.size() - 1) + " bytes - skipping event"});
      EXPECT_EQ(Errors(), (std::vector<std::string>{
                             "[EventManagerImpl] RAVIKEventMsg too short: 15 < 16",
                             "[EventManagerImpl] Could not deserialize event msg from " + std::string(from)}));
   }
   EXPECT_TRUE(EventTesting::TakeEvents().empty());
}

TEST_F(EventManagerTest, TheMasterCorrectsTheTimeOfASenderTooFarOff) {
   struct Case {
      const char *name;
      int64_t senderTime;
      int64_t expectedCreated;  // the event was created at kNow by the sender's clock
   };
   // The skew is kNow minus the sender's time, and the default threshold is 15 s. 10 s stays below
   // it; 20 s behind gives +20 s and 20 s ahead gives -20 s, added to kNow. The last case
   // overflows the subtraction, which counts as no skew.
   const Case cases[] = {
      {"10 s behind", kNow - 10 * kSecond, kNow},
      {"20 s behind", kNow - 20 * kSecond, kNow + 20 * kSecond},
      {"20 s ahead", kNow + 20 * kSecond, kNow - 20 * kSecond},
      {"no sender time", -1, kNow},
      {"a skew beyond 64 bits", LLONG_MIN + 1, kNow},
   };
   uint32_t key = 0;
   for (const Case &c : cases) {
      MsgLibTesting::SocketPairConnection pair(recorder_);
      pair.connection->SetPeerId("host-17");
      // The case name serves as the event type id, which ties each announcement to its case.
      MsgLibTesting::WriteAll(pair.peer, EventFrame(EventText(NewEvent(c.name).GetPtr()), c.senderTime));
      std::vector<Ref<Tamsk::Event::EventEx>> announced;
      ASSERT_TRUE(Eventually([&] {
         for (const auto &event : EventTesting::TakeEvents()) {
            announced.push_back(event);
         }
         return !announced.empty();
      })) << c.name;
      ASSERT_EQ(announced.size(), 1u) << c.name;
      EXPECT_EQ(announced[0]->eventTypeId, c.name);
      EXPECT_EQ(announced[0]->createdTime.ToMicros(), c.expectedCreated) << c.name;
      // Keys come from this host's own counter.
      EXPECT_EQ(announced[0]->key, static_cast<int32_t>(key++)) << c.name;
      EXPECT_FALSE(pair.connection->IsClosing()) << c.name;
   }
   EXPECT_TRUE(Errors().empty());
}

TEST_F(EventManagerTest, OneLineTextsAndTags) {
   Ref<Tamsk::Event::EventEx> extended = NewEvent("com.example.x");
   std::string text;
   EventManagerImpl::FormatEvent(extended.GetPtr(), text);
   EXPECT_EQ(text, "EventEx=com.example.x vm= host= tag=");

   Ref<Tamsk::Event::Event> plain(new Tamsk::Event::VmEvent());
   Tamsk::Event::Event::SetVmArgument(plain.GetPtr(), "vm-42");
   Tamsk::Event::Event::SetHostArgument(plain.GetPtr(), "host-17");
   // An empty host part, as AppendEventInt writes it while no host id is known.
   plain->changeTag = std::string(":5:2");
   EventManagerImpl::FormatEvent(plain.GetPtr(), text);
   EXPECT_EQ(text, "Event=" + plain->GetType()->GetName() + " vm=vm-42 host=host-17 tag=:5:2");

   EXPECT_TRUE(EventManagerImpl::IsLocalTag(plain.GetPtr(), "host-12"));
   // Its tag is empty and has no leading colon, so there is nothing to complete.
   EXPECT_FALSE(EventManagerImpl::AdoptUntaggedEvent("host-12", extended.GetPtr()));
   // Only the front of the tag changes, so run id 5 and number 2 stay; the host set earlier,
   // host-17, gives way to host-12.
   ASSERT_TRUE(EventManagerImpl::AdoptUntaggedEvent("host-12", plain.GetPtr()));
   EXPECT_EQ(plain->changeTag.value, "host-12:5:2");
   EXPECT_EQ(plain->host->host->GetId(), "host-12");
   EXPECT_TRUE(EventManagerImpl::IsLocalTag(plain.GetPtr(), "host-12"));
   EXPECT_FALSE(EventManagerImpl::IsLocalTag(plain.GetPtr(), "host-17"));
   // An empty VM id keeps the VM it had.
   Tamsk::Event::Event::SetVmArgument(plain.GetPtr(), "");
   EXPECT_EQ(plain->vm->vm->GetId(), "vm-42");
}

TEST_F(EventManagerTest, ATagIsLocalOnlyWhenItsHostPartIsThisHost) {
   struct Case {
      const char *tag;
      bool local;
   };
   // A colon or the end of the tag must follow the id: host-1x and host-12 fail on the next
   // character, host- and the empty tag are too short, and xhost-1 has the id in the wrong place.
   // :5:2 passes for its empty host part.
   const Case cases[] = {
      {"host-1:5:2", true},   {":5:2", true},       {"host-1", true}, {"host-12:5:2", false},
      {"host-1x:5:2", false}, {"host-:5:2", false}, {"", false},      {"xhost-1:5:2", false},
   };
   Ref<Tamsk::Event::Event> event(new Tamsk::Event::VmEvent());
   for (const Case &c : cases) {
      event->changeTag = std::string(c.tag);
      EXPECT_EQ(EventManagerImpl::IsLocalTag(event.GetPtr(), "host-1"), c.local) << c.tag;
   }
}

}  // namespace
