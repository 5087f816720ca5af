#include "tamsk/lib/brask/entityAuthorize/entityAuthorize.h"

#include <map>

#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/tracing.h"

namespace Brask::Authorize {
namespace {

Ref<EntityAccess> Access(std::initializer_list<int> privileges, std::initializer_list<int> roles = {}) {
   Ref<EntityAccess> access(new EntityAccess());
   for (int p : privileges) {
      access->set(p);
   }
   for (int r : roles) {
      access->roles.emplace(r, nullptr);
   }
   return access;
}

class FakeManager : public AuthorizeManager, public System::RWLockableObjectImpl {
public:
   FakeManager() : System::RWLockableObjectImpl(System::kRWLockWriterPreferring) {}
   bool FindPrivilege(const std::string &id, PrivilegeRecord &out) override { return Find(fast, id, out); }
   bool FindPrivilegeLocked(const std::string &id, PrivilegeRecord &out) override {
      EXPECT_TRUE(IsReadLockedByCurrentThread());
      return Find(full, id, out);
   }
   EntityAccess *FindRole(int32_t role) override {
      auto found = roles.find(role);
      return found == roles.end() ? nullptr : found->second.GetPtr();
   }
   std::map<std::string, PrivilegeRecord> fast, full;
   std::map<int32_t, Ref<EntityAccess>> roles;

private:
   static bool Find(const std::map<std::string, PrivilegeRecord> &map, const std::string &id, PrivilegeRecord &out) {
      auto found = map.find(id);
      if (found == map.end()) {
         return false;
      }
      out = found->second;
      return true;
   }
};

class FakeChecker : public PrivilegeChecker, public ObjectImpl {
public:
   void FillEntityRequests(int32_t count, std::vector<EntityRequest> &requests) override {
      EXPECT_EQ(count, 1);
      auto found = chains.find(requests[0].entityId);
      if (found != chains.end()) {
         requests[0].ancestors[0] = found->second.first;
         requests[0].ancestors[1] = found->second.second;
      }
   }
   bool CheckUserPrivilege(const std::string &, AuthEntity *, const std::string &) override {
      ++fallbacks;
      return true;
   }
   void GetAuthorizeManager(Ref<AuthorizeManager> &out) override { out = nullptr; }
   std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> chains;
   int fallbacks = 0;
};

class Entity : public AuthEntity, public ObjectImpl {
public:
   explicit Entity(std::string id, bool qualifies = true) : _id(std::move(id)), _qualifies(qualifies) {}
   std::string GetId() override { return _id; }
   bool QualifiesByItself() override { return _qualifies; }

private:
   std::string _id;
   bool _qualifies;
};

class OtherAuth : public SessionAuthData, public ObjectImpl {
public:
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   void OnSessionClosed() override {}
   std::string GetUserName() override { return "agent"; }
};

class EntityAuthorizeTest : public ::testing::Test {
protected:
   EntityAuthorizeTest() {
      manager->fast["System.View"] = {1, false};
      manager->full["System.Read"] = {2, true};
      manager->fast["Broken"] = {1024, false};
      manager->roles[1] = Access({1});
      manager->roles[2] = Access({2});
      manager->roles[3] = Access({3});
   }
   Ref<Session> MakeSession(SessionAuthData *data) {
      Ref<Session> session(new SessionImpl("s1", -1, nullptr));
      session->SetAuthData(data);
      return session;
   }

   Ref<FakeManager> manager{new FakeManager()};
   Ref<FakeChecker> checker{new FakeChecker()};
   Ref<UserData> user{new UserData("root", 0)};
   Ref<Entity> vm{new Entity("vm-42")};
};

TEST_F(EntityAuthorizeTest, AnonymousSessionlessAndForeignCallers) {
   Ref<AuthorizeManager> global;
   GetGlobalAuthorizeObject(global);
   EXPECT_FALSE(global);
   Ref<PrivilegeChecker> globalChecker;
   GetGlobalPrivilegeChecker(globalChecker);
   EXPECT_FALSE(globalChecker);

   EXPECT_TRUE(CheckEntityPrivilege(nullptr, nullptr, vm.GetPtr(), "System.Anonymous"));
   EXPECT_FALSE(CheckEntityPrivilege(manager.GetPtr(), nullptr, vm.GetPtr(), "System.View"));
   EXPECT_FALSE(CheckEntityPrivilege(manager.GetPtr(), nullptr, vm.GetPtr(), "Unknown.Privilege"));

   Ref<Session> foreign = MakeSession(Ref<OtherAuth>(new OtherAuth()).GetPtr());
   EXPECT_TRUE(CheckEntityPrivilege(manager.GetPtr(), foreign.GetPtr(), vm.GetPtr(), "System.Anonymous"));
   auto recorder = new opentracing::mocktracer::InMemoryRecorder();
   opentracing::mocktracer::MockTracerOptions options;
   options.recorder.reset(recorder);
   auto tracer = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(options));
   Oprel::Tracer::_ptrs[0].store(tracer.get());
   bool granted = CheckEntityPrivilege(manager.GetPtr(), foreign.GetPtr(), vm.GetPtr(), "System.View");
   Oprel::Tracer::_ptrs[0].store(nullptr);
   EXPECT_FALSE(granted);
   ASSERT_EQ(recorder->spans().size(), 1u);
   auto span = recorder->spans()[0];
   EXPECT_EQ(span.operation_name, "CheckEntityPrivilegeByUserData");
   EXPECT_EQ(span.tags["user"], opentracing::Value(std::string()));
   EXPECT_EQ(span.tags["entity"], opentracing::Value(std::string("vm-42")));
   EXPECT_EQ(span.tags["result"], opentracing::Value(false));

   Ref<Session> full =
      MakeSession(Ref<AuthorizeSessionObject>(new AuthorizeSessionObject(user.GetPtr(), true)).GetPtr());
   EXPECT_TRUE(CheckEntityPrivilege(manager.GetPtr(), full.GetPtr(), vm.GetPtr(), "System.View"));
   // Without a privilege checker nothing else can be decided, so it is refused.
   Ref<Session> limited =
      MakeSession(Ref<AuthorizeSessionObject>(new AuthorizeSessionObject(user.GetPtr(), false)).GetPtr());
   EXPECT_FALSE(CheckEntityPrivilege(manager.GetPtr(), limited.GetPtr(), vm.GetPtr(), "System.View"));
}

TEST_F(EntityAuthorizeTest, OwnEntriesInheritedRolesAndTheCache) {
   user->SetEntry("vm-42", {Access({1}), nullptr});
   EXPECT_TRUE(CheckEntityPrivilegeByUserData(manager.GetPtr(), user.GetPtr(), vm.GetPtr(), "System.View", false, false,
                                              checker.GetPtr()));
   // Now cached: no checker needed any more.
   EXPECT_TRUE(CheckEntityPrivilegeByUserData(manager.GetPtr(), user.GetPtr(), vm.GetPtr(), "System.View", false, false,
                                              nullptr));

   Ref<Entity> host(new Entity("host-17"));
   checker->chains["host-17"] = {{"folder-a"}, {"folder-b"}};
   user->SetEntry("folder-a", {nullptr, Access({}, {1, 2})});
   user->SetEntry("folder-b", {nullptr, Access({}, {2, 3})});
   EXPECT_TRUE(CheckEntityPrivilegeByUserData(manager.GetPtr(), user.GetPtr(), host.GetPtr(), "System.View", false,
                                              false, checker.GetPtr()));
   Ref<EntityAccess> merged;
   ASSERT_TRUE(user->FindCached("host-17", merged));
   std::vector<int32_t> roles;
   for (const auto &role : merged->roles) {
      roles.push_back(role.first);
   }
   EXPECT_EQ(roles, (std::vector<int32_t>{1, 2, 3}));
   EXPECT_TRUE(merged->test(1) && merged->test(2) && merged->test(3));
   EXPECT_FALSE(merged->test(4));

   // No access anywhere: cached empty and refused; the fallback asks the checker once.
   Ref<Entity> orphan(new Entity("ds-1"));
   checker->chains["ds-1"] = {{"folder-c"}, {}};
   EXPECT_FALSE(CheckEntityPrivilegeByUserData(manager.GetPtr(), user.GetPtr(), orphan.GetPtr(), "System.View", false,
                                               true, checker.GetPtr()));
   EXPECT_EQ(checker->fallbacks, 1);
   ASSERT_TRUE(user->FindCached("ds-1", merged));
   EXPECT_EQ(merged.GetPtr(), GetEmptyEntityAccess());
}

TEST_F(EntityAuthorizeTest, TheParentRuleAndCatalogueErrors) {
   Ref<Entity> child(new Entity("vm-7", false));
   checker->chains["vm-7"] = {{"folder-a"}, {}};
   user->SetEntry("vm-7", {Access({2}), nullptr});
   EXPECT_FALSE(CheckEntityPrivilegeByUserData(manager.GetPtr(), user.GetPtr(), child.GetPtr(), "System.Read", false,
                                               false, checker.GetPtr()));
   user->SetEntry("folder-a", {Access({2}), nullptr});
   EXPECT_TRUE(CheckEntityPrivilegeByUserData(manager.GetPtr(), user.GetPtr(), child.GetPtr(), "System.Read", false,
                                              false, checker.GetPtr()));

   try {
      CheckEntityPrivilegeByUserData(manager.GetPtr(), user.GetPtr(), vm.GetPtr(), "No.Such", false, false,
                                     checker.GetPtr());
      FAIL();
   } catch (const AuthPrivilegeNotFoundException &e) {
      EXPECT_EQ(e.GetMessage(), "Authorize Exception");
      EXPECT_EQ(e.GetPrivilege(), "No.Such");
   }
   user->SetEntry("vm-42", {Access({1}), nullptr});
   EXPECT_THROW(CheckEntityPrivilegeByUserData(manager.GetPtr(), user.GetPtr(), vm.GetPtr(), "Broken", false, false,
                                               checker.GetPtr()),
                std::out_of_range);
}

}  // namespace
}  // namespace Brask::Authorize
