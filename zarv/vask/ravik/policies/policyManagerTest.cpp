/*
 * Tests drive a PolicyManager from creation to release and check how cluster states switch its
 * policies, what its queue does with early work, and what it writes into a dump. Most tests create
 * the singleton through the fixture, then reach it directly with ApplyClusterState or Handle, or
 * through the notification registry with Notify, which needs the manager's listeners in place.
 * Work may still sit on the manager's queue, so the queue is drained before the manager is
 * released. The singleton is shared between tests, so one left behind would carry its policy
 * states into the next test.
 */
#include "zarv/vask/ravik/policies/policyManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"
#include "zarv/vask/ravik/policies/globalPolicy.h"
#include "zarv/vask/ravik/policies/localIsolationPolicy.h"
#include "zarv/vask/ravik/policies/localVmMonitoringPolicy.h"
#include "zarv/vask/ravik/policies/localVmcpPolicy.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace Vask {
namespace Policies {

// The two halves of Initialize, so that a test can post before the queue starts.
class PolicyManagerTestAccess {
public:
   // MakeObjects has to come first: the queue that a test posts to exists after it, while
   // StartObjects sets that queue running.
   static void MakeObjects(PolicyManager &manager) { manager.MakeObjects(); }
   static void StartObjects(PolicyManager &manager) { manager.StartObjects(); }
   static void StopListening(PolicyManager &manager) { manager.StopListening(); }
};

}  // namespace Policies
}  // namespace Vask

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Vask::Notifications::ClusterStateChange;
using Vask::Notifications::DumpStateChange;
using Vask::Notifications::Notification;
using Vask::Policies::Policy;
using Vask::Policies::PolicyManager;

using PolicyTesting::DrainPolicyQueue;

class PolicyManagerTest : public PolicyTesting::CacheFixture {
protected:
   // A test may have released the singleton itself, so a null manager is accepted and only the
   // drain is skipped. The drain comes before the release so that queued work doesn't outlive the
   // manager it may refer to.
   ~PolicyManagerTest() override {
      if (Ref<PolicyManager> manager = PolicyManager::Get(); manager.GetPtr() != nullptr) {
         DrainPolicyQueue(manager->GetWorkQueue().GetPtr());
      }
      PolicyTesting::ReleasePolicyManager();
   }

   Ref<PolicyManager> Make() {
      EXPECT_TRUE(PolicyManager::Create());
      return PolicyManager::Get();
   }

   // The state goes through the registry, not straight into ApplyClusterState, so a policy changes
   // only if the manager's listener is registered.
   static void AnnounceState(uint32_t state) {
      Ref<Notification<ClusterStateChange>> notification(
         new Notification<ClusterStateChange>(new ClusterStateChange(state)));
      Vask::Notifications::Notify(notification.GetPtr());
   }

   static Policy::PolicyState GlobalState(const Ref<PolicyManager> &manager) {
      return manager->GetGlobalPolicy()->GetState();
   }
};

// Follows one manager through its whole life: built with its policies off, switched by an
// announcement, then released with its message listener gone.
TEST_F(PolicyManagerTest, CreateBuildsEverythingDisabledAndListening) {
   Ref<PolicyManager> manager = Make();
   ASSERT_NE(manager.GetPtr(), nullptr);
   EXPECT_TRUE(PolicyLogged(Brask::Service::kLogVerbose, "Setting up the policy manager subsystem"));
   EXPECT_EQ(manager->GetWorkQueue()->GetName(), "PolicyManager");
   // Start answers false on a queue that already runs, which is how the test sees that creation
   // started it.
   EXPECT_FALSE(manager->GetWorkQueue()->Start(true)) << "started by Initialize";
   EXPECT_NE(manager->GetGlobalVmOpManager().GetPtr(), nullptr);
   EXPECT_NE(manager->GetLocalVmOpManager().GetPtr(), nullptr);
   EXPECT_NE(manager->GetVmcpVmOpManager().GetPtr(), nullptr);
   EXPECT_NE(manager->GetGlobalVmOpManager().GetPtr(), manager->GetLocalVmOpManager().GetPtr());
   EXPECT_EQ(GlobalState(manager), Policy::DISABLED);
   EXPECT_EQ(manager->GetLocalVmcpPolicy()->GetState(), Policy::DISABLED);
   EXPECT_EQ(manager->GetLocalVmcpPolicy().GetPtr(), Vask::Policies::LocalVmcpPolicy::Get().GetPtr());
   EXPECT_NE(MsgLib::GetMsgTypeListener(29), nullptr);

   // The cluster-state listener is registered: an announcement switches the global policy.
   AnnounceState(PolicyManager::kMaster);
   EXPECT_EQ(GlobalState(manager), Policy::ENABLED);

   // The local reference keeps the object alive after the singleton lets go of it, so its queue
   // can still be drained below. The fixture's destructor then finds no manager and skips its own
   // drain.
   PolicyManager::ReleaseForTest();
   EXPECT_EQ(PolicyManager::Get().GetPtr(), nullptr);
   EXPECT_EQ(MsgLib::GetMsgTypeListener(29), nullptr);
   DrainPolicyQueue(manager->GetWorkQueue().GetPtr());
}

// Each row applies its states in order to a fresh manager and compares the final result. The three
// local policies are expected to move together, so one column covers them.
TEST_F(PolicyManagerTest, ClusterStateTableSwitchesThePolicies) {
   struct Case {
      std::vector<uint32_t> states;
      Policy::PolicyState global;
      Policy::PolicyState local;
   };
   // Traced for {3, 4}: 3 turns everything on, then 4 turns the global policy off and leaves the
   // local ones on. In {2, 0, 1} the 0 turns the local policies off and the 1 turns them on again.
   // Only a final 3 leaves the global policy enabled.
   const std::vector<Case> cases = {
      {{3}, Policy::ENABLED, Policy::ENABLED},        {{0}, Policy::DISABLED, Policy::DISABLED},
      {{3, 0}, Policy::DISABLED, Policy::DISABLED},   {{3, 1}, Policy::DISABLED, Policy::ENABLED},
      {{3, 2}, Policy::DISABLED, Policy::ENABLED},    {{3, 4}, Policy::DISABLED, Policy::ENABLED},
      {{3, 3}, Policy::ENABLED, Policy::ENABLED},     {{3, 4, 3}, Policy::ENABLED, Policy::ENABLED},
      {{2, 0, 1}, Policy::DISABLED, Policy::ENABLED},
   };
   for (const Case &c : cases) {
      Ref<PolicyManager> manager = Make();
      for (uint32_t state : c.states) {
         // The answer tells whether the state is known, not whether something changed: the second
         // 3 of {3, 3} must also give true.
         EXPECT_TRUE(manager->ApplyClusterState(state)) << state;
      }
      std::ostringstream name;
      for (uint32_t state : c.states) {
         name << state << ' ';
      }
      EXPECT_EQ(GlobalState(manager), c.global) << name.str();
      EXPECT_EQ(manager->GetLocalIsolationPolicy()->GetState(), c.local) << name.str();
      EXPECT_EQ(manager->GetLocalVmMonitoringPolicy()->GetState(), c.local) << name.str();
      EXPECT_EQ(manager->GetLocalVmcpPolicy()->GetState(), c.local) << name.str();
      // Without the release, the next row would start from this row's policy states instead of
      // DISABLED, and a row such as {0} would prove nothing about a new manager.
      DrainPolicyQueue(manager->GetWorkQueue().GetPtr());
      PolicyTesting::ReleasePolicyManager();
   }
}

// The manager is put into kMaster first, so that a wrongly handled value would show as a lost
// ENABLED state.
TEST_F(PolicyManagerTest, UnknownClusterStateChangesNothing) {
   Ref<PolicyManager> manager = Make();
   ASSERT_TRUE(manager->ApplyClusterState(PolicyManager::kMaster));
   EXPECT_FALSE(manager->ApplyClusterState(7));
   EXPECT_TRUE(PolicyLogged(kLogError, "Received unknown cluster state value: (7)"));
   EXPECT_EQ(GlobalState(manager), Policy::ENABLED);
   // Through the listener the same, and the announcer goes on.
   AnnounceState(7);
   EXPECT_EQ(GlobalState(manager), Policy::ENABLED);
   // A notification without a record is refused with an error the registry logs.
   Ref<Notification<ClusterStateChange>> empty(
      new Notification<ClusterStateChange>(static_cast<ClusterStateChange *>(nullptr)));
   // A direct call lets the exception out, while the same notification sent through Notify below
   // must not throw into the announcer.
   EXPECT_THROW(manager->Handle(empty.GetPtr()), Brask::InvalidArgumentException);
   Vask::Notifications::Notify(empty.GetPtr());
   EXPECT_EQ(GlobalState(manager), Policy::ENABLED);
}

// The manager is built directly and not through Create, so the fixture's cleanup doesn't reach it.
// The test therefore drains the queue and stops the listening itself.
TEST_F(PolicyManagerTest, WorkPostedBeforeTheStartIsDropped) {
   Ref<PolicyManager> manager(new PolicyManager());
   Vask::Policies::PolicyManagerTestAccess::MakeObjects(*manager);
   // Atomic because a job that did run would set it from the queue's worker while the test reads
   // it here.
   std::atomic<bool> ran{false};
   manager->GetWorkQueue()->Enqueue([&ran] { ran.store(true); });
   Vask::Policies::PolicyManagerTestAccess::StartObjects(*manager);
   // Draining before the check gives a job that was wrongly kept the chance to run, so a false
   // flag means dropped and not merely late.
   DrainPolicyQueue(manager->GetWorkQueue().GetPtr());
   EXPECT_FALSE(ran.load());
   Vask::Policies::PolicyManagerTestAccess::StopListening(*manager);
}

// Splits at newlines and drops them; a final newline yields no extra empty line, while a leading
// one yields an empty first line.
std::vector<std::string> Lines(const std::string &text) {
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

TEST_F(PolicyManagerTest, DumpWritesThePolicyManagementSection) {
   Ref<PolicyManager> manager = Make();
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   Ref<Notification<DumpStateChange>> request(new Notification<DumpStateChange>(
      new DumpStateChange(Ref<Brask::Writer>(writer.GetPtr()), DumpStateChange::kUser)));
   Vask::Notifications::Notify(request.GetPtr());
   std::string text = writer->GetString();
   // The modules that listen before it (the fixture's inventory) write their sections first.
   const size_t begin = text.find("\nMODULE = Policy Management\n");
   // Stops here because erasing npos characters from the front would empty the text and make the
   // later failures unreadable.
   ASSERT_NE(begin, std::string::npos) << text;
   text.erase(0, begin);
   ASSERT_EQ(text.rfind("\nMODULE = Policy Management\n    PolicyManager = (object)\n", 0), 0u) << text;
   const std::string end = "\nEND MODULE = Policy Management\n";
   // Guards the subtraction below, which would wrap around on a text shorter than the end marker.
   ASSERT_GE(text.size(), end.size());
   EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;

   // The reference lines at 8 in their order, each followed by its object's lines at 12.
   std::vector<std::string> names;
   std::vector<std::string> lines = Lines(text);
   bool nestedAfterGlobal = false;
   bool nestedAfterQueue = false;
   for (size_t i = 0; i < lines.size(); ++i) {
      const std::string &line = lines[i];
      if (line.rfind("        _", 0) == 0 && line[8] == '_') {
         // Takes the word between column 8 and the next space: "        _workQueue = 0x1" gives
         // "_workQueue".
         names.push_back(line.substr(8, line.find(' ', 8) - 8));
         // Nested means that the next line is indented by exactly 12: twelve spaces and then
         // something other than a space. The size check keeps the last line from reading past the
         // end.
         bool nested = i + 1 < lines.size() && lines[i + 1].rfind("            ", 0) == 0 && lines[i + 1][12] != ' ';
         if (names.back() == "_globalPolicy") {
            nestedAfterGlobal = nested && lines[i + 1] == "            GlobalPolicy = (object)";
         }
         if (names.back() == "_workQueue") {
            nestedAfterQueue = nested && lines[i + 1].rfind("            _numThreads = ", 0) == 0;
         }
         // A null reference has no object to describe, so no deeper line may follow it.
         if (line.find(" = NULL") != std::string::npos) {
            EXPECT_FALSE(nested) << line;
         }
      }
   }
   const std::vector<std::string> expected = {
      "_localIsolationPolicy", "_localVmMonitoringPolicy", "_localVmcpPolicy", "_globalPolicy", "_workQueue",
      "_globalVmOpManager",    "_localVmOpManager"};
   EXPECT_EQ(names, expected) << text;
   EXPECT_TRUE(nestedAfterGlobal) << text;
   EXPECT_TRUE(nestedAfterQueue) << text;
   EXPECT_NE(text.find("            VmOperationsManager = (object)\n"), std::string::npos) << text;
   EXPECT_NE(text.find("            LocalIsolationPolicy = object\n"), std::string::npos) << text;
   EXPECT_NE(text.find("            LocalVmMonitoringPolicy = object\n"), std::string::npos) << text;
   EXPECT_NE(text.find("\n            LocalVmcpPolicy = object\n                _vmOpManager = "), std::string::npos)
      << text;
}

}  // namespace
