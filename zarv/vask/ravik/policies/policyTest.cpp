// The policy base's enable/disable protocol and the dump-line form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/writer.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/policies/policy.h"

namespace {

using Brask::Ref;
using Vask::Policies::DumpField;
using Vask::Policies::Policy;

// Counts the hook calls and lets a test choose their answer, so the base class's decision to call
// a hook can be told apart from the hook's result.
class CountingPolicy : public Policy {
public:
   bool OnEnable() override {
      ++enables;
      return answer;
   }
   bool OnDisable() override {
      ++disables;
      return answer;
   }
   bool answer = true;
   int enables = 0;
   int disables = 0;
};

// A switch to the state already held answers false without calling the hook, which is why the
// counters stay at 0 and 1 after the refused calls.
TEST(PolicyBase, SwitchesOnlyFromTheOtherState) {
   CountingPolicy policy;
   EXPECT_EQ(policy.GetState(), Policy::DISABLED);
   EXPECT_FALSE(policy.Disable());
   EXPECT_EQ(policy.disables, 0);
   EXPECT_TRUE(policy.Enable());
   EXPECT_EQ(policy.GetState(), Policy::ENABLED);
   EXPECT_FALSE(policy.Enable());
   EXPECT_EQ(policy.enables, 1);
   EXPECT_TRUE(policy.Disable());
   EXPECT_EQ(policy.GetState(), Policy::DISABLED);
   EXPECT_EQ(policy.disables, 1);
}

// The state moves only after the hook has answered true. Two failed enables therefore call the
// hook twice, and a failed disable leaves the policy ENABLED.
TEST(PolicyBase, AFailedHookLeavesTheStateForTheNextTry) {
   CountingPolicy policy;
   policy.answer = false;
   EXPECT_FALSE(policy.Enable());
   EXPECT_FALSE(policy.Enable());
   EXPECT_EQ(policy.enables, 2);
   EXPECT_EQ(policy.GetState(), Policy::DISABLED);
   policy.answer = true;
   EXPECT_TRUE(policy.Enable());
   policy.answer = false;
   EXPECT_FALSE(policy.Disable());
   EXPECT_EQ(policy.GetState(), Policy::ENABLED);
}

class Named : public Brask::ObjectImpl {};

// Covers the forms for bool, text and reference, with the last argument giving the number of
// leading spaces. A null reference prints as NULL.
TEST(PolicyBase, DumpLines) {
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   DumpField("_isolated", true, *writer, 8);
   DumpField("_enabled", false, *writer, 0);
   DumpField("\nMODULE", "Policy Management", *writer, 0);
   DumpField("_name", std::string("GlobalPolicy"), *writer, 4);
   Ref<Named> empty;
   DumpField("_cache", empty, *writer, 4);
   EXPECT_EQ(writer->GetString(),
             "        _isolated = true\n"
             "_enabled = false\n"
             "\nMODULE = Policy Management\n"
             "    _name = GlobalPolicy\n"
             "    _cache = NULL\n");

   Ref<Named> object(new Named());
   Ref<Brask::StringWriter> address = Brask::CreateStringWriter();
   DumpField("_cache", object, *address, 0);
   std::string text = address->GetString();
   EXPECT_EQ(text.rfind("_cache = 0x", 0), 0u) << text;
   EXPECT_EQ(text.back(), '\n');
   // "_cache = " is 9 characters long, so the parse starts at "0x"; base 16 accepts that prefix
   // and stops at the newline.
   EXPECT_NE(std::stoull(text.substr(9), nullptr, 16), 0u);
}

// The header stands at the given indentation and the state 4 deeper, so an indentation of 4 gives
// columns 4 and 8.
TEST(PolicyBase, BaseClassDump) {
   CountingPolicy policy;
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   Vask::Notifications::DumpStateChange request(Ref<Brask::Writer>(writer.GetPtr()), 0);
   policy.Dump(request, 4);
   policy.Enable();
   policy.Dump(request, 0);
   EXPECT_EQ(writer->GetString(),
             "    Policy = (object)\n"
             "        _state = DISABLED\n"
             "Policy = (object)\n"
             "    _state = ENABLED\n");
}

}  // namespace
