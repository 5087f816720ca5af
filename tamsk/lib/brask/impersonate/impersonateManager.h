#pragma once

// Lets a served session act as a host user: the session records whom it impersonates, and the
// process's effective identity is switched to that user and back on request.

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/authTokenHelper.h"
#include "tamsk/lib/brask/system/impersonator.h"

namespace Brask {
namespace Impersonate {

// The session key under which the impersonated user is kept.
extern const char *const kSessionKey;

class ImpersonateManager : public virtual Object {
public:
   // Records the user in the session; the identity does not change yet. NotInitializedException
   // after Shutdown; the session's own exceptions when the key is taken or the session is closed.
   virtual void Impersonate(Session *session, const std::string &userName, System::AuthTokenHelper *token) = 0;
   virtual void StopImpersonating(Session *session) = 0;
   virtual bool IsImpersonating(Session *session) = 0;
   // Switches the process to the session's user; false (identity unchanged) when the session
   // impersonates nobody. The identity belongs to the whole process, so a successful switch holds a
   // process-wide lock until the same thread calls RevertToSelf: another thread's switch waits.
   virtual bool ApplySessionIdentity(Session *session) = 0;
   // Back to the superuser; ends the scope that ApplySessionIdentity began on this thread.
   virtual bool RevertToSelf() = 0;
   virtual std::string GetCurrentUserName() = 0;

protected:
   virtual ~ImpersonateManager() = default;
};

class ImpersonateManagerImpl : public ImpersonateManager, public ObjectImpl {
public:
   // Without an impersonator the system factory makes the platform one.
   explicit ImpersonateManagerImpl(Ref<System::Impersonator> impersonator = {});

   void Impersonate(Session *session, const std::string &userName, System::AuthTokenHelper *token) override;
   void StopImpersonating(Session *session) override;
   bool IsImpersonating(Session *session) override;
   bool ApplySessionIdentity(Session *session) override;
   bool RevertToSelf() override;
   std::string GetCurrentUserName() override;

private:
   Ref<System::Impersonator> _impersonator;
};

class ImpersonateSessionObject : public SessionObject, public ObjectImpl {
public:
   ImpersonateSessionObject(const std::string &userName, System::AuthTokenHelper *token)
       : _userName(userName), _token(token) {}

   void OnSessionClosed() override {}
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}

   const std::string &GetUserName() const { return _userName; }
   System::AuthTokenHelper *GetToken() const { return _token.GetPtr(); }

private:
   std::string _userName;
   Ref<System::AuthTokenHelper> _token;
};

// The process-wide manager. Init throws AlreadyInitializedException when it exists already;
// Shutdown releases it (nothing when there is none). The optional impersonator is for tests.
void Init(Ref<System::Impersonator> impersonator = {});
void Shutdown();
// Null before Init and after Shutdown.
void GetManager(Ref<ImpersonateManager> *out);

}  // namespace Impersonate
}  // namespace Brask
