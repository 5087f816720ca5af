/*
 * Checks that scoped thread values nest, move between keys and win over a stub's values in a
 * merge. The first two tests set values on the thread that runs them, whose context then stays
 * until that thread ends. The last one starts a thread of its own, because it must see the state
 * before any value was set.
 */
#include "tamsk/lib/pektra/threadRequestContext.h"

#include <gtest/gtest.h>

#include <thread>

namespace Pektra {
namespace {

using ThreadRequestContext::GetValue;
using ThreadRequestContext::ScopedValue;

// Gives "(none)" for a missing context or key, where GetValue gives empty text. The cast is
// unchecked, so the key must hold text.
std::string Text(RequestContext *context, const std::string &key) {
   Brask::Ref<Any> value = context ? context->GetValue(key) : nullptr;
   return value ? static_cast<Primitive<std::string> *>(value.GetPtr())->GetValue() : "(none)";
}

TEST(ThreadRequestContexts, NestedScopesRestoreTheOuterValue) {
   {
      ScopedValue outer("operationID", "outer");
      {
         ScopedValue inner("operationID", "inner");
         EXPECT_EQ(GetValue("operationID"), "inner");
      }
      EXPECT_EQ(GetValue("operationID"), "outer");
   }
   EXPECT_EQ(GetValue("operationID"), "");
}

TEST(ThreadRequestContexts, SetMovesAScopeFromKeyToKey) {
   ScopedValue outer("opID", "before");
   {
      ScopedValue scope("opID", "first");
      scope.Set("opID", "second");
      EXPECT_EQ(GetValue("opID"), "second");
      scope.Set("realUser", "user-7");
      EXPECT_EQ(GetValue("opID"), "before") << "the old key is restored";
      EXPECT_EQ(GetValue("realUser"), "user-7");
   }
   EXPECT_EQ(GetValue("realUser"), "");
   EXPECT_EQ(GetValue("opID"), "before");
   // An inactive scope becomes active through Set. It saves "before" and ends ahead of outer,
   // since locals are destroyed in reverse order.
   ScopedValue late;
   late.Set("opID", "late");
   EXPECT_EQ(GetValue("opID"), "late");
}

TEST(ThreadRequestContexts, TheThreadsValuesGoOutOverTheStubs) {
   std::thread([] {
      Brask::Ref<RequestContext> stub;
      CreateRequestContext(stub);
      stub->SetValue("operationID", Brask::Ref<Any>(new Primitive<std::string>("stub-op")).GetPtr());
      stub->SetValue("extra", Brask::Ref<Any>(new Primitive<std::string>("x")).GetPtr());
      EXPECT_FALSE(ThreadRequestContext::GetMerged(nullptr)) << "a fresh thread and no stub context";
      // The thread has no context yet, so the stub's own object comes back.
      EXPECT_EQ(ThreadRequestContext::GetMerged(stub.GetPtr()), stub);
      ScopedValue scope("operationID", "thread-op");
      Brask::Ref<RequestContext> merged = ThreadRequestContext::GetMerged(stub.GetPtr());
      EXPECT_EQ(Text(merged.GetPtr(), "operationID"), "thread-op");
      EXPECT_EQ(Text(merged.GetPtr(), "extra"), "x");
      // Merging must leave the stub's context as it was, since later calls use it too.
      EXPECT_EQ(Text(stub.GetPtr(), "operationID"), "stub-op");
      EXPECT_EQ(ThreadRequestContext::GetMerged(nullptr).GetPtr(), ThreadRequestContext::Get());
   }).join();
}

}  // namespace
}  // namespace Pektra
