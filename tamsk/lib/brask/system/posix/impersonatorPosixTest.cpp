#include "tamsk/lib/brask/system/posix/impersonatorPosix.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

std::vector<gid_t> Groups() {
   std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
   groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
   std::sort(groups.begin(), groups.end());
   return groups;
}

class ImpersonatorTest : public ::testing::Test {
protected:
   void SetUp() override {
      if (geteuid() != 0) {
         GTEST_SKIP() << "impersonation tests need root";
      }
      for (const char *name : {"USER", "HOME", "SHELL"}) {
         const char *value = getenv(name);
         _saved.emplace_back(name, value ? value : "");
      }
      GetSystemFactory()->CreateImpersonator(&_impersonator);
   }
   void TearDown() override {
      for (const auto &[name, value] : _saved) {
         setenv(name.c_str(), value.c_str(), 1);
      }
   }

   Ref<Impersonator> _impersonator;
   std::vector<std::pair<std::string, std::string>> _saved;
};

TEST_F(ImpersonatorTest, SwitchesOnlyTheCallingThread) {
   std::promise<void> switched;
   std::promise<void> checked;
   uid_t seenUid = 0;
   gid_t seenGid = 0;
   std::string seenName;
   std::string backName;
   std::thread worker([&] {
      _impersonator->Impersonate("nobody", nullptr);
      seenUid = geteuid();
      seenGid = getegid();
      seenName = _impersonator->GetCurrentUserName();
      switched.set_value();
      checked.get_future().wait();
      _impersonator->StopImpersonating();
      backName = _impersonator->GetCurrentUserName();
   });
   switched.get_future().wait();
   // This thread keeps its identity while the other one is switched.
   EXPECT_EQ(geteuid(), 0u);
   EXPECT_EQ(getegid(), 0u);
   checked.set_value();
   worker.join();
   EXPECT_EQ(seenUid, 65534u);
   EXPECT_EQ(seenGid, 65534u);
   EXPECT_EQ(seenName, "nobody");
   EXPECT_EQ(backName, "root");
   EXPECT_EQ(geteuid(), 0u);
   EXPECT_STREQ(getenv("USER"), "root");
   EXPECT_STREQ(getenv("HOME"), "/root");
}

TEST_F(ImpersonatorTest, GivenRecordIsUsedAndKept) {
   Ref<AuthTokenHelper> record;
   CreateAuthToken("nobody", &record);
   ASSERT_TRUE(record);
   std::thread worker([&] {
      EXPECT_TRUE(_impersonator->Impersonate("ignored-name", record.GetPtr()));
      EXPECT_EQ(geteuid(), 65534u);
      EXPECT_STREQ(getenv("USER"), "nobody");
      _impersonator->StopImpersonating();
   });
   worker.join();
   EXPECT_EQ(record->GetRefCount(), 1u);
}

// Without the right to change user ids, the last step fails after the group steps were done; the
// result is an exit code for the death test.
int ImpersonateWithoutSetuid(Impersonator &impersonator) {
   __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
   __user_cap_data_struct data[2];
   if (syscall(SYS_capget, &header, data) != 0) {
      return 10;
   }
   data[0].effective &= ~(1u << CAP_SETUID);
   data[0].permitted &= ~(1u << CAP_SETUID);
   if (syscall(SYS_capset, &header, data) != 0) {
      return 11;
   }
   std::vector<gid_t> before = Groups();
   try {
      impersonator.Impersonate("nobody", nullptr);
      return 12;
   } catch (const SystemException &e) {
      if (e.GetError() != EPERM) {
         return 13;
      }
   }
   if (getegid() != 0 || getgid() != 0 || Groups() != before) {
      return 14;
   }
   return 0;
}

TEST_F(ImpersonatorTest, FailedSwitchIsUndone) {
   EXPECT_EXIT(_exit(ImpersonateWithoutSetuid(*_impersonator)), ::testing::ExitedWithCode(0), "");
}

TEST_F(ImpersonatorTest, UnknownUserIsThrown) {
   try {
      _impersonator->Impersonate("ravik-no-such-user", nullptr);
      ADD_FAILURE() << "impersonated a missing user";
   } catch (const SystemException &e) {
      EXPECT_EQ(e.GetError(), ENOENT);
   }
   EXPECT_EQ(geteuid(), 0u);
}

}  // namespace
}  // namespace Brask::System
