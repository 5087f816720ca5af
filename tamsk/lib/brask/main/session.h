#pragma once

// The logical session of one client of the HTTP and SOAP layer: identifier, idle time-out, the
// user's authentication data once logged in, the connection bindings it came through, a few
// descriptive strings, and the table of objects other code attaches to it under a key.
//
// A session keeps the process session pool informed: a change of its expiry re-registers it, and an
// anonymous session that no request uses any more unregisters itself. Nothing is ever called out
// (pool, objects) while the session's own mutex is held.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {

class SessionPool;

class SessionObject : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   // Once, after the object was taken out of the closed (or destroyed) session.
   virtual void OnSessionClosed() = 0;
   // After SetAuthData changed something: true for new data, false when it was cleared.
   virtual void OnAuthenticationChanged(bool /*authenticated*/) {}

protected:
   virtual ~SessionObject() = default;
};

// The authenticated user's record.
class SessionAuthData : public virtual SessionObject {
public:
   virtual std::string GetUserName() = 0;

protected:
   ~SessionAuthData() override = default;
};

class Session : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   virtual const std::string &GetId() = 0;
   // The first binding pair whose both ends are of the class (TCP, named pipe or TLS binding
   // information); both null when none is.
   virtual void GetBinding(const std::type_info &type, Ref<System::BindingInfo> &local,
                           Ref<System::BindingInfo> &peer) = 0;
   // The data (null when nobody is logged in) and the number of SetAuthData calls so far.
   virtual uint32_t GetAuthData(Ref<SessionAuthData> &out) = 0;
   // Notifies every object when something changed; returns the new generation.
   virtual uint32_t SetAuthData(SessionAuthData *data) = 0;
   virtual std::string GetUserAgent() = 0;
   virtual void SetUserAgent(const std::string &agent) = 0;
   virtual std::string GetClientId() = 0;
   virtual void SetClientId(const std::string &id) = 0;
   virtual std::string GetClientAddress() = 0;
   virtual void SetClientAddress(const std::string &address) = 0;
   // Null when nothing is stored under the key.
   virtual void GetObject(const std::string &key, Ref<SessionObject> &out) = 0;
   // Adds once under a key, removes with null. InvalidStateException once closed,
   // AlreadyExistsException when the key is taken.
   virtual void SetObject(const std::string &key, SessionObject *object) = 0;
   virtual void SetAttachedObject(const Ref<Object> &object) = 0;
   // Not a new reference.
   virtual Object *GetAttachedObject() = 0;
   virtual bool IsExpired() = 0;
   // Monotonic microseconds: the last access plus the idle time-out; -1 while a request uses the
   // session or when it never expires.
   virtual int64_t GetExpiration() = 0;
   virtual void Touch() = 0;
   virtual int64_t GetLastAccess() = 0;
   virtual DateTime GetLastAccessTime() = 0;
   virtual DateTime GetCreationTime() = 0;
   virtual void AcquireUse() = 0;
   virtual void ReleaseUse() = 0;
   virtual bool IsInUse() = 0;
   // Takes every object and the authentication data out and tells each, once.
   virtual void Close() = 0;
   virtual bool IsClosed() = 0;
   virtual bool IsAuthenticated() = 0;
   // Microseconds; -1: never expires.
   virtual int64_t GetTimeout() = 0;
   virtual void SetTimeout(int64_t timeoutMicros) = 0;
   // The identifier, as GetId.
   virtual const std::string &GetKey() = 0;

protected:
   virtual ~Session() = default;
};

class SessionMixin : public virtual Session, public virtual System::LockableObject {
public:
   // The listener (the process session pool, may be null) is told of expiry changes.
   SessionMixin(const std::string &id, int64_t timeoutMicros, SessionPool *listener);
   ~SessionMixin() override;

   void CollectStats(PerfCounter::LwStatsBuilder &builder) override;
   const std::string &GetId() override { return _id; }
   void GetBinding(const std::type_info &type, Ref<System::BindingInfo> &local,
                   Ref<System::BindingInfo> &peer) override;
   uint32_t GetAuthData(Ref<SessionAuthData> &out) override;
   uint32_t SetAuthData(SessionAuthData *data) override;
   std::string GetUserAgent() override;
   void SetUserAgent(const std::string &agent) override;
   std::string GetClientId() override;
   void SetClientId(const std::string &id) override;
   std::string GetClientAddress() override;
   void SetClientAddress(const std::string &address) override;
   void GetObject(const std::string &key, Ref<SessionObject> &out) override;
   void SetObject(const std::string &key, SessionObject *object) override;
   void SetAttachedObject(const Ref<Object> &object) override;
   Object *GetAttachedObject() override;
   bool IsExpired() override;
   int64_t GetExpiration() override;
   void Touch() override;
   int64_t GetLastAccess() override;
   DateTime GetLastAccessTime() override;
   DateTime GetCreationTime() override;
   void AcquireUse() override;
   void ReleaseUse() override;
   bool IsInUse() override;
   void Close() override;
   bool IsClosed() override { return _closed.load(); }
   bool IsAuthenticated() override;
   int64_t GetTimeout() override { return _timeout.load(); }
   void SetTimeout(int64_t timeoutMicros) override;
   const std::string &GetKey() override { return _id; }

   // Pairs are never removed; either end may be null.
   void AddBinding(const Ref<System::BindingInfo> &local, const Ref<System::BindingInfo> &peer);

protected:
   // Takes the objects and the data out and tells them, the first time only. Also for the
   // destructor of the class that supplies the lock, so objects told then may still call the session.
   void CloseContents();

private:
   using ObjectMap = std::map<std::string, Ref<SessionObject>>;
   enum class Access { kTouch, kAcquire, kRelease };

   void RecordAccess(Access access);
   // Tells the objects and the data of a session that was just closed.
   static void NotifyClosed(ObjectMap &objects, Ref<SessionAuthData> &data);

   Ref<SessionAuthData> _authData;
   std::string _userAgent;
   std::string _clientId;
   std::string _clientAddress;
   ObjectMap _objects;
   Ref<Object> _attached;
   std::vector<std::pair<Ref<System::BindingInfo>, Ref<System::BindingInfo>>> _bindings;
   const std::string _id;
   uint32_t _authGeneration = 0;
   std::atomic<int64_t> _timeout;
   int64_t _lastAccess;
   DateTime _lastAccessTime;
   DateTime _creationTime;
   int32_t _useCount = 0;
   Ref<SessionPool> _listener;
   std::atomic<bool> _closed{false};
};

class SessionImpl : public SessionMixin, public System::LockableObjectImpl {
public:
   // Without a listener given, the application's session pool (none before the application).
   SessionImpl(const std::string &id, int64_t timeoutMicros);
   SessionImpl(const std::string &id, int64_t timeoutMicros, SessionPool *listener);
   ~SessionImpl() override;
};

// A new session, not yet registered with the pool (the caller does that); returns its identifier.
std::string CreateSession(const std::string &id, int64_t timeoutMicros, Ref<Session> &out);

}  // namespace Brask
