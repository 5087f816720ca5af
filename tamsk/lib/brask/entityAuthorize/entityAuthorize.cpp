#include "tamsk/lib/brask/entityAuthorize/entityAuthorize.h"

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/tracing.h"

namespace Brask {
namespace Authorize {
namespace {

const char *const kAnonymous = "System.Anonymous";

Ref<EntityAccess> gEmptyAccess;
Ref<AuthorizeManager> gAuthorizeObject;
Ref<PrivilegeChecker> gPrivilegeChecker;

// Holds the manager's read lock unless the calling thread holds the lock already.
class ReadHold {
public:
   explicit ReadHold(AuthorizeManager *manager)
       : _manager(manager),
         _taken(manager != nullptr && !manager->IsReadLockedByCurrentThread() &&
                !manager->IsWriteLockedByCurrentThread()) {
      if (_taken) {
         _manager->ReadLock();
      }
   }
   ~ReadHold() {
      if (_taken) {
         _manager->Unlock();
      }
   }
   ReadHold(const ReadHold &) = delete;
   ReadHold &operator=(const ReadHold &) = delete;

private:
   AuthorizeManager *_manager;
   bool _taken;
};

class Check {
public:
   Check(AuthorizeManager *manager, UserData *user, PrivilegeChecker *checker)
       : _manager(manager), _user(user), _checker(checker) {}

   // Algorithm of the check by user data: the cache, else the slow path.
   bool ByUserData(AuthEntity *entity, const std::string &privilege, bool entityOnly) {
      if (privilege == kAnonymous) {
         return true;
      }
      if (_user == nullptr || _manager == nullptr) {
         return false;
      }
      PrivilegeRecord record;
      if (!_manager->FindPrivilege(privilege, record)) {
         ReadHold hold(_manager);
         if (!_manager->FindPrivilegeLocked(privilege, record)) {
            throw AuthPrivilegeNotFoundException(privilege);
         }
      }
      std::string id = entity->GetId();
      bool needsParent = !entityOnly && record.parentRule && !entity->QualifiesByItself();
      Ref<EntityAccess> cached;
      if (!needsParent && _user->FindCached(id, cached)) {
         return cached->test(static_cast<size_t>(record.number));
      }
      if (_checker == nullptr) {
         // Nobody can tell the entity's ancestors.
         return false;
      }
      EntityRequest request = Request(id);
      ReadHold hold(_manager);
      return Evaluate(request, record, needsParent);
   }

private:
   EntityRequest Request(const std::string &id) {
      std::vector<EntityRequest> requests(1);
      requests[0].entityId = id;
      requests[0].flags = _user->GetFlags();
      _checker->FillEntityRequests(1, requests);
      return requests[0];
   }

   bool Evaluate(const EntityRequest &request, const PrivilegeRecord &record, bool needsParent) {
      if (needsParent) {
         const auto &first = request.ancestors[0];
         const auto &second = request.ancestors[1];
         if (first.empty()) {
            return false;
         }
         bool parentHolds = AncestorHolds(first.front(), record);
         if (!parentHolds && !second.empty() && second.front() != first.front()) {
            parentHolds = AncestorHolds(second.front(), record);
         }
         if (!parentHolds) {
            return false;
         }
      }
      Ref<EntityAccess> access;
      if (!Access(request, access)) {
         return false;
      }
      return access->test(static_cast<size_t>(record.number));
   }

   bool AncestorHolds(const std::string &ancestor, const PrivilegeRecord &record) {
      EntityRequest request = Request(ancestor);
      Ref<EntityAccess> access;
      return Access(request, access) && access->test(static_cast<size_t>(record.number));
   }

   // The nearest propagating access along a chain, with at least one role.
   bool Propagating(const std::vector<std::string> &chain, Ref<EntityAccess> &out) {
      for (const std::string &ancestor : chain) {
         UserData::Entry entry;
         if (_user->FindEntry(ancestor, entry) && entry.propagating && !entry.propagating->roles.empty()) {
            out = entry.propagating;
            return true;
         }
      }
      return false;
   }

   bool Access(const EntityRequest &request, Ref<EntityAccess> &out) {
      const std::string &id = request.entityId;
      if (_user->FindCached(id, out)) {
         return true;
      }
      UserData::Entry entry;
      if (_user->FindEntry(id, entry) && entry.own) {
         out = entry.own;
         _user->Cache(id, out.GetPtr());
         return true;
      }
      if (request.ancestors[0].empty()) {
         return false;
      }
      Ref<EntityAccess> first;
      bool found = Propagating(request.ancestors[0], first);
      if (!found) {
         first = GetEmptyEntityAccess();
      }
      Ref<EntityAccess> second;
      if (request.ancestors[1].empty() || !Propagating(request.ancestors[1], second)) {
         _user->Cache(id, first.GetPtr());
         out = first;
         return found;
      }
      Ref<EntityAccess> merged(new EntityAccess());
      for (const Ref<EntityAccess> &source : {first, second}) {
         for (const auto &role : source->roles) {
            merged->roles.emplace(role.first, nullptr);
         }
      }
      for (auto &role : merged->roles) {
         if (EntityAccess *set = _manager->FindRole(role.first)) {
            role.second = set;
            *static_cast<PrivSet *>(merged.GetPtr()) |= *set;
         }
      }
      _user->Cache(id, merged.GetPtr());
      out = merged;
      return true;
   }

   AuthorizeManager *_manager;
   UserData *_user;
   PrivilegeChecker *_checker;
};

}  // namespace

EntityAccess *GetEmptyEntityAccess() {
   return CreateOnce(gEmptyAccess, [] { return Ref<EntityAccess>(new EntityAccess()); }).GetPtr();
}

void UserData::SetEntry(const std::string &entity, const Entry &entry) {
   std::lock_guard<std::mutex> lock(_mutex);
   _entries[entity] = entry;
}

bool UserData::FindEntry(const std::string &entity, Entry &out) {
   std::lock_guard<std::mutex> lock(_mutex);
   auto found = _entries.find(entity);
   if (found == _entries.end()) {
      return false;
   }
   out = found->second;
   return true;
}

bool UserData::FindCached(const std::string &entity, Ref<EntityAccess> &out) {
   std::lock_guard<std::mutex> lock(_mutex);
   auto found = _cache.find(entity);
   if (found == _cache.end()) {
      return false;
   }
   out = found->second;
   return true;
}

void UserData::Cache(const std::string &entity, EntityAccess *access) {
   std::lock_guard<std::mutex> lock(_mutex);
   _cache.emplace(entity, Ref<EntityAccess>(access));
}

void GetGlobalAuthorizeObject(Ref<AuthorizeManager> &out) { out = AtomicSnapshot(gAuthorizeObject); }

void GetGlobalPrivilegeChecker(Ref<PrivilegeChecker> &out) { out = AtomicSnapshot(gPrivilegeChecker); }

bool IsAnonymousPrivilege(const std::string &privilege) { return privilege == kAnonymous; }

bool CheckEntityPrivilege(AuthorizeManager *manager, Session *session, AuthEntity *entity,
                          const std::string &privilege) {
   if (IsAnonymousPrivilege(privilege)) {
      return true;
   }
   // A caller without a session is nobody: it gets what anybody gets, nothing more.
   if (session == nullptr) {
      return false;
   }
   Ref<SessionAuthData> data;
   session->GetAuthData(data);
   auto *authorize = dynamic_cast<AuthorizeSessionObject *>(data.GetPtr());
   if (authorize != nullptr && authorize->HasFullAccess()) {
      return true;
   }
   return CheckEntityPrivilegeByUserData(manager, authorize ? authorize->GetUserData() : nullptr, entity, privilege,
                                         false, false);
}

bool CheckEntityPrivilegeByUserData(AuthorizeManager *manager, UserData *userData, AuthEntity *entity,
                                    const std::string &privilege, bool entityOnly, bool fallback,
                                    PrivilegeChecker *checker) {
   Ref<PrivilegeChecker> global;
   if (checker == nullptr) {
      GetGlobalPrivilegeChecker(global);
      checker = global.GetPtr();
   }
   std::unique_ptr<opentracing::Span> span;
   opentracing::Span *previous = Oprel::GetActiveSpan();
   if (const opentracing::Tracer *tracer = Oprel::Tracer::GetTracer()) {
      if (previous != nullptr) {
         span =
            Oprel::StartSpan(tracer, "CheckEntityPrivilegeByUserData", {opentracing::ChildOf(&previous->context())});
      } else {
         span = Oprel::StartSpan(tracer, "CheckEntityPrivilegeByUserData");
      }
      if (span) {
         Oprel::SetActiveSpan(span.get());
      }
   }
   auto finish = [&](bool result) {
      if (span) {
         span->SetTag("entity", entity ? entity->GetId() : std::string());
         span->SetTag("privilege.id", privilege);
         span->SetTag("result", result);
         span->SetTag("user", userData ? userData->GetUserName() : std::string());
         span->Finish();
         Oprel::SetActiveSpan(previous);
      }
   };
   bool result;
   try {
      result = Check(manager, userData, checker).ByUserData(entity, privilege, entityOnly);
      if (!result && fallback && userData != nullptr && checker != nullptr) {
         checker->CheckUserPrivilege(userData->GetUserName(), entity, privilege);
      }
   } catch (...) {
      finish(false);
      throw;
   }
   finish(result);
   return result;
}

}  // namespace Authorize
}  // namespace Brask
