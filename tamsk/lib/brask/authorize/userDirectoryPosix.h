#pragma once

// The user directory over the host's own password and group databases, with PAM log-ins.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/authorize/userDirectory.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/mutex.h"

struct passwd;
struct group;

namespace Brask {
namespace Authorize {

class UserInfoPosix : public UserInfoBase {
public:
   virtual uint32_t GetUid() const = 0;
   virtual uint32_t GetGid() const = 0;

protected:
   virtual ~UserInfoPosix() = default;
};

// One password-database entry.
class UserDataInfoPosix : public UserInfoPosix, public ObjectImpl {
public:
   explicit UserDataInfoPosix(const struct passwd &entry);

   std::string GetName() const override { return _name; }
   std::string GetFullName() const override { return _fullName; }
   bool IsGroup() const override { return false; }
   uint32_t GetUid() const override { return _uid; }
   uint32_t GetGid() const override { return _gid; }
   // A shell that is neither "/bin/false" nor "/sbin/nologin".
   bool HasLoginShell() const { return _hasLoginShell; }

private:
   uint32_t _uid;
   uint32_t _gid;
   std::string _name;
   std::string _fullName;
   bool _hasLoginShell;
};

// One group-database entry; a group has no user id (0xFFFFFFFF) and its full name is its name.
class GroupDataInfoPosix : public UserInfoPosix, public ObjectImpl {
public:
   explicit GroupDataInfoPosix(const struct group &entry);

   std::string GetName() const override { return _name; }
   std::string GetFullName() const override { return _name; }
   bool IsGroup() const override { return true; }
   uint32_t GetUid() const override { return 0xFFFFFFFFu; }
   uint32_t GetGid() const override { return _gid; }
   // The member user names as the database lists them (the primary group's users are not here).
   const std::vector<std::string> &GetMembers() const { return _members; }

private:
   uint32_t _gid;
   std::string _name;
   std::vector<std::string> _members;
};

class UserResultPosix : public UserResult {
public:
   std::string principal;
   std::string fullName;
   bool group = false;
   uint32_t id = 0;
   // 1 or 0 for a user; -1 for a group.
   int8_t shellAccess = -1;
};

class UserDirectoryPosix : public UserDirectory, public System::LockableObjectImpl {
public:
   UserDirectoryPosix(const std::string &defaultPrincipal, bool defaultPrincipalIsGroup);

   int Authenticate(std::string &userName, const std::string &password, Ref<System::AuthTokenHelper> *token) override;
   bool GetDefaultPrincipal(std::string *name, bool *isGroup) override;
   std::string GetCanonicalName(const std::string &name, bool isGroup) override;
   bool IsRemoteDirectory() override { return false; }
   std::string ToLocalName(const std::string &, const std::string &name) override { return name; }
   std::string ToDirectoryName(const std::string &, const std::string &name) override { return name; }
   std::string GetFullName(const std::string &name, bool isGroup) override;
   std::string GetTokenFullName(System::AuthTokenHelper *token) override;
   void LookupPrincipal(const std::string &name, bool isGroup, Ref<UserInfo> *out) override;
   void MakeUserResult(UserInfo *principal, Ref<UserResult> *out) override;
   bool NamesEqual(const std::string &first, const std::string &second) override { return first == second; }
   bool IsMember(UserInfo *group, const std::string &userName) override;
   bool IsMemberByName(const std::string &groupName, const std::string &userName, const std::string &unused,
                       Ref<UserInfo> *groupCache) override;
   std::string GetDirectoryServer() override { return {}; }
   std::string GetDirectoryDomain() override { return {}; }
   void GetDomainList(std::vector<std::string> *domains) override { domains->clear(); }
   UserDirectory *GetLocalDirectory() override { return this; }
   void RetrieveUserGroups(const std::optional<std::string> &domain, const std::string &searchStr,
                           const std::optional<std::string> &belongsToGroup,
                           const std::optional<std::string> &belongsToUser, bool exactMatch, bool findUsers,
                           bool findGroups, uint32_t maxResults, uint32_t timeLimitSecs,
                           std::vector<Ref<UserResult>> *out) override;

private:
   // Null when the name is empty, unknown, or its entry does not fit the largest buffer.
   Ref<UserDataInfoPosix> FindUser(const std::string &name);
   Ref<GroupDataInfoPosix> FindGroup(const std::string &name);
   // Database walks; a maximum or a time limit of 0 means none.
   std::vector<Ref<UserDataInfoPosix>> SearchUsers(const std::string &search, uint32_t maxResults,
                                                   uint32_t timeLimitSecs);
   std::vector<Ref<GroupDataInfoPosix>> SearchGroups(const std::string &search, uint32_t maxResults,
                                                     uint32_t timeLimitSecs);

   Ref<Service::Logger> _logger;
   const std::string _defaultPrincipal;
   const bool _defaultPrincipalIsGroup;
   // Guards getgrouplist, which walks the group database with state of its own.
   System::Mutex _groupListMutex;
};

}  // namespace Authorize
}  // namespace Brask
