/*
 * Tests request contexts, the thread's current activation, the adapter server slot and session
 * identifiers. The reference counts expected here include the one held by the test's own Ref, so 2
 * means that a slot holds one more. Tests that fill a slot empty it again before they end, because
 * the slots outlive a test and would otherwise pass their content on to the next one.
 */
#include "tamsk/lib/public/pektra/activation.h"

#include <gtest/gtest.h>

#include <set>

#include "tamsk/lib/pektra/localAdapterServer.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"

namespace Pektra {
namespace {

// Uses the short constructor with neither object, method nor session, which is enough to test
// counting and defaults.
Brask::Ref<Activation> MakeActivation() {
   return Brask::Ref<Activation>(new Activation(nullptr, nullptr, MethodArgs(), nullptr, nullptr, nullptr, nullptr));
}

// Reads the value as a string without checking its type, so use it only for keys filled through
// Box.
std::string Text(RequestContext *context, const std::string &key) {
   Brask::Ref<Any> value = context->GetValue(key);
   return value ? static_cast<Primitive<std::string> *>(value.GetPtr())->GetValue() : "(none)";
}

Brask::Ref<Any> Box(const std::string &text) { return Brask::Ref<Any>(new Primitive<std::string>(text)); }

TEST(RequestContexts, SetValueInsertsRemovesAndRefusesOverwrites) {
   Brask::Ref<RequestContext> context;
   CreateRequestContext(context);
   // Null means remove, and removing a key that is not there is no error.
   context->SetValue("absent", nullptr);
   context->SetValue("a", Box("1").GetPtr());
   ExpectThrowMessage<Brask::AlreadyExistsException>([&] { context->SetValue("a", Box("2").GetPtr()); },
                                                     "Already Exists");
   EXPECT_EQ(Text(context.GetPtr(), "a"), "1") << "the old value stays";
   context->SetValue("a", nullptr);
   std::set<std::string> keys;
   context->GetKeysLocked(keys);
   EXPECT_TRUE(keys.empty());

   context->SetValue("b", Box("3").GetPtr());
   context->SetUserAgent("agent/1");
   context->SetClientCookie("cookie-1");
   // ClearValues drops the keyed values only; user agent and client cookie stay.
   context->ClearValues();
   EXPECT_FALSE(context->GetValue("b"));
   EXPECT_EQ(context->GetUserAgent(), "agent/1");
   EXPECT_EQ(context->GetClientCookie(), "cookie-1");
}

TEST(RequestContexts, MergeSetsThisContextOverTheBase) {
   Brask::Ref<RequestContext> top;
   Brask::Ref<RequestContext> base;
   CreateRequestContext(top);
   CreateRequestContext(base);
   top->SetValue("a", Box("1").GetPtr());
   base->SetValue("a", Box("2").GetPtr());
   base->SetValue("b", Box("3").GetPtr());
   base->SetUserAgent("base-agent");

   Brask::Ref<RequestContext> merged;
   // For a, held by both, the value of the context that Merge is called on wins over the
   // argument's; b comes from the base alone.
   top->Merge(base.GetPtr(), merged);
   EXPECT_EQ(Text(merged.GetPtr(), "a"), "1");
   EXPECT_EQ(Text(merged.GetPtr(), "b"), "3");
   EXPECT_EQ(merged->GetUserAgent(), "base-agent") << "an empty user agent keeps the base's";
   EXPECT_EQ(Text(base.GetPtr(), "a"), "2") << "the inputs stay";
   EXPECT_EQ(Text(top.GetPtr(), "b"), "(none)");

   // merged still holds the earlier result, and b must not survive from it. A null base counts as
   // empty.
   top->Merge(nullptr, merged);
   EXPECT_EQ(Text(merged.GetPtr(), "a"), "1");
   EXPECT_EQ(Text(merged.GetPtr(), "b"), "(none)");

   class OtherContext : public RequestContextImpl {};
   Brask::Ref<RequestContext> other(new OtherContext());
   EXPECT_NO_THROW(top->Merge(other.GetPtr(), merged)) << "a subclass is still the implementation";
}

TEST(RequestContexts, HolderOfKeyTokensNeedASigningKey) {
   Brask::Ref<RequestContext> context;
   CreateRequestContext(context);
   AuthnInfo before;
   // A recognisable lifetime that shows later whether the refused SetAuthnInfo left the old info
   // in place.
   before.lifetime = 17;
   context->SetAuthnInfo(before);
   AuthnInfo info;
   info.token = std::make_shared<SecurityToken>(SecurityToken::kHolderOfKey, "<saml2:Assertion/>");
   info.lifetime = 300;
   ExpectThrowMessage<Brask::InvalidArgumentException>(
      [&] { context->SetAuthnInfo(info); },
      "Incomplete AuthnInfo: a Signing Key must be provided with Holder-of-Key tokens");
   EXPECT_EQ(context->CopyAuthnInfo().lifetime, 17) << "nothing changes";
   // Only the token's kind changes, still without a signing key, so the kind alone decides whether
   // a key is demanded.
   info.token = std::make_shared<SecurityToken>(2, "<saml2:Assertion/>");
   context->SetAuthnInfo(info);
   EXPECT_EQ(context->CopyAuthnInfo().lifetime, 300) << "a bearer token needs no key";

   // A merge carries the token over through the same check.
   Brask::Ref<RequestContext> merged;
   context->Merge(nullptr, merged);
   EXPECT_EQ(merged->GetAuthnInfo().token->GetKind(), 2);
}

TEST(Activations, TheCurrentActivationHoldsOneReference) {
   Brask::Ref<Activation> a = MakeActivation();
   Brask::Ref<Activation> b = MakeActivation();
   SetCurrentActivation(a.GetPtr());
   EXPECT_EQ(a->GetRefCount(), 2u);
   SetCurrentActivation(a.GetPtr());
   EXPECT_EQ(a->GetRefCount(), 2u) << "already current: unchanged";
   SetCurrentActivation(b.GetPtr());
   EXPECT_EQ(a->GetRefCount(), 1u);
   EXPECT_EQ(GetCurrentActivation(), b.GetPtr());
   // Emptying the slot releases b, which is left with the test's own reference.
   SetCurrentActivation(nullptr);
   EXPECT_EQ(b->GetRefCount(), 1u);
}

TEST(Activations, ScopesRestoreWhatTheyAreGiven) {
   Brask::Ref<Activation> outer = MakeActivation();
   Brask::Ref<Activation> inner = MakeActivation();
   SetCurrentActivation(outer.GetPtr());
   {
      // Being installed takes inner from 1 to 2. outer stays at 2, as its slot reference is set
      // aside for the restore instead of released.
      ActivationScope scope(inner.GetPtr(), outer.GetPtr());
      EXPECT_EQ(GetCurrentActivation(), inner.GetPtr());
      EXPECT_EQ(inner->GetRefCount(), 2u);
      EXPECT_EQ(outer->GetRefCount(), 2u) << "the saved reference stays";
   }
   EXPECT_EQ(GetCurrentActivation(), outer.GetPtr());
   EXPECT_EQ(inner->GetRefCount(), 1u);
   EXPECT_EQ(outer->GetRefCount(), 2u);
   {
      // Nothing is switched here, but the scope takes a third reference to balance the one its end
      // releases.
      ActivationScope scope(outer.GetPtr(), outer.GetPtr());
      EXPECT_EQ(outer->GetRefCount(), 3u);
   }
   EXPECT_EQ(GetCurrentActivation(), outer.GetPtr());
   EXPECT_EQ(outer->GetRefCount(), 2u) << "already current and restored: unchanged";
   {
      // Without a restore the slot gives up outer at once, from 2 to 1, and is left empty at the
      // end.
      ActivationScope scope(inner.GetPtr(), nullptr);
      EXPECT_EQ(outer->GetRefCount(), 1u);
   }
   EXPECT_EQ(GetCurrentActivation(), nullptr) << "restore none";
   EXPECT_EQ(inner->GetRefCount(), 1u);
}

TEST(Activations, InternalActivationsCarryNoRawRequest) {
   Brask::Ref<Activation> internal = MakeActivation();
   // The short constructor passes a null raw request, and the getter must still give an empty
   // text.
   EXPECT_EQ(internal->GetRawRequest(), "");
   EXPECT_EQ(internal->GetClockTolerance(), 0);
   for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(internal->GetFlag(i), 0) << i;
   }
   Brask::Ref<Activation> served(new Activation(nullptr, nullptr, MethodArgs(), nullptr, nullptr, nullptr, nullptr,
                                                std::make_shared<const std::string>("<body/>"), 600));
   EXPECT_EQ(served->GetRawRequest(), "<body/>");
   EXPECT_EQ(served->GetClockTolerance(), 600);
}

TEST(Activations, TheAdapterServerSlotKeepsOneReference) {
   Brask::Ref<LocalAdapterServer> server(new LocalAdapterServer());
   SetAdapterServer(server.GetPtr());
   // The second call adds a reference and drops one on the same server, so the count is 2 and not
   // 3.
   SetAdapterServer(server.GetPtr());
   EXPECT_EQ(server->GetRefCount(), 2u);
   EXPECT_EQ(GetAdapterServer(), server.GetPtr());
   SetAdapterServer(nullptr);
   EXPECT_EQ(server->GetRefCount(), 1u);
   EXPECT_EQ(GetAdapterServer(), nullptr);
}

TEST(Activations, SessionKeysAreFresh) {
   Brask::Ref<Brask::Session> session(new Brask::SessionImpl("s-17", -1, nullptr));
   std::string first = FormatSession(session.GetPtr());
   std::string second = FormatSession(session.GetPtr());
   // rfind at position 0 checks that the text starts with the session part; the UUID after it
   // makes two calls differ.
   EXPECT_EQ(first.rfind("session[s-17]", 0), 0u) << first;
   EXPECT_GT(first.size(), std::string("session[s-17]").size());
   EXPECT_NE(first, second);
}

}  // namespace
}  // namespace Pektra
