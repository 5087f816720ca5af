#include "tamsk/lib/brask/authorize/userDirectoryPosix.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <functional>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Brask::Authorize {
namespace {

const char kPasswd[] =
   "root:x:0:0:root:/root:/bin/bash\n"
   "ravikalice:x:4001:4001:Alice Example,,,:/home/alice:/bin/bash\n"
   "ravikbob:x:4002:4100:Bob Builder:/home/bob:/sbin/nologin\n"
   "ravikcarol:x:4003:4003::/home/carol:/bin/false\n";
const char kGroup[] =
   "root:x:0:\n"
   "ravikalice:x:4001:\n"
   "ravikstaff:x:4100:\n"
   "ravikops:x:4200:ravikalice,ravikcarol\n";

// Runs the checks in a child whose mount namespace shows the accounts above as the host's
// databases; the child reports the first failing line on stderr.
#define REQUIRE(cond)                                                            \
   do {                                                                          \
      if (!(cond)) {                                                             \
         std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
         return 1;                                                               \
      }                                                                          \
   } while (0)

void RunWithAccounts(const std::function<int(UserDirectoryPosix &)> &body) {
   TempDir dir;
   std::string passwd = dir.Write("passwd", kPasswd);
   std::string group = dir.Write("group", kGroup);
   // Only the files: other sources would add accounts of their own to the walks.
   std::string nsswitch = dir.Write("nsswitch.conf", "passwd: files\ngroup: files\n");
   int rc = RunInMountNamespace([&] {
      if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
          mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
          mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
         return 100;
      }
      try {
         auto directory = MakeRef<UserDirectoryPosix>("root", false);
         return body(*directory);
      } catch (const std::exception &e) {
         std::fprintf(stderr, "unexpected exception: %s\n", e.what());
         return 2;
      }
   });
   if (rc < 0) {
      GTEST_SKIP() << "account fixtures need root and a private mount namespace";
   }
   EXPECT_EQ(rc, 0) << "see the child's message above";
}

std::vector<std::string> Names(const std::vector<Ref<UserResult>> &results) {
   std::vector<std::string> names;
   for (const auto &result : results) {
      names.push_back(static_cast<UserResultPosix &>(*result).principal);
   }
   return names;
}

TEST(UserDirectoryPosixTest, LooksUpRootAndRefusesUnknownNames) {
   auto directory = MakeRef<UserDirectoryPosix>("root", false);
   Ref<UserInfo> root;
   directory->LookupPrincipal("root", false, &root);
   auto *user = dynamic_cast<UserInfoPosix *>(root.GetPtr());
   ASSERT_NE(user, nullptr);
   EXPECT_EQ(user->GetUid(), 0u);
   EXPECT_FALSE(user->IsGroup());
   directory->LookupPrincipal("root", true, &root);
   EXPECT_TRUE(dynamic_cast<UserInfoBase &>(*root).IsGroup());
   EXPECT_EQ(dynamic_cast<UserInfoPosix &>(*root).GetGid(), 0u);
   EXPECT_EQ(dynamic_cast<UserInfoPosix &>(*root).GetUid(), 0xFFFFFFFFu);

   Service::LogCapture capture({"UserDirectory"});
   try {
      directory->LookupPrincipal("ravik-no-such-user", false, &root);
      FAIL() << "no exception";
   } catch (const AuthUserNotFoundException &e) {
      EXPECT_EQ(e.GetMessage(), "User ravik-no-such-user");
      EXPECT_FALSE(e.IsGroup());
   }
   EXPECT_THROW(directory->GetCanonicalName("ravik-no-such-group", true), AuthUserNotFoundException);
   bool logged = false;
   for (const auto &record : capture.Records()) {
      logged = logged || record.text == "User lookup failed for 'ravik-no-such-user'";
   }
   EXPECT_TRUE(logged);
   EXPECT_EQ(directory->GetFullName("ravik-no-such-user", false), "");
}

TEST(UserDirectoryPosixTest, ExceptionMessages) {
   EXPECT_EQ(AuthUserNotFoundException("ops", true).GetMessage(), "Group ops");
   InvalidArgumentException cause("bad");
   std::string text = AuthUserNotFoundException("ann", false, &cause).GetMessage();
   EXPECT_EQ(text, std::string("User ann, cause: ") + RecordedTypeName(typeid(cause)) + "(bad)");
   EXPECT_EQ(AuthUserException("ann").GetMessage(), "User ann");
}

TEST(UserDirectoryPosixTest, SmallOperations) {
   auto directory = MakeRef<UserDirectoryPosix>("admins", true);
   std::string name;
   bool isGroup = false;
   EXPECT_TRUE(directory->GetDefaultPrincipal(&name, &isGroup));
   EXPECT_EQ(name, "admins");
   EXPECT_TRUE(isGroup);
   EXPECT_FALSE(directory->NamesEqual("Root", "root"));
   EXPECT_TRUE(directory->NamesEqual("root", "root"));
   std::string empty;
   Ref<System::AuthTokenHelper> token;
   EXPECT_EQ(directory->Authenticate(empty, "secret", &token), 1);
   EXPECT_FALSE(token);
   EXPECT_EQ(directory->GetTokenFullName(nullptr), "");
   // A principal the directory did not make cannot become a result.
   class Foreign : public UserInfo, public ObjectImpl {
   public:
      std::string GetName() const override { return "stranger"; }
   };
   auto foreign = MakeRef<Foreign>();
   Ref<UserResult> result;
   try {
      directory->MakeUserResult(foreign.GetPtr(), &result);
      FAIL() << "no exception";
   } catch (const AuthUserException &e) {
      EXPECT_EQ(e.GetUserName(), "stranger");
   }
   EXPECT_THROW(directory->MakeUserResult(nullptr, &result), InvalidArgumentException);
}

TEST(UserDirectoryPosixTest, RetrieveRefusesBadArgumentsBeforeSearching) {
   auto directory = MakeRef<UserDirectoryPosix>("root", false);
   std::vector<Ref<UserResult>> out;
   EXPECT_THROW(directory->RetrieveUserGroups(std::string("CORP"), "", {}, {}, false, true, true, 0, 0, &out),
                NotSupportedException);
   EXPECT_THROW(directory->RetrieveUserGroups({}, "", std::string("ravik-no-group"), {}, false, true, true, 0, 0, &out),
                AuthUserNotFoundException);
   EXPECT_THROW(directory->RetrieveUserGroups({}, "", {}, std::string("ravik-no-user"), false, true, true, 0, 0, &out),
                AuthUserNotFoundException);
   EXPECT_TRUE(out.empty());
}

TEST(UserDirectoryPosixTest, RecordsOfCreatedAccounts) {
   RunWithAccounts([](UserDirectoryPosix &directory) {
      Ref<UserInfo> principal;
      directory.LookupPrincipal("ravikalice", false, &principal);
      auto &alice = dynamic_cast<UserDataInfoPosix &>(*principal);
      REQUIRE(alice.GetUid() == 4001 && alice.GetGid() == 4001);
      REQUIRE(alice.GetFullName() == "Alice Example,,,");
      REQUIRE(alice.HasLoginShell());
      REQUIRE(directory.GetFullName("ravikalice", false) == "Alice Example,,,");
      REQUIRE(directory.GetFullName("ravikops", true) == "");

      Ref<UserResult> result;
      directory.MakeUserResult(principal.GetPtr(), &result);
      auto &aliceResult = static_cast<UserResultPosix &>(*result);
      REQUIRE(aliceResult.shellAccess == 1 && !aliceResult.group && aliceResult.id == 4001);

      for (const char *noLogin : {"ravikbob", "ravikcarol"}) {
         directory.LookupPrincipal(noLogin, false, &principal);
         REQUIRE(!dynamic_cast<UserDataInfoPosix &>(*principal).HasLoginShell());
         directory.MakeUserResult(principal.GetPtr(), &result);
         REQUIRE(static_cast<UserResultPosix &>(*result).shellAccess == 0);
      }

      directory.LookupPrincipal("ravikops", true, &principal);
      auto &ops = dynamic_cast<GroupDataInfoPosix &>(*principal);
      REQUIRE(ops.GetGid() == 4200);
      REQUIRE((ops.GetMembers() == std::vector<std::string>{"ravikalice", "ravikcarol"}));
      directory.MakeUserResult(principal.GetPtr(), &result);
      auto &opsResult = static_cast<UserResultPosix &>(*result);
      REQUIRE(opsResult.group && opsResult.id == 4200 && opsResult.shellAccess == -1 && opsResult.fullName.empty());
      return 0;
   });
}

TEST(UserDirectoryPosixTest, MembershipCountsPrimaryGroups) {
   RunWithAccounts([](UserDirectoryPosix &directory) {
      Ref<UserInfo> staff;
      directory.LookupPrincipal("ravikstaff", true, &staff);
      REQUIRE(directory.IsMember(staff.GetPtr(), "ravikbob"));  // primary group, empty member list
      REQUIRE(!directory.IsMember(staff.GetPtr(), "ravikcarol"));
      REQUIRE(!directory.IsMember(staff.GetPtr(), "ravik-no-user"));
      Ref<UserInfo> user;
      directory.LookupPrincipal("ravikbob", false, &user);
      REQUIRE(!directory.IsMember(user.GetPtr(), "ravikbob"));  // not a group
      Ref<UserInfo> cache;
      REQUIRE(directory.IsMemberByName("ravikops", "ravikcarol", "", &cache));
      REQUIRE(cache && cache->GetName() == "ravikops");
      REQUIRE(!directory.IsMemberByName("ravikops", "ravikbob", "", &cache));
      return 0;
   });
}

TEST(UserDirectoryPosixTest, RetrieveUserGroups) {
   struct Case {
      const char *what;
      std::string search;
      std::optional<std::string> belongsToGroup;
      std::optional<std::string> belongsToUser;
      bool exact;
      bool users;
      bool groups;
      uint32_t max;
      std::vector<std::string> expected;
   };
   const std::vector<Case> cases = {
      {"everything, users first",
       "",
       {},
       {},
       false,
       true,
       true,
       0,
       {"root", "ravikalice", "ravikbob", "ravikcarol", "root", "ravikalice", "ravikstaff", "ravikops"}},
      {"maximum reached by users", "ravik", {}, {}, false, true, true, 1, {"ravikalice"}},
      {"full name matches, case folded", "BUILDER", {}, {}, false, true, true, 0, {"ravikbob"}},
      {"group names only for groups", "ops", {}, {}, false, true, true, 0, {"ravikops"}},
      {"exact match", "ravikbob", {}, {}, true, true, true, 0, {"ravikbob"}},
      {"exact match, unknown", "ravikbo", {}, {}, true, true, true, 0, {}},
      {"members of a group, never groups",
       "",
       std::string("ravikops"),
       {},
       false,
       true,
       true,
       0,
       {"ravikalice", "ravikcarol"}},
      {"groups listing a user", "", {}, std::string("ravikcarol"), false, true, true, 0, {"ravikops"}},
      {"primary group is not a listed membership", "", {}, std::string("ravikbob"), false, true, true, 0, {}},
   };
   RunWithAccounts([&cases](UserDirectoryPosix &directory) {
      for (const Case &c : cases) {
         std::vector<Ref<UserResult>> out;
         directory.RetrieveUserGroups({}, c.search, c.belongsToGroup, c.belongsToUser, c.exact, c.users, c.groups,
                                      c.max, 0, &out);
         if (Names(out) != c.expected) {
            std::fprintf(stderr, "case '%s' gave %zu results\n", c.what, out.size());
            return 1;
         }
      }
      return 0;
   });
}

}  // namespace
}  // namespace Brask::Authorize
