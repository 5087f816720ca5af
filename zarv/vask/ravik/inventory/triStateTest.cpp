/*
 * Exercises the three conditions of a TriState (unset, null, holding a value) and the single-byte
 * TriBool. A helper turns the expected exception into its text, so each refused read is checked by
 * its exact message.
 */
#include "zarv/vask/ravik/inventory/triState.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Vask::TriBool;
using Vask::TriState;

// Catches NotInitializedException only; any other exception escapes and fails the test. The result
// "nothing" means that the call returned normally.
std::string Thrown(const std::function<void()> &call) {
   try {
      call();
   } catch (const Brask::NotInitializedException &e) {
      return e.what();
   }
   return "nothing";
}

TEST(TriStateTest, UnsetAndNullHaveNoValue) {
   TriState<std::string> field;
   EXPECT_EQ(Thrown([&] { field.GetValue(); }), "GetValue: TriState value not set");
   EXPECT_EQ(Thrown([&] { field.ToOptional(); }), "TriStateToOptional: TriState value not set");
   // Unset differs from null: comparing an unset field with nullopt throws, while after SetNull
   // the same comparison is true.
   EXPECT_EQ(Thrown([&] { (void)field.Equals(std::nullopt); }), "TriState value not set");
   field.SetNull();
   EXPECT_TRUE(field.IsNull());
   EXPECT_EQ(Thrown([&] { field.GetValue(); }), "TriState value is NULL");
   EXPECT_FALSE(field.ToOptional().has_value());
   EXPECT_TRUE(field.Equals(std::nullopt)) << "null equals absent";
   EXPECT_FALSE(field.Equals(std::string("a")));
   field.SetValue("a");
   EXPECT_EQ(field.GetValue(), "a");
   EXPECT_TRUE(field.Equals(std::string("a")));
   EXPECT_FALSE(field.Equals(std::string("b")));
   EXPECT_FALSE(field.Equals(std::nullopt));
   EXPECT_EQ(*field.ToOptional(), "a");
}

TEST(TriStateTest, TriBoolIsOneSignedByte) {
   static_assert(sizeof(TriBool) == 1);
   TriBool flag;
   EXPECT_FALSE(flag.IsSet());
   // Unset is the raw value -1, so a flag set to false still counts as set.
   EXPECT_EQ(flag.Raw(), -1);
   flag.Set(false);
   EXPECT_TRUE(flag.IsSet());
   EXPECT_FALSE(flag.IsTrue());
   flag = true;
   EXPECT_EQ(flag.Raw(), 1);
}

}  // namespace
