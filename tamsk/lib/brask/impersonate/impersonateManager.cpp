#include "tamsk/lib/brask/impersonate/impersonateManager.h"

#include <pthread.h>

#include <mutex>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace Impersonate {

const char *const kSessionKey = "ImpersonationContext";

namespace {

std::mutex gSingletonMutex;
Ref<ImpersonateManager> gSingleton;

Service::Logger *GetLogger() {
   static const Ref<Service::Logger> logger = Service::CreateLogger("Impersonate");
   return logger.GetPtr();
}

bool SingletonExists() {
   std::lock_guard<std::mutex> hold(gSingletonMutex);
   return static_cast<bool>(gSingleton);
}

// The effective identity is shared by every thread of the process, so at most one thread may run
// under a switched identity at a time. The thread that switched holds this lock until it reverts.
class IdentityScope {
public:
   // False when the calling thread already holds it (a second switch inside one scope).
   bool Enter() {
      System::LockHolder<System::Mutex> hold(_mutex);
      if (_held && pthread_equal(_owner, pthread_self())) {
         return false;
      }
      while (_held) {
         _released.Wait(_mutex);
      }
      _held = true;
      _owner = pthread_self();
      return true;
   }

   void Leave() {
      System::LockHolder<System::Mutex> hold(_mutex);
      if (_held && pthread_equal(_owner, pthread_self())) {
         _held = false;
         _released.Signal();
      }
   }

private:
   System::Mutex _mutex;
   System::MutexCondition _released;
   bool _held = false;
   pthread_t _owner{};
};

IdentityScope &GetIdentityScope() {
   static IdentityScope scope;
   return scope;
}

}  // namespace

ImpersonateManagerImpl::ImpersonateManagerImpl(Ref<System::Impersonator> impersonator)
    : _impersonator(std::move(impersonator)) {
   if (!_impersonator) {
      System::GetSystemFactory()->CreateImpersonator(&_impersonator);
   }
}

void ImpersonateManagerImpl::Impersonate(Session *session, const std::string &userName,
                                         System::AuthTokenHelper *token) {
   if (!SingletonExists()) {
      if (GetLogger()->level >= Service::kLogError) {
         Service::Log(GetLogger(), Service::kLogError, "Impersonation not initialized");
      }
      throw NotInitializedException("impersonation not initialized");
   }
   auto record = MakeRef<ImpersonateSessionObject>(userName, token);
   session->SetObject(kSessionKey, record.GetPtr());
   if (GetLogger()->level >= Service::kLogInfo) {
      Service::Log(GetLogger(), Service::kLogInfo, "Impersonating user %1 in session %2", userName, session->GetId());
   }
}

void ImpersonateManagerImpl::StopImpersonating(Session *session) {
   session->SetObject(kSessionKey, nullptr);
   if (GetLogger()->level >= Service::kLogInfo) {
      Service::Log(GetLogger(), Service::kLogInfo, "Stopped impersonating in session %1", session->GetId());
   }
}

bool ImpersonateManagerImpl::IsImpersonating(Session *session) {
   Ref<SessionObject> record;
   session->GetObject(kSessionKey, record);
   return static_cast<bool>(record);
}

bool ImpersonateManagerImpl::ApplySessionIdentity(Session *session) {
   Ref<SessionObject> stored;
   session->GetObject(kSessionKey, stored);
   if (!stored) {
      return false;
   }
   auto *record = dynamic_cast<ImpersonateSessionObject *>(stored.GetPtr());
   if (record == nullptr) {
      const auto &actual = *stored.GetPtr();
      ThrowTypeMismatchException(typeid(ImpersonateSessionObject), typeid(actual));
   }
   IdentityScope &scope = GetIdentityScope();
   bool entered = scope.Enter();
   bool switched = false;
   try {
      switched = _impersonator->Impersonate(record->GetUserName(), record->GetToken());
   } catch (...) {
      // The platform layer undoes a half-done switch before it throws.
      if (entered) {
         scope.Leave();
      }
      throw;
   }
   if (!switched && entered) {
      scope.Leave();
   }
   return switched;
}

bool ImpersonateManagerImpl::RevertToSelf() {
   IdentityScope &scope = GetIdentityScope();
   // A thread outside any scope still must not revert under another thread's switch.
   scope.Enter();
   bool reverted = _impersonator->StopImpersonating();
   // On failure (an exception or false) the scope stays held: other threads must not run while the
   // process still carries the session's identity. This thread may try again.
   if (reverted) {
      scope.Leave();
   }
   return reverted;
}

std::string ImpersonateManagerImpl::GetCurrentUserName() { return _impersonator->GetCurrentUserName(); }

void Init(Ref<System::Impersonator> impersonator) {
   std::lock_guard<std::mutex> hold(gSingletonMutex);
   if (gSingleton) {
      throw AlreadyInitializedException("Already initialized");
   }
   gSingleton = MakeRef<ImpersonateManagerImpl>(std::move(impersonator));
}

void Shutdown() {
   Ref<ImpersonateManager> released;
   std::lock_guard<std::mutex> hold(gSingletonMutex);
   released.Swap(gSingleton);
}

void GetManager(Ref<ImpersonateManager> *out) {
   std::lock_guard<std::mutex> hold(gSingletonMutex);
   *out = gSingleton;
}

}  // namespace Impersonate
}  // namespace Brask
