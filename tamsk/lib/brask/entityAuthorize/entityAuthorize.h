#pragma once

// Does the user of a session hold a privilege on an entity? Privileges have numbers below 1024; the
// privileges a user holds on an entity come from access entries on the entity or, propagated, on
// an ancestor; entries name roles, and a role is itself a privilege set. Results are cached per
// user and entity.
//
// The process installs neither an authorization manager nor a privilege checker, so checks refuse
// everything but "System.Anonymous" wherever they would need one of them.

#include <bitset>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/authorize/userDirectory.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/rwLock.h"

namespace Brask {
namespace Authorize {

// test() of a number outside 0..1023 throws std::out_of_range.
class PrivSet : public std::bitset<1024> {};

class EntityAccess : public ObjectImpl, public PrivSet {
public:
   std::map<int32_t, Ref<EntityAccess>> roles;
};

// No access at all: the process-wide empty access.
EntityAccess *GetEmptyEntityAccess();

class AuthPrivilegeNotFoundException : public AuthException {
public:
   explicit AuthPrivilegeNotFoundException(const std::string &privilege)
       : AuthException("Authorize Exception"), _privilege(privilege) {}
   AuthPrivilegeNotFoundException(const AuthPrivilegeNotFoundException &) = default;
   Exception *Clone() const override { return new AuthPrivilegeNotFoundException(*this); }
   [[noreturn]] void Throw() const override { throw AuthPrivilegeNotFoundException(*this); }

   const std::string &GetPrivilege() const noexcept { return _privilege; }

private:
   std::string _privilege;
};

struct PrivilegeRecord {
   int32_t number = 0;
   // When the entity does not qualify by itself, a parent must hold the privilege too.
   bool parentRule = false;
};

// The privilege catalogue and its lock.
class AuthorizeManager : public virtual System::RWLockableObject {
public:
   // The fast catalogue, read without the lock.
   virtual bool FindPrivilege(const std::string &id, PrivilegeRecord &out) = 0;
   // The full catalogue, read under the read lock.
   virtual bool FindPrivilegeLocked(const std::string &id, PrivilegeRecord &out) = 0;
   // Under the read lock; null for an unknown role.
   virtual EntityAccess *FindRole(int32_t role) = 0;

protected:
   ~AuthorizeManager() = default;
};

class AuthEntity : public virtual Object {
public:
   virtual std::string GetId() = 0;
   virtual bool QualifiesByItself() = 0;

protected:
   ~AuthEntity() = default;
};

// What the privilege checker fills in: the ancestors of the entity along its two parent chains.
struct EntityRequest {
   std::string entityId;
   uint8_t flags = 0;
   std::vector<std::string> ancestors[2];
};

class UserData : public ObjectImpl {
public:
   struct Entry {
      Ref<EntityAccess> own;
      Ref<EntityAccess> propagating;
   };

   UserData(const std::string &userName, uint8_t flags) : _userName(userName), _flags(flags) {}

   const std::string &GetUserName() const { return _userName; }
   uint8_t GetFlags() const { return _flags; }
   void SetEntry(const std::string &entity, const Entry &entry);
   bool FindEntry(const std::string &entity, Entry &out);
   bool FindCached(const std::string &entity, Ref<EntityAccess> &out);
   void Cache(const std::string &entity, EntityAccess *access);

private:
   const std::string _userName;
   const uint8_t _flags;
   std::mutex _mutex;
   std::unordered_map<std::string, Entry> _entries;
   std::unordered_map<std::string, Ref<EntityAccess>> _cache;
};

class AuthorizeSessionObject : public SessionAuthData, public ObjectImpl {
public:
   AuthorizeSessionObject(UserData *userData, bool fullAccess) : _userData(userData), _fullAccess(fullAccess) {}

   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   void OnSessionClosed() override {}
   std::string GetUserName() override { return _userData ? _userData->GetUserName() : std::string(); }
   UserData *GetUserData() const { return _userData.GetPtr(); }
   bool HasFullAccess() const { return _fullAccess; }

private:
   Ref<UserData> _userData;
   const bool _fullAccess;
};

class PrivilegeChecker : public virtual Object {
public:
   virtual void FillEntityRequests(int32_t count, std::vector<EntityRequest> &requests) = 0;
   virtual bool CheckUserPrivilege(const std::string &userName, AuthEntity *entity, const std::string &privilege) = 0;
   virtual void GetAuthorizeManager(Ref<AuthorizeManager> &out) = 0;
   // The entity at the top of the privilege hierarchy; null unless a checker knows one.
   virtual void GetRootEntity(Ref<AuthEntity> &out) { out = nullptr; }

protected:
   ~PrivilegeChecker() = default;
};

// Both null for the life of the process.
void GetGlobalAuthorizeObject(Ref<AuthorizeManager> &out);
void GetGlobalPrivilegeChecker(Ref<PrivilegeChecker> &out);

bool IsAnonymousPrivilege(const std::string &privilege);

// Without a session only "System.Anonymous" is granted.
bool CheckEntityPrivilege(AuthorizeManager *manager, Session *session, AuthEntity *entity,
                          const std::string &privilege);
// Traced; refuses where the privilege checker is needed and there is none. The checker is the
// process's unless one is given.
bool CheckEntityPrivilegeByUserData(AuthorizeManager *manager, UserData *userData, AuthEntity *entity,
                                    const std::string &privilege, bool entityOnly, bool fallback,
                                    PrivilegeChecker *checker = nullptr);

}  // namespace Authorize
}  // namespace Brask
