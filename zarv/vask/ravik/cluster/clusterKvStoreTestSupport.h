#pragma once

// For tests of the replicated key-value store and VM metadata: one agent's cluster manager over a
// test directory in the role a test gives it, connections whose messages a function answers on a
// thread of their own, and counters of watcher calls.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace ClusterTesting {

// A connection whose sent messages are recorded and handed, one after the other on the link's own
// thread, to `answer`; what it returns goes to `replyTo`. Both are set before the first send.
class Link : public MsgConnection, public Brask::ObjectImpl {
public:
   using Answer = std::function<Brask::Ref<MsgLib::Msg>(MsgConnection *, MsgLib::Msg *)>;
   using Deliver = std::function<void(MsgConnection *, MsgLib::Msg *)>;

   explicit Link(const std::string &peerId);
   ~Link() override;
   // Ends the thread; later sends are only recorded.
   void Stop();

   void SendMsg(MsgLib::Msg *msg) override;
   void StartRead() override {}
   void Close() override {}
   void CloseAsync() override {}
   void Abort() override {}
   bool IsClosing() override { return false; }
   void SetReadTimeout(int32_t) override {}
   void GetPeerAddress(std::string &address, uint32_t &port) override;
   void SetPeerId(const std::string &peerId) override { _peerId = peerId; }
   const std::string &GetPeerId() override { return _peerId; }
   void GetPeerBinding(Brask::Ref<Brask::System::BindingInfo> &) override {}

   std::vector<std::string> Sent();
   size_t SentCount();
   // Messages answered so far (with a reply or none).
   size_t RepliedCount();

   Answer answer;
   Deliver replyTo;

private:
   void Run();

   std::string _peerId;
   std::mutex _mutex;
   std::condition_variable _changed;
   std::deque<Brask::Ref<MsgLib::Msg>> _queue;
   std::vector<std::string> _sent;
   size_t _replied = 0;
   bool _stop = false;
   std::thread _thread;
};

// The 24-byte reply to a key-value proposal: its flags and version with the given acknowledgement.
Brask::Ref<MsgLib::Msg> Ack(MsgLib::Msg *proposal, uint8_t ack);
// A copy of a message's bytes.
Brask::Ref<MsgLib::Msg> CopyMsg(MsgLib::Msg *msg);

// One initialised cluster manager of fault domain "fd-1", whose host list holds host-1 and host-2
// and was read from its directory at start-up.
struct AgentUnderTest {
   AgentUnderTest(const std::string &directory, const std::string &hostId);
   ~AgentUnderTest();

   void BecomeMaster(bool quorum = true);
   void BecomeSlave();
   // A slave of this master whose connection is the returned link; its replies go to this manager's
   // handler of proposal replies.
   Brask::Ref<Link> AdmitSlave(const std::string &hostId);

   Brask::Ref<TestFactory> factory;
   Brask::Ref<Vask::Cluster::ClusterManagerImpl> impl;
   std::vector<Brask::Ref<Link>> links;
};

// Counts the calls of the watchers it hands out; the count outlives the counter.
class WatcherCounter {
public:
   WatcherCounter();
   Vask::Cluster::ClusterManager::KeyWatcher Callback();
   int Count();
   // Up to a generous deadline.
   bool WaitFor(int calls);

private:
   struct State {
      std::mutex mutex;
      int calls = 0;
   };
   std::shared_ptr<State> _state;
};

}  // namespace ClusterTesting
