// The key-value store: the master's writes with quorum, the proposals a slave takes or refuses
// byte by byte, the index and its watchers, and stores fetched from the master.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/public/pektra/version.h"
#include "testing/mocks/cluster/mockMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterKvStoreTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using ClusterTesting::AgentUnderTest;
using ClusterTesting::Link;
using testing::_;
using testing::Invoke;
using testing::NiceMock;

using ZarvCommon::kSecond;

// The epoch fills the upper 32 bits and the counter the lower 32, so Version(3, 7) is 3 *
// 4294967296 + 7 = 12884901895. The cast comes before the shift because a 32-bit value cannot be
// shifted by 32.
uint64_t Version(uint32_t epoch, uint32_t counter) { return uint64_t(epoch) << 32 | counter; }

// Writes a store in the form DeserializeKvStore reads back, so the same text serves as a slave's
// starting store, as a proposal's payload and, once compressed, as a fetched store.
std::string StoreText(const std::string &faultDomainId, uint64_t version,
                      const std::vector<std::pair<std::string, std::string>> &entries) {
   Ref<Vask::KvStore> store(new Vask::KvStore());
   store->faultDomainId = faultDomainId;
   store->version = static_cast<int64_t>(version);
   for (const auto &[key, value] : entries) {
      Ref<Vask::KeyValue> entry(new Vask::KeyValue());
      entry->key = key;
      entry->value = value;
      store->GetKeyValues()->Append(entry.GetPtr());
   }
   return ZarvCommon::SerializeObject(store.GetPtr(), Pektra::GetVersion("vask.version.version1"));
}

// A type-30 message laid out field by field; skew changes n alone.
Ref<MsgLib::Msg> Proposal(uint64_t version, const std::string &text, uint8_t deleteFlag, uint8_t updateFlag,
                          int32_t skew = 0) {
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(16 + static_cast<uint32_t>(text.size()), 30));
   char *body = msg->GetBody();
   std::memset(body, 0, 16);
   // The sum is taken in signed 64 bits so that a negative skew works too. With skew 1 and 100
   // bytes of text, n says 101 while the message still carries 100.
   uint32_t n = static_cast<uint32_t>(static_cast<int64_t>(text.size()) + skew);
   std::memcpy(body, &n, 4);
   body[4] = static_cast<char>(deleteFlag);
   body[5] = static_cast<char>(updateFlag);
   std::memcpy(body + 8, &version, 8);
   std::memcpy(body + 16, text.data(), text.size());
   return msg;
}

// The offset counts from the start of the whole message, whose header takes 8 bytes: the body's
// byte 4 is read at 12. Bounds are not checked, so the size must be asserted first.
uint32_t U32(const std::string &bytes, size_t at) {
   uint32_t value = 0;
   std::memcpy(&value, bytes.data() + at, 4);
   return value;
}
uint64_t U64(const std::string &bytes, size_t at) {
   uint64_t value = 0;
   std::memcpy(&value, bytes.data() + at, 8);
   return value;
}

class KvStoreTest : public ZarvTesting::AppTest {
protected:
   // Without ICMP the skip returns before an agent exists and the test body does not run. agent_
   // then stays null, which the reset in TearDown accepts.
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      agent_ = std::make_unique<AgentUnderTest>(dir_.path() + "/", "host-1");
   }
   // Ends the agent while the directory and the log capture still exist, because its destructor
   // waits for stores that are still being written.
   void TearDown() override { agent_.reset(); }

   ClusterManagerImpl &Impl() { return *agent_->impl; }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   // Compares whole lines at exactly this level, so a changed word, number or level in a message
   // fails the test that expects it.
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   // The slave's store at a version, as a fetch would have left it.
   void SlaveAt(uint64_t version, const std::vector<std::pair<std::string, std::string>> &entries = {}) {
      // Version 0 is always taken, so each case can start over from below.
      Ref<Vask::KvStore> none = ClusterManagerImpl::DeserializeKvStore(StoreText("fd-1", 0, {}));
      ASSERT_TRUE(Impl().SetKvStoreInt(none.GetPtr(), std::string(), false));
      Ref<Vask::KvStore> store = ClusterManagerImpl::DeserializeKvStore(StoreText("fd-1", version, entries));
      // From version 0 the store can go straight to a version such as Version(3, 7); the
      // next-version rule for proposals does not stand in the way here.
      ASSERT_TRUE(Impl().SetKvStoreInt(store.GetPtr(), std::string(), false));
   }
   // Hands a proposal to the slave; the reply's bytes, empty when none was sent.
   std::string Offer(const Ref<MsgLib::Msg> &msg) {
      // The reply is captured during the handler's call and its bytes are copied, so it can be
      // inspected after both the message and this mock are gone. A reply sent after the handler
      // returned would be missed.
      NiceMock<ClusterMocks::MockMsgConnection> master;
      std::string reply;
      ON_CALL(master, SendMsg(_)).WillByDefault(Invoke([&](MsgLib::Msg *m) {
         reply.assign(m->GetBuffer(), m->GetLength());
      }));
      Impl().HandleKvStoreProposal(&master, msg.GetPtr());
      return reply;
   }
   // The store is read under the cluster lock because other threads may replace it. The stored
   // version is signed, hence the casts where tests compare it with Version().
   int64_t CurrentVersion() {
      ZarvMutexHold hold(Impl().GetClusterLock());
      return Impl().KvStore()->version;
   }

   // Declared first and therefore destroyed last, after the agent that keeps its files there.
   TempDir dir_;
   Brask::Service::LogCapture capture_{{"Cluster"}};
   std::unique_ptr<AgentUnderTest> agent_;
};

// The counter must be exactly one up, with the epoch unchanged or one up. From Version(3, 7) that
// admits (3, 8) and (4, 8); (4, 1) is refused although it is the larger number, because its
// counter does not follow 7.
TEST_F(KvStoreTest, ASlaveTakesOnlyTheNextVersionAndRepliesWithEchoedFields) {
   agent_->BecomeSlave();
   struct Case {
      uint64_t version;
      bool applied;
   };
   const Case cases[] = {
      {Version(3, 8), true},  // the counter's next
      {Version(4, 8), true},  // epoch and counter both one up
      {Version(4, 1), false},  // a new epoch whose counter restarted
      {Version(3, 9), false},  // a version skipped
   };
   for (const Case &c : cases) {
      SlaveAt(Version(3, 7), {{"k0", "v0"}});
      // Drops the lines of earlier cases and of SlaveAt, so that Logged can only find what this
      // proposal caused.
      capture_.Clear();
      std::string reply = Offer(Proposal(c.version, StoreText("fd-1", c.version, {{"k1", "v1"}}), 0, 1));
      if (!c.applied) {
         // Silence differs from a reply with acknowledgement 0: an out-of-order version gets no
         // answer at all, and the slave keeps its store until it has fetched the full one.
         EXPECT_TRUE(reply.empty()) << c.version;
         EXPECT_TRUE(Logged(kLogInfo, "Reject out of order proposal (Current: " + std::to_string(Version(3, 7)) +
                                         ", New: " + std::to_string(c.version) +
                                         "). Instead fetch the full kvstore version"));
         EXPECT_EQ(CurrentVersion(), static_cast<int64_t>(Version(3, 7)));
         continue;
      }
      // 8 bytes of header and 16 of body. The header holds the total length and type 31; the body
      // starts with n, which is 0 because a reply carries no text.
      ASSERT_EQ(reply.size(), 24u) << c.version;
      EXPECT_EQ(U32(reply, 0), 24u);
      EXPECT_EQ(U32(reply, 4), 31u);
      EXPECT_EQ(U32(reply, 8), 0u);
      EXPECT_EQ(reply[12], 0) << "delete flag echoed";
      EXPECT_EQ(reply[13], 1) << "update flag echoed";
      EXPECT_EQ(reply[14], 1) << "acknowledged";
      EXPECT_EQ(U64(reply, 16), c.version);
      EXPECT_EQ(CurrentVersion(), static_cast<int64_t>(c.version));
      std::string value;
      EXPECT_TRUE(Impl().GetKey("k1", value));
      EXPECT_EQ(value, "v1");
      // The proposal named only k1. With the update flag set and the delete flag clear, k0 has to
      // survive beside it.
      EXPECT_TRUE(Impl().GetKey("k0", value)) << "an update merges into the current entries";
   }
}

TEST_F(KvStoreTest, TheSlaveHoldingTheVersionAcksWithoutApplyingAndBadProposalsGetNoReply) {
   agent_->BecomeSlave();
   SlaveAt(Version(3, 7), {{"k0", "v0"}});
   // Equal to its own: acknowledged even though the text does not parse, and nothing applied.
   std::string reply = Offer(Proposal(Version(3, 7), "<not a store", 1, 0));
   ASSERT_EQ(reply.size(), 24u);
   // The flags are the reverse of those in the previous test, delete 1 and update 0, which shows
   // that they are copied from the proposal and not fixed.
   EXPECT_EQ(reply[12], 1);
   EXPECT_EQ(reply[13], 0);
   EXPECT_EQ(reply[14], 1);
   std::string value;
   EXPECT_TRUE(Impl().GetKey("k0", value));

   // An unparsable next version is refused with 0.
   reply = Offer(Proposal(Version(3, 8), "<not a store", 0, 1));
   ASSERT_EQ(reply.size(), 24u);
   // Unlike a version out of order, the right version with unreadable text is answered, but with
   // 0, and the slave stays at Version(3, 7).
   EXPECT_EQ(reply[14], 0);
   EXPECT_EQ(CurrentVersion(), static_cast<int64_t>(Version(3, 7)));

   // n one byte too large.
   std::string text = StoreText("fd-1", Version(3, 8), {{"k1", "v1"}});
   // The handler compares 16 + n with the body's real length. One byte of skew makes that
   // text.size() + 17 against text.size() + 16, and the message is dropped before its version
   // counts.
   EXPECT_TRUE(Offer(Proposal(Version(3, 8), text, 0, 1, 1)).empty());
   EXPECT_TRUE(Logged(kLogError, "Key value store proposal has wrong length: " + std::to_string(text.size() + 17) +
                                    " != " + std::to_string(text.size() + 16)));

   // Not a slave.
   agent_->BecomeMaster();
   // The same text with a correct n and the next version, so the role alone is the reason for the
   // refusal.
   EXPECT_TRUE(Offer(Proposal(Version(3, 8), text, 0, 1)).empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Not in slave state. Rejecting the proposal (kvstore version " +
                                      std::to_string(Version(3, 8)) + ")"));
   EXPECT_EQ(CurrentVersion(), static_cast<int64_t>(Version(3, 7)));
}

TEST_F(KvStoreTest, DeletingAKeyTheSlaveLacksIsLoggedStoredAndAcked) {
   agent_->BecomeSlave();
   SlaveAt(Version(3, 7), {{"k0", "v0"}});
   // For a delete the entry only names the key; its value is empty. The missing key does not stop
   // the version from moving on, otherwise the slave would refuse the master's next proposal as
   // out of order.
   std::string reply = Offer(Proposal(Version(3, 8), StoreText("fd-1", Version(3, 8), {{"gone", ""}}), 1, 1));
   ASSERT_EQ(reply.size(), 24u);
   EXPECT_EQ(reply[12], 1);
   EXPECT_EQ(reply[14], 1);
   EXPECT_TRUE(Logged(kLogError, "Delete a non-existent key gone (version " + std::to_string(Version(3, 8)) + ")"));
   EXPECT_EQ(CurrentVersion(), static_cast<int64_t>(Version(3, 8)));

   // Has to be (3, 9), since the delete that found nothing has already used up (3, 8).
   reply = Offer(Proposal(Version(3, 9), StoreText("fd-1", Version(3, 9), {{"k0", ""}}), 1, 1));
   EXPECT_EQ(reply[14], 1);
   std::string value;
   EXPECT_FALSE(Impl().GetKey("k0", value));
   // The index follows the store: with its last key deleted, no entry is left behind.
   EXPECT_TRUE(Impl().GetKvIndex().empty());
}

TEST_F(KvStoreTest, WritesNeedAMasterWithALiveSlaveAndAnAbsentKeyIsNeverProposed) {
   agent_->BecomeSlave();
   EXPECT_FALSE(Impl().SetKey("k", "v"));
   EXPECT_TRUE(Logged(kLogVerbose, "SetKey Write failed. Reason: Not a master"));
   // A master without quorum gets past the role check and fails on the next one, so the logged
   // reason changes from the role to the quorum.
   agent_->BecomeMaster(false);
   EXPECT_FALSE(Impl().SetKey("k", "v"));
   EXPECT_TRUE(Logged(kLogVerbose, "SetKey Write failed. Reason: No Quorum"));
   EXPECT_FALSE(Impl().DeleteKey("k"));
   EXPECT_TRUE(Logged(kLogVerbose, "DeleteKey Write failed. Reason: No Quorum"));

   agent_->BecomeMaster();
   Ref<Link> link = agent_->AdmitSlave("host-2");
   EXPECT_FALSE(Impl().DeleteKey("absent"));
   EXPECT_TRUE(Logged(kLogVerbose, "Cannot delete non-existent key absent"));
   // The key is looked up before anything is sent, so the admitted slave never sees a proposal for
   // it.
   EXPECT_EQ(link->SentCount(), 0u);

   std::string plain = StoreText("fd-1", 9, {});
   // The false says that the data is not compressed. Such a store is refused before its version 9
   // is taken, and the version stays at the 0 the agent started with.
   Impl().NewKvStore(3, 9, reinterpret_cast<const uint8_t *>(plain.data()), static_cast<uint32_t>(plain.size()), false,
                     0);
   EXPECT_TRUE(Logged(kLogError, "Input key-value store is expected to be compressed"));
   EXPECT_EQ(CurrentVersion(), 0);
}

TEST_F(KvStoreTest, AProposalCarriesTheStoreAndOneAckOfThatVersionEndsTheWait) {
   agent_->BecomeMaster();
   Ref<Link> link = agent_->AdmitSlave("host-2");
   // Set before the first write, because the link's thread calls it without a lock. The
   // acknowledgement of 1 is what lets SetKey return true.
   link->answer = [](MsgConnection *, MsgLib::Msg *m) { return ClusterTesting::Ack(m, 1); };
   ClusterTesting::WatcherCounter watched;
   Impl().WatchKey("k", watched.Callback(), true);
   ASSERT_TRUE(Impl().SetKey("k", "v"));
   std::vector<std::string> sent = link->Sent();
   ASSERT_EQ(sent.size(), 1u);
   const std::string &msg = sent[0];
   ASSERT_GE(msg.size(), 24u);
   uint32_t n = U32(msg, 8);
   // 8 bytes of header, 16 of fixed fields and n bytes of text make up the total length.
   EXPECT_EQ(U32(msg, 0), 24 + n);
   EXPECT_EQ(U32(msg, 4), 30u);
   EXPECT_EQ(msg[12], 0);
   EXPECT_EQ(msg[13], 1);
   // Byte 12 is the delete flag, byte 13 the update flag; byte 14, the acknowledgement in a reply,
   // stays 0 in a proposal.
   EXPECT_EQ(msg[14], 0);
   uint64_t version = U64(msg, 16);
   EXPECT_EQ(static_cast<int64_t>(version), CurrentVersion());
   Ref<Vask::KvStore> proposed = ClusterManagerImpl::DeserializeKvStore(msg.substr(24));
   ASSERT_TRUE(proposed && proposed->keyValues);
   ASSERT_EQ(proposed->keyValues->GetLength(), 1u);
   EXPECT_EQ(proposed->keyValues->Get(0)->key, "k");
   EXPECT_EQ(proposed->keyValues->Get(0)->value, "v");
   EXPECT_EQ(proposed->faultDomainId, "fd-1");
   // Waits for the count, so the test does not depend on the watcher having run by the time SetKey
   // returns.
   EXPECT_TRUE(watched.WaitFor(1));

   // A delete proposes one entry, the key with an empty value, under the delete flag.
   ASSERT_TRUE(Impl().DeleteKey("k"));
   sent = link->Sent();
   ASSERT_EQ(sent.size(), 2u);
   EXPECT_EQ(sent[1][12], 1);
   proposed = ClusterManagerImpl::DeserializeKvStore(sent[1].substr(24));
   ASSERT_TRUE(proposed && proposed->keyValues);
   ASSERT_EQ(proposed->keyValues->GetLength(), 1u);
   EXPECT_EQ(proposed->keyValues->Get(0)->key, "k");
   EXPECT_EQ(proposed->keyValues->Get(0)->value, "");
   EXPECT_TRUE(watched.WaitFor(2)) << "the disappearance runs the watcher too";
   std::string value;
   EXPECT_FALSE(Impl().GetKey("k", value));
}

TEST_F(KvStoreTest, ARefusingSlaveLeavesTheMasterWaitingTheWholeTimeoutWithItsOwnValue) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ClusterSettings settings = GetClusterSettings();
   const ClusterSettings saved = settings;
   // Two seconds of simulated time, which the loop below moves forward by hand.
   settings.quorumTimeoutSecs = 2;
   SetClusterSettings(settings);
   agent_->BecomeMaster();
   Ref<Link> link = agent_->AdmitSlave("host-2");
   link->answer = [](MsgConnection *, MsgLib::Msg *m) { return ClusterTesting::Ack(m, 0); };
   int64_t start = clock.MonotonicMicros();
   // SetKey blocks until the quorum or the timeout, and the timeout needs the clock that this
   // thread advances, so the write runs on a thread of its own.
   std::future<bool> written = std::async(std::launch::async, [this] { return Impl().SetKey("k", "v"); });
   // The refusal must have been delivered before the clock moves; otherwise the test could pass
   // merely because no reply had arrived yet.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return link->RepliedCount() == 1; }));
   while (written.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Steps of 100000 microseconds, so about 20 of them reach the two seconds.
      ASSERT_TRUE(clock.AdvanceWhenIdle(100000)) << Brask::System::SimulatedClock::LastBusyThreads();
   }
   EXPECT_FALSE(written.get());
   EXPECT_GE(clock.MonotonicMicros() - start, 2 * kSecond);
   EXPECT_TRUE(Logged(kLogVerbose, "Timed out awaiting quorum"));
   EXPECT_TRUE(Logged(kLogError, "No quorum to accept the proposal"));
   std::string value;
   // A failed write is not rolled back: SetKey returned false, yet the master already holds the
   // new value.
   EXPECT_TRUE(Impl().GetKey("k", value));
   EXPECT_EQ(value, "v");
   int64_t open = Impl().GetKvProposalVersion();
   EXPECT_NE(open, 0) << "the open proposal is not reset";
   // Only a positive ack of the open version closes it.
   auto reply = [&](uint64_t version, uint8_t ack) {
      // The empty proposal exists only so that Ack can copy its version and flags; it is never
      // sent.
      Impl().HandleKvStoreProposalReply(link.GetPtr(),
                                        ClusterTesting::Ack(Proposal(version, "", 0, 1).GetPtr(), ack).GetPtr());
   };
   // First a positive reply for another version, then a refusal of the right one. Neither may
   // close the open proposal.
   reply(static_cast<uint64_t>(open) + 1, 1);
   reply(static_cast<uint64_t>(open), 0);
   EXPECT_EQ(Impl().GetKvProposalVersion(), open);
   reply(static_cast<uint64_t>(open), 1);
   EXPECT_EQ(Impl().GetKvProposalVersion(), 0);
   EXPECT_TRUE(Logged(kLogVerbose, "Received ack=1 from host-2 for kvstore (version " + std::to_string(open) + ")"));
   SetClusterSettings(saved);
}

// A master and a slave in one process, the master's proposals carried to the slave's handler and
// its acknowledgements back.
TEST_F(KvStoreTest, AMasterAndItsSlaveAgreeOnAKeyAndEachWatcherRunsOnce) {
   TempDir slaveDir;
   AgentUnderTest slave(slaveDir.path() + "/", "host-2");
   slave.BecomeSlave();
   agent_->BecomeMaster();
   Ref<Link> link = agent_->AdmitSlave("host-2");
   // Takes what the slave sends back. It has no answer function, so it only records.
   Ref<Link> back = Brask::MakeRef<Link>("host-1");
   ClusterManagerImpl *slaveImpl = slave.impl.GetPtr();
   link->answer = [slaveImpl, back](MsgConnection *, MsgLib::Msg *m) {
      size_t before = back->SentCount();
      slaveImpl->HandleKvStoreProposal(back.GetPtr(), m);
      std::vector<std::string> sent = back->Sent();
      // No new record means that the handler sent nothing, and an empty reference passes that on
      // as no reply.
      if (sent.size() == before) {
         return Ref<MsgLib::Msg>();
      }
      Ref<MsgLib::Msg> reply(new MsgLib::Msg(16, 31));
      // Copies all 24 bytes, header included, over a message of the same size and type.
      std::memcpy(reply->GetBuffer(), sent.back().data(), 24);
      return reply;
   };
   ClusterTesting::WatcherCounter onMaster;
   ClusterTesting::WatcherCounter onSlave;
   Impl().WatchKey("k", onMaster.Callback(), true);
   slaveImpl->WatchKey("k", onSlave.Callback(), true);
   ASSERT_TRUE(Impl().SetKey("k", "v"));
   std::string value;
   // Needs no waiting: the acknowledgement that ended SetKey was passed on only after the slave's
   // handler had returned.
   EXPECT_TRUE(slaveImpl->GetKey("k", value));
   EXPECT_EQ(value, "v");
   EXPECT_TRUE(onMaster.WaitFor(1));
   EXPECT_TRUE(onSlave.WaitFor(1));
   // Leaves time for a surplus call to show up, since WaitFor is content with one call or more.
   ZarvTesting::Briefly();
   EXPECT_EQ(onMaster.Count(), 1);
   EXPECT_EQ(onSlave.Count(), 1);
   EXPECT_FALSE(slaveImpl->SetKey("k", "w"));
   EXPECT_TRUE(Logged(kLogVerbose, "SetKey Write failed. Reason: Not a master"));
   // Neither agent lists this link, and the answer function still holds a reference to it, so its
   // thread is ended here.
   back->Stop();
}

TEST_F(KvStoreTest, WatchersAreReplacedRemovedAndFetchedStoresReachTheIndex) {
   ClusterTesting::WatcherCounter first;
   ClusterTesting::WatcherCounter second;
   Impl().WatchKey("k", first.Callback(), true);
   // One watcher per key: the second registration takes the place of the first, whose count
   // therefore stays 0.
   Impl().WatchKey("k", second.Callback(), true);
   Impl().WatchKey("other", first.Callback(), false);  // nothing to remove

   std::string text = StoreText("fd-1", 12, {{"k", "fetched"}, {"j", "x"}});
   Ref<RAVIKData> blob;
   ASSERT_TRUE(Impl().CompressData(text, blob));
   // A fetched store is taken whole, so it may jump from version 0 to 12 where a proposal would
   // have to be the next version.
   Impl().NewKvStore(3, 12, blob->data, blob->size, true, blob->uncompressedSize);
   EXPECT_TRUE(Logged(kLogInfo, "NewKvStore version 12"));
   std::string value;
   EXPECT_TRUE(Impl().GetKey("k", value));
   EXPECT_EQ(value, "fetched");
   EXPECT_TRUE(second.WaitFor(1));
   // The same version again changes nothing and calls nobody.
   Impl().NewKvStore(3, 12, blob->data, blob->size, true, blob->uncompressedSize);
   Impl().WatchKey("k", second.Callback(), false);
   ZarvTesting::Briefly();
   EXPECT_EQ(first.Count(), 0);
   // Two fetches but one call, because the repeated version 12 is no change.
   EXPECT_EQ(second.Count(), 1);
}

}  // namespace
