#include "lib/misc/libPanic.h"

#include <signal.h>
#include <stdio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

void ReturningPanic(const char *fmt, va_list args) {
   vfprintf(stderr, fmt, args);
   fputs("[returned]", stderr);
}

// A program that links the library without the runtime still stops, and still says why.
TEST(LibPanicDeathTest, WithNothingInstalledTheMessageGoesToStandardErrorAndTheProcessAborts) {
   EXPECT_EXIT(
      {
         LibPanic_SetFunction(nullptr);
         LibPanic("VERIFY %s:%d\n", "misc/bitVector.c", 27);
      },
      KilledBySignal(SIGABRT), AllOf(HasSubstr("VERIFY misc/bitVector.c:27\n"), Not(HasSubstr("Panic:"))));
}

TEST(LibPanicDeathTest, AnInstalledFunctionThatReturnsStillEndsTheProcess) {
   EXPECT_EXIT(
      {
         LibPanic_SetFunction(ReturningPanic);
         LibPanic("%s: Failure!\n", "UUIDCreateRandom");
      },
      KilledBySignal(SIGABRT), HasSubstr("UUIDCreateRandom: Failure!\n[returned]"));
}

}  // namespace
