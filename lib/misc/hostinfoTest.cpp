#include "lib/misc/hostinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/misc/id.h"

namespace {

TEST(Hostinfo, KernelAndSimulatedHostAnswers) {
   EXPECT_FALSE(Hostinfo_IsHypervisorKernel());
   EXPECT_EQ(Hostinfo_IsSimulatedHost(), access(HOSTINFO_SIMULATED_HOST_MARKER, F_OK) == 0);
   // Decided once: asking again gives the same answer.
   EXPECT_EQ(Hostinfo_IsSimulatedHost(), Hostinfo_IsSimulatedHost());
   uint64_t a = Hostinfo_MonotonicNanos();
   uint64_t b = Hostinfo_MonotonicNanos();
   EXPECT_LE(a, b);
}

TEST(Hostinfo, ModulePaths) {
   EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);
   char *self = Hostinfo_GetModulePath(1);
   ASSERT_NE(self, nullptr);
   EXPECT_NE(std::string(self).find("brask_main_test"), std::string::npos) << self;
   char *rooted = Hostinfo_GetModulePath(0);
   ASSERT_NE(rooted, nullptr);
   EXPECT_STREQ(rooted, self);
   char *module = Hostinfo_GetModuleOfAddress(reinterpret_cast<const void *>(&Hostinfo_ProcessExists));
   ASSERT_NE(module, nullptr);
   // The loader names the main program as it was started, so only the file name is compared.
   EXPECT_NE(std::string(module).find("brask_main_test"), std::string::npos) << module;
   free(module);
   free(rooted);
   free(self);
}

TEST(Hostinfo, ProcessExists) {
   EXPECT_EQ(Hostinfo_ProcessExists(getpid()), 1);
   EXPECT_EQ(Hostinfo_ProcessExists(1), 1);  // exists, whether or not we may signal it
   pid_t child = fork();
   if (child == 0) _exit(0);
   ASSERT_GT(child, 0);
   ASSERT_EQ(waitpid(child, nullptr, 0), child);
   EXPECT_EQ(Hostinfo_ProcessExists(child), 0);
}

TEST(Hostinfo, MachineIdIsStableAndHashesTheHostName) {
   uint32_t hash1, hash2;
   uint64_t hw1, hw2;
   Hostinfo_MachineID(&hash1, &hw1);
   Hostinfo_MachineID(&hash2, &hw2);
   EXPECT_EQ(hash1, hash2);
   EXPECT_EQ(hw1, hw2);
   char *name = Hostinfo_GetFullHostName();
   ASSERT_NE(name, nullptr);
   uint32_t expected = 5381;
   for (const char *p = name; *p; p++) expected = expected * 33 + static_cast<unsigned char>(*p);
   free(name);
   EXPECT_EQ(hash1, expected);
   // Only the six address bytes are used.
   EXPECT_EQ(hw1 >> 48, 0u);
}

TEST(Id, PrivilegeQueries) {
   EXPECT_FALSE(Id_IsPrivilegedProcess());
   uid_t euid = geteuid();
   uid_t saved = Id_EnterRoot();
   if (euid == 0) {
      EXPECT_EQ(saved, static_cast<uid_t>(-1));
   } else {
      EXPECT_EQ(saved, euid);
   }
   Id_LeaveRoot(saved);
   EXPECT_EQ(geteuid(), euid);
}

}  // namespace
