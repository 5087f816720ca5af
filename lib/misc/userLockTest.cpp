/*
 * Exercises the locks from one thread, from competing threads and in death tests. The first tests
 * cover re-entry, exclusion and the race to install a singleton. The death tests destroy held
 * locks in a child process and compare its stderr with the expected dump and panic text, so they
 * depend on the exact wording and order of the dump lines.
 */
#include "lib/misc/userLock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "lib/log/log.h"

namespace {

TEST(UserLock, OwnerReacquiresWithoutBlocking) {
   MXUserExclLock *excl = MXUser_CreateExclLock("testExcl", 0x100);
   MXUserRecLock *rec = MXUser_CreateRecLock(nullptr, 0x200);
   MXUser_AcquireExclLock(excl);
   MXUser_AcquireExclLock(excl);
   MXUser_AcquireRecLock(rec);
   MXUser_AcquireRecLock(rec);
   // Each lock was taken twice and needs two releases; with only one, the thread below would block
   // and the join would never return.
   MXUser_ReleaseExclLock(excl);
   MXUser_ReleaseExclLock(excl);
   MXUser_ReleaseRecLock(rec);
   MXUser_ReleaseRecLock(rec);
   // Both are free again: another thread takes them.
   std::thread other([&] {
      MXUser_AcquireExclLock(excl);
      MXUser_AcquireRecLock(rec);
      MXUser_ReleaseRecLock(rec);
      MXUser_ReleaseExclLock(excl);
   });
   other.join();
   MXUser_DestroyExclLock(excl);
   MXUser_DestroyRecLock(rec);
   MXUser_DestroyExclLock(nullptr);
   MXUser_DestroyRecLock(nullptr);
}

TEST(UserLock, LockExcludesOtherThreads) {
   MXUserExclLock *lock = MXUser_CreateExclLock("counterLock", 0x300);
   long counter = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < 2000; ++i) {
            MXUser_AcquireExclLock(lock);
            // Reading and writing in separate steps lets overlapping threads lose updates. Only
            // real exclusion gives 4 * 2000 = 8000.
            long seen = counter;
            counter = seen + 1;
            MXUser_ReleaseExclLock(lock);
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(counter, 8000);
   MXUser_DestroyExclLock(lock);
}

TEST(UserLock, SingletonRaceLeavesOneLock) {
   // A fresh pointer in each round repeats the race, which a single round might not hit.
   for (int round = 0; round < 20; ++round) {
      MXUserRecLock *shared = nullptr;
      std::vector<MXUserRecLock *> seen(6);
      std::vector<std::thread> threads;
      for (size_t t = 0; t < seen.size(); ++t) {
         // The index is captured by value because the loop goes on changing t while the threads
         // run.
         threads.emplace_back([&, t] { seen[t] = MXUser_CreateSingletonRecLock(&shared, "singleton", 0x400); });
      }
      for (auto &t : threads) {
         t.join();
      }
      for (MXUserRecLock *lock : seen) {
         EXPECT_EQ(lock, shared);
      }
      // One destroy is enough: threads that lost the race have already destroyed their own lock.
      MXUser_DestroyRecLock(shared);
   }
   MXUserExclLock *excl = nullptr;
   MXUserExclLock *first = MXUser_CreateSingletonExclLock(&excl, "singleExcl", 1);
   // The pointer is set by now, so this call returns the stored lock without creating one.
   EXPECT_EQ(MXUser_CreateSingletonExclLock(&excl, "singleExcl", 1), first);
   MXUser_DestroyExclLock(excl);
}

// Death tests match only the child's stderr, so the log lines have to be sent there.
void ToStderr(int, char *line) { fputs(line, stderr); }

TEST(UserLockDeathTest, DestroyingAHeldLockDumpsAndPanics) {
   EXPECT_DEATH(
      {
         Log_InitWithCustom(nullptr, ToStderr, 150);
         MXUserExclLock *lock = MXUser_CreateExclLock("heldLock", 0xF0007086);
         MXUser_AcquireExclLock(lock);
         MXUser_DestroyExclLock(lock);
      },
      "MXUserDumpExclLock: Exclusive lock @ [0-9A-F]+\n\tsignature 0x4[0-9A-F]{7}\n\tname "
      "heldLock\n\trank 0xF0007086\n\tserial number [0-9]+\n\tlock count 1\n\taddress of owner "
      "data [0-9A-F]+\n.*MXUser_DestroyExclLock: Destroy of an acquired exclusive lock");
   // Two acquisitions give the lock count of 2, while the reference count is already 0 because
   // destroying drops it before the check. The leading digit 2 of the signature is the recursive
   // kind.
   EXPECT_DEATH(
      {
         Log_InitWithCustom(nullptr, ToStderr, 150);
         MXUserRecLock *lock = MXUser_CreateRecLock(nullptr, 0xFF000002);
         MXUser_AcquireRecLock(lock);
         MXUser_AcquireRecLock(lock);
         MXUser_DestroyRecLock(lock);
      },
      "Recursive lock @ [0-9A-F]+\n\tsignature 0x2[0-9A-F]{7}\n\tname R-[0-9A-F]+\n\trank "
      "0xFF000002\n.*\treference count 0\n\tlock count 2\n.*MXUserCondDestroyRecLock: Destroy of an "
      "acquired recursive lock");
}

}  // namespace
