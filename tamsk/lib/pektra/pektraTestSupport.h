#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs fn and checks that it throws E with exactly the message text.
template <class E, class Fn>
void ExpectThrowMessage(Fn &&fn, const std::string &message) {
   try {
      fn();
      ADD_FAILURE() << "no exception, expected: " << message;
   } catch (const E &e) {
      EXPECT_EQ(e.GetMessage(), message);
   }
}
