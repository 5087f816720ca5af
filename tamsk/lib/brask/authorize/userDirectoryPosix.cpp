#include "tamsk/lib/brask/authorize/userDirectoryPosix.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/system/clock.h"

namespace Brask {
namespace Authorize {
namespace {

// Entries larger than this are treated as missing rather than grown into without bound.
constexpr size_t kMaxEntryBuffer = 10239;

size_t StartSize(int name) {
   long size = sysconf(name);
   return size > 0 ? static_cast<size_t>(size) : 1024;
}

const size_t kPasswdBufferSize = StartSize(_SC_GETPW_R_SIZE_MAX);
const size_t kGroupBufferSize = StartSize(_SC_GETGR_R_SIZE_MAX);

// Runs one reentrant lookup, doubling the buffer while the entry does not fit. False when the entry
// is missing, the lookup failed (*error set), or the entry outgrew the bound (*tooLarge set).
template <class Entry, class Call>
bool LookupEntry(size_t startSize, Call call, Entry *entry, std::unique_ptr<char[]> *buffer, int *error,
                 bool *tooLarge) {
   size_t size = startSize;
   for (;;) {
      buffer->reset(new char[size]);
      Entry *found = nullptr;
      int rc = call(entry, buffer->get(), size, &found);
      if (rc == ERANGE) {
         size *= 2;
         if (size > kMaxEntryBuffer) {
            *tooLarge = true;
            return false;
         }
         continue;
      }
      *error = rc;
      return rc == 0 && found != nullptr;
   }
}

bool ShellAllowsLogin(const char *shell) {
   return shell != nullptr && *shell != '\0' && std::strcmp(shell, "/bin/false") != 0 &&
          std::strcmp(shell, "/sbin/nologin") != 0;
}

std::string Text(const char *value) { return value != nullptr ? value : ""; }

bool Contains(const std::vector<std::string> &names, const std::string &name) {
   return std::find(names.begin(), names.end(), name) != names.end();
}

Ref<UserResultPosix> UserToResult(const UserDataInfoPosix &user) {
   auto result = MakeRef<UserResultPosix>();
   result->principal = user.GetName();
   result->fullName = user.GetFullName();
   result->group = false;
   result->id = user.GetUid();
   result->shellAccess = user.HasLoginShell() ? 1 : 0;
   return result;
}

Ref<UserResultPosix> GroupToResult(const GroupDataInfoPosix &group) {
   auto result = MakeRef<UserResultPosix>();
   result->principal = group.GetName();
   result->group = true;
   result->id = group.GetGid();
   result->shellAccess = -1;
   return result;
}

// Walks stop once a set time limit has passed since the walk began.
class SearchLimit {
public:
   SearchLimit(uint32_t maxResults, uint32_t timeLimitSecs)
       : _max(maxResults),
         _limitMicros(static_cast<int64_t>(timeLimitSecs) * 1000000),
         _start(System::GetClock().MonotonicMicros()) {}

   bool Done(size_t found) const {
      if (_max != 0 && found >= _max) {
         return true;
      }
      return _limitMicros != 0 && System::GetClock().MonotonicMicros() - _start > _limitMicros;
   }

private:
   uint32_t _max;
   int64_t _limitMicros;
   int64_t _start;
};

}  // namespace

AuthUserNotFoundException::AuthUserNotFoundException(const std::string &name, bool isGroup, const Throwable *cause)
    : AuthException((isGroup ? "Group " : "User ") + name +
                    (cause != nullptr
                        ? std::string(", cause: ") + RecordedTypeName(typeid(*cause)) + "(" + cause->GetMessage() + ")"
                        : std::string())),
      _name(name),
      _isGroup(isGroup) {}

UserDataInfoPosix::UserDataInfoPosix(const struct passwd &entry)
    : _uid(entry.pw_uid),
      _gid(entry.pw_gid),
      _name(Text(entry.pw_name)),
      _fullName(Text(entry.pw_gecos)),
      _hasLoginShell(ShellAllowsLogin(entry.pw_shell)) {}

GroupDataInfoPosix::GroupDataInfoPosix(const struct group &entry) : _gid(entry.gr_gid), _name(Text(entry.gr_name)) {
   for (char **member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
      _members.emplace_back(*member);
   }
}

UserDirectoryPosix::UserDirectoryPosix(const std::string &defaultPrincipal, bool defaultPrincipalIsGroup)
    : _logger(Service::CreateLogger("UserDirectory")),
      _defaultPrincipal(defaultPrincipal),
      _defaultPrincipalIsGroup(defaultPrincipalIsGroup) {}

// One named lookup under the directory lock; a missing entry is logged with the given message.
template <class Info, class Entry, class Call>
Ref<Info> FindNamed(UserDirectoryPosix &directory, Service::Logger *logger, const std::string &name, size_t startSize,
                    Call call, const char *missingMessage) {
   if (name.empty()) {
      return {};
   }
   Entry entry{};
   std::unique_ptr<char[]> buffer;
   int error = 0;
   bool tooLarge = false;
   bool found;
   {
      System::LockHolder<UserDirectoryPosix> hold(directory);
      found = LookupEntry(startSize, call, &entry, &buffer, &error, &tooLarge);
   }
   if (!found) {
      if (!tooLarge && logger->level >= Service::kLogWarning) {
         Service::Log(logger, Service::kLogWarning, missingMessage, name);
      }
      return {};
   }
   return MakeRef<Info>(entry);
}

Ref<UserDataInfoPosix> UserDirectoryPosix::FindUser(const std::string &name) {
   return FindNamed<UserDataInfoPosix, struct passwd>(
      *this, _logger.GetPtr(), name, kPasswdBufferSize,
      [&name](struct passwd *e, char *b, size_t s, struct passwd **r) { return getpwnam_r(name.c_str(), e, b, s, r); },
      "User lookup failed for '%1'");
}

Ref<GroupDataInfoPosix> UserDirectoryPosix::FindGroup(const std::string &name) {
   return FindNamed<GroupDataInfoPosix, struct group>(
      *this, _logger.GetPtr(), name, kGroupBufferSize,
      [&name](struct group *e, char *b, size_t s, struct group **r) { return getgrnam_r(name.c_str(), e, b, s, r); },
      "Group lookup failed for '%1'");
}

int UserDirectoryPosix::Authenticate(std::string &userName, const std::string &password,
                                     Ref<System::AuthTokenHelper> *token) {
   *token = nullptr;
   if (userName.empty()) {
      return System::kPamRefused;
   }
   int result = System::PamAuthenticate(userName, password, token);
   if (result == System::kPamAuthenticated) {
      userName = GetCanonicalName(userName, false);
   }
   return result;
}

bool UserDirectoryPosix::GetDefaultPrincipal(std::string *name, bool *isGroup) {
   *name = _defaultPrincipal;
   *isGroup = _defaultPrincipalIsGroup;
   return _defaultPrincipalIsGroup;
}

std::string UserDirectoryPosix::GetCanonicalName(const std::string &name, bool isGroup) {
   Ref<UserInfo> principal;
   LookupPrincipal(name, isGroup, &principal);
   return principal->GetName();
}

std::string UserDirectoryPosix::GetFullName(const std::string &name, bool isGroup) {
   if (isGroup) {
      return {};
   }
   Ref<UserDataInfoPosix> user = FindUser(name);
   return user ? user->GetFullName() : std::string();
}

std::string UserDirectoryPosix::GetTokenFullName(System::AuthTokenHelper *token) {
   const struct passwd *entry = token != nullptr ? token->GetPasswdEntry() : nullptr;
   return entry != nullptr ? Text(entry->pw_gecos) : std::string();
}

void UserDirectoryPosix::LookupPrincipal(const std::string &name, bool isGroup, Ref<UserInfo> *out) {
   if (isGroup) {
      Ref<GroupDataInfoPosix> group = FindGroup(name);
      if (!group) {
         throw AuthUserNotFoundException(name, true);
      }
      *out = group;
   } else {
      Ref<UserDataInfoPosix> user = FindUser(name);
      if (!user) {
         throw AuthUserNotFoundException(name, false);
      }
      *out = user;
   }
}

void UserDirectoryPosix::MakeUserResult(UserInfo *principal, Ref<UserResult> *out) {
   *out = nullptr;
   if (principal == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   if (auto *user = dynamic_cast<UserDataInfoPosix *>(principal)) {
      *out = UserToResult(*user);
   } else if (auto *group = dynamic_cast<GroupDataInfoPosix *>(principal)) {
      *out = GroupToResult(*group);
   } else {
      throw AuthUserException(principal->GetName());
   }
}

bool UserDirectoryPosix::IsMember(UserInfo *principal, const std::string &userName) {
   auto *given = dynamic_cast<GroupDataInfoPosix *>(principal);
   if (given == nullptr) {
      return false;
   }
   Ref<GroupDataInfoPosix> group = FindGroup(given->GetName());
   if (!group) {
      return false;
   }
   Ref<UserDataInfoPosix> user = FindUser(userName);
   if (!user) {
      return false;
   }
   std::vector<gid_t> groups;
   {
      System::LockHolder<System::Mutex> hold(_groupListMutex);
      int count = 0;
      getgrouplist(user->GetName().c_str(), user->GetGid(), nullptr, &count);
      if (count <= 0) {
         return false;
      }
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(user->GetName().c_str(), user->GetGid(), groups.data(), &count) < 0) {
         return false;
      }
      groups.resize(static_cast<size_t>(count));
   }
   return std::find(groups.begin(), groups.end(), group->GetGid()) != groups.end();
}

bool UserDirectoryPosix::IsMemberByName(const std::string &groupName, const std::string &userName, const std::string &,
                                        Ref<UserInfo> *groupCache) {
   if (!*groupCache) {
      LookupPrincipal(groupName, true, groupCache);
   }
   return IsMember(groupCache->GetPtr(), userName);
}

// Walks one database from its start under the directory lock, keeping the entries that match.
template <class Info, class Entry, class Matches>
std::vector<Ref<Info>> WalkDatabase(UserDirectoryPosix &directory, void (*open)(), Entry *(*next)(), void (*close)(),
                                    Matches matches, uint32_t maxResults, uint32_t timeLimitSecs) {
   std::vector<Ref<Info>> found;
   SearchLimit limit(maxResults, timeLimitSecs);
   System::LockHolder<UserDirectoryPosix> hold(directory);
   open();
   while (Entry *entry = next()) {
      if (matches(*entry)) {
         found.push_back(MakeRef<Info>(*entry));
      }
      if (limit.Done(found.size())) {
         break;
      }
   }
   close();
   return found;
}

std::vector<Ref<UserDataInfoPosix>> UserDirectoryPosix::SearchUsers(const std::string &search, uint32_t maxResults,
                                                                    uint32_t timeLimitSecs) {
   std::string needle = ToLower(search);
   auto matches = [&needle](const struct passwd &entry) {
      return needle.empty() || ToLower(Text(entry.pw_name)).find(needle) != std::string::npos ||
             ToLower(Text(entry.pw_gecos)).find(needle) != std::string::npos;
   };
   return WalkDatabase<UserDataInfoPosix>(*this, setpwent, getpwent, endpwent, matches, maxResults, timeLimitSecs);
}

std::vector<Ref<GroupDataInfoPosix>> UserDirectoryPosix::SearchGroups(const std::string &search, uint32_t maxResults,
                                                                      uint32_t timeLimitSecs) {
   std::string needle = ToLower(search);
   auto matches = [&needle](const struct group &entry) {
      return needle.empty() || ToLower(Text(entry.gr_name)).find(needle) != std::string::npos;
   };
   return WalkDatabase<GroupDataInfoPosix>(*this, setgrent, getgrent, endgrent, matches, maxResults, timeLimitSecs);
}

void UserDirectoryPosix::RetrieveUserGroups(const std::optional<std::string> &domain, const std::string &searchStr,
                                            const std::optional<std::string> &belongsToGroup,
                                            const std::optional<std::string> &belongsToUser, bool exactMatch,
                                            bool findUsers, bool findGroups, uint32_t maxResults,
                                            uint32_t timeLimitSecs, std::vector<Ref<UserResult>> *out) {
   if (domain && !domain->empty()) {
      throw NotSupportedException();
   }
   Ref<GroupDataInfoPosix> memberOf;
   if (belongsToGroup) {
      memberOf = FindGroup(*belongsToGroup);
      if (!memberOf) {
         throw AuthUserNotFoundException(*belongsToGroup, true);
      }
   }
   if (belongsToUser && !FindUser(*belongsToUser)) {
      throw AuthUserNotFoundException(*belongsToUser, false);
   }
   uint32_t remaining = maxResults == 0 ? 0xFFFFFFFFu : maxResults;

   std::vector<Ref<UserDataInfoPosix>> users;
   if (findUsers && !belongsToUser) {
      int64_t start = System::GetClock().MonotonicMicros();
      if (exactMatch) {
         if (Ref<UserDataInfoPosix> user = FindUser(searchStr)) {
            users.push_back(user);
         }
      } else {
         users = SearchUsers(searchStr, remaining, timeLimitSecs);
      }
      uint64_t spentSecs = static_cast<uint64_t>(System::GetClock().MonotonicMicros() - start) / 1000000;
      timeLimitSecs = spentSecs >= timeLimitSecs ? 0 : timeLimitSecs - static_cast<uint32_t>(spentSecs);
      remaining = users.size() >= remaining ? 0 : remaining - static_cast<uint32_t>(users.size());
   }

   std::vector<Ref<GroupDataInfoPosix>> groups;
   if (findGroups && remaining != 0 && !belongsToGroup) {
      if (exactMatch) {
         if (Ref<GroupDataInfoPosix> group = FindGroup(searchStr)) {
            groups.push_back(group);
         }
      } else {
         groups = SearchGroups(searchStr, remaining, timeLimitSecs);
      }
   }

   if (belongsToUser) {
      for (const auto &group : groups) {
         if (Contains(group->GetMembers(), *belongsToUser)) {
            out->push_back(GroupToResult(*group));
         }
      }
   } else if (belongsToGroup) {
      for (const auto &user : users) {
         if (Contains(memberOf->GetMembers(), user->GetName())) {
            out->push_back(UserToResult(*user));
         }
      }
   } else {
      for (const auto &user : users) {
         out->push_back(UserToResult(*user));
      }
      for (const auto &group : groups) {
         out->push_back(GroupToResult(*group));
      }
   }
}

}  // namespace Authorize
}  // namespace Brask
