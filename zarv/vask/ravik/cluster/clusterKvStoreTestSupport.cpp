/*
 * Runs a cluster manager in a chosen role with its peers replaced by functions of the test. A
 * message the manager sends is copied into a link's queue; the link's thread passes it to answer
 * and hands the result to replyTo, which for an admitted slave is the manager's handler of
 * proposal replies. A role must be set before slaves are admitted, since taking the slave role
 * discards them. Links are stopped before the manager is released, because their threads call into
 * it.
 */
#include "zarv/vask/ravik/cluster/clusterKvStoreTestSupport.h"

#include <cstring>

#include <fstream>

#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"

namespace ClusterTesting {

// The thread starts here and uses the other members at once, which is why _thread is declared
// last.
Link::Link(const std::string &peerId) : _peerId(peerId), _thread([this] { Run(); }) {}

Link::~Link() { Stop(); }

void Link::Stop() {
   {
      // The flag changes under the mutex so that Run cannot miss the wake-up between testing it
      // and going to sleep.
      std::lock_guard<std::mutex> hold(_mutex);
      _stop = true;
   }
   _changed.notify_all();
   // Skips the join on a second Stop and when answer itself calls Stop on the link's own thread,
   // which cannot join itself.
   if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
      _thread.join();
   }
}

void Link::SendMsg(MsgLib::Msg *msg) {
   Brask::Ref<MsgLib::Msg> copy = CopyMsg(msg);
   std::lock_guard<std::mutex> hold(_mutex);
   _sent.emplace_back(msg->GetBuffer(), msg->GetLength());
   if (!_stop) {
      _queue.push_back(copy);
      _changed.notify_all();
   }
}

void Link::GetPeerAddress(std::string &address, uint32_t &port) {
   address = "127.0.0.1";
   port = 0;
}

void Link::Run() {
   for (;;) {
      Brask::Ref<MsgLib::Msg> msg;
      {
         std::unique_lock<std::mutex> hold(_mutex);
         _changed.wait(hold, [this] { return _stop || !_queue.empty(); });
         // Stopping wins over queued messages: those still waiting are dropped unanswered.
         if (_stop) {
            return;
         }
         msg = _queue.front();
         _queue.pop_front();
      }
      // Called without the mutex, so answer and replyTo may use this link's own methods, which
      // lock it.
      Brask::Ref<MsgLib::Msg> reply = answer ? answer(this, msg.GetPtr()) : Brask::Ref<MsgLib::Msg>();
      if (reply && replyTo) {
         replyTo(this, reply.GetPtr());
      }
      std::lock_guard<std::mutex> hold(_mutex);
      // Counted after delivery, so a waiter that sees the count knows the reply's handler has
      // returned.
      ++_replied;
   }
}

std::vector<std::string> Link::Sent() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _sent;
}

size_t Link::SentCount() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _sent.size();
}

size_t Link::RepliedCount() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _replied;
}

Brask::Ref<MsgLib::Msg> CopyMsg(MsgLib::Msg *msg) {
   Brask::Ref<MsgLib::Msg> copy(new MsgLib::Msg(msg->GetBodyLength(), msg->GetType()));
   std::memcpy(copy->GetBody(), msg->GetBody(), msg->GetBodyLength());
   return copy;
}

Brask::Ref<MsgLib::Msg> Ack(MsgLib::Msg *proposal, uint8_t ack) {
   Brask::Ref<MsgLib::Msg> reply(new MsgLib::Msg(16, 31));
   // Clears n and the unused bytes; flags, acknowledgement and version then go to body offsets 4,
   // 5, 6 and 8.
   std::memset(reply->GetBody(), 0, 16);
   reply->GetBody()[4] = proposal->GetBody()[4];
   reply->GetBody()[5] = proposal->GetBody()[5];
   reply->GetBody()[6] = static_cast<char>(ack);
   std::memcpy(reply->GetBody() + 8, proposal->GetBody() + 8, 8);
   return reply;
}

AgentUnderTest::AgentUnderTest(const std::string &directory, const std::string &hostId)
    : factory(Brask::MakeRef<TestFactory>(directory)),
      impl(Brask::MakeRef<Vask::Cluster::ClusterManagerImpl>(factory)) {
   Brask::Ref<Vask::HostList> list = List("fd-1", 4, {Host("host-1", "192.0.2.1"), Host("host-2", "192.0.2.2")});
   std::string content = hostId + "\n" + Xml(list);
   // The temporary stream closes at the end of this statement, so the file is complete before Init
   // reads it.
   std::ofstream(directory + "hostlist", std::ios::binary) << content;
   impl->Init();
}

AgentUnderTest::~AgentUnderTest() {
   for (const auto &link : links) {
      link->Stop();
   }
   factory->WaitStoresDone();
}

void AgentUnderTest::BecomeMaster(bool quorum) {
   impl->ChangeElectionState(7, Vask::Cluster::ClusterElection::kMaster, Brask::Ref<Vask::Cluster::ClusterMaster>());
   Vask::Cluster::ClusterManagerImpl::SlaveList dropped;
   // Takes over the role on the calling thread, as the main loop would.
   impl->CheckElectionStateChange(dropped);
   impl->SetQuorumForTest(quorum);
}

void AgentUnderTest::BecomeSlave() {
   impl->ChangeElectionState(7, Vask::Cluster::ClusterElection::kSlave, Brask::Ref<Vask::Cluster::ClusterMaster>());
   Vask::Cluster::ClusterManagerImpl::SlaveList dropped;
   impl->CheckElectionStateChange(dropped);
   impl->SetQuorumForTest(false);
}

Brask::Ref<Link> AgentUnderTest::AdmitSlave(const std::string &hostId) {
   Brask::Ref<Link> link = Brask::MakeRef<Link>(hostId);
   Vask::Cluster::ClusterManagerImpl *manager = impl.GetPtr();
   link->replyTo = [manager](MsgConnection *c, MsgLib::Msg *m) { manager->HandleKvStoreProposalReply(c, m); };
   Brask::Ref<Vask::Cluster::ClusterHostInfo> record(new Vask::Cluster::ClusterHostInfo(Host(hostId, "192.0.2.2")));
   // The 7 matches the election id set by BecomeMaster.
   Brask::Ref<Vask::Cluster::ClusterSlave> slave(
      new Vask::Cluster::ClusterSlave(impl.GetPtr(), links.size() + 1, link, record, 7, 0));
   Vask::Cluster::ClusterManagerImpl::SlaveList dropped;
   {
      ZarvMutexHold hold(impl->GetClusterLock());
      impl->AddSlave(slave, dropped);
   }
   links.push_back(link);
   return link;
}

WatcherCounter::WatcherCounter() : _state(std::make_shared<State>()) {}

Vask::Cluster::ClusterManager::KeyWatcher WatcherCounter::Callback() {
   // The watcher shares the state instead of pointing to the counter, so a late call stays valid.
   std::shared_ptr<State> state = _state;
   return [state](const std::string &) {
      std::lock_guard<std::mutex> hold(state->mutex);
      ++state->calls;
   };
}

int WatcherCounter::Count() {
   std::lock_guard<std::mutex> hold(_state->mutex);
   return _state->calls;
}

bool WatcherCounter::WaitFor(int calls) {
   return ZarvTesting::Eventually([this, calls] { return Count() >= calls; });
}

}  // namespace ClusterTesting
