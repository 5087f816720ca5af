#pragma once

// A logical client session of the HTTP and SOAP layer, as the session pool sees it, and the data
// other code attaches to a session under a key.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {

class SessionObject : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   // Called by the session's CloseSession, once, after the object was taken out of the session.
   virtual void OnSessionClosed() = 0;

protected:
   virtual ~SessionObject() = default;
};

// The authenticated user's record, kept in the session as a session object.
class SessionAuthData : public virtual SessionObject {
public:
   virtual std::string GetUserName() = 0;

protected:
   ~SessionAuthData() override = default;
};

class Session : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   virtual std::string GetId() = 0;
   // Null when nobody has logged in on the session.
   virtual void GetAuthData(Ref<SessionAuthData> &out) = 0;
   virtual std::string GetClientIP() = 0;
   // Null when nothing is stored under the key.
   virtual void GetSessionObject(const char *key, Ref<SessionObject> &out) = 0;
   // InvalidStateException once the session is closed, AlreadyExistsException when the key is taken.
   virtual void SetSessionObject(const char *key, SessionObject *object) = 0;
   // Monotonic microseconds: the last access plus the idle time-out; -1 while an operation on the
   // session is in progress or it was never accessed.
   virtual int64_t GetExpiration() = 0;
   // Takes every session object out of the session and calls OnSessionClosed on each.
   virtual void CloseSession() = 0;
   virtual bool IsClosed() = 0;

protected:
   virtual ~Session() = default;
};

}  // namespace Brask
