#include "tamsk/lib/brask/main/session.h"

#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/sessionPool.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace {

using Hold = System::LockHolder<System::LockableObject>;

template <class T>
bool BothOf(const std::pair<Ref<System::BindingInfo>, Ref<System::BindingInfo>> &binding) {
   return dynamic_cast<T *>(binding.first.GetPtr()) != nullptr && dynamic_cast<T *>(binding.second.GetPtr()) != nullptr;
}

SessionPool *ApplicationSessionPool() {
   Service::App *app = Service::GetApp();
   return app ? app->GetSessionPool() : nullptr;
}

}  // namespace

SessionMixin::SessionMixin(const std::string &id, int64_t timeoutMicros, SessionPool *listener)
    : _id(id),
      _timeout(timeoutMicros),
      _lastAccess(System::GetMonotonicMicros()),
      _lastAccessTime(DateTime::NowUtc()),
      _creationTime(_lastAccessTime),
      _listener(listener) {}

SessionMixin::~SessionMixin() {
   // Only when the lock's owner did not close it already; nobody else holds the session now.
   if (!_closed.exchange(true)) {
      NotifyClosed(_objects, _authData);
   }
}

void SessionMixin::CloseContents() {
   ObjectMap objects;
   Ref<SessionAuthData> data;
   bool wasClosed;
   {
      Hold hold(*this);
      objects.swap(_objects);
      data.Swap(_authData);
      wasClosed = _closed.exchange(true);
   }
   if (!wasClosed) {
      NotifyClosed(objects, data);
   }
}

void SessionMixin::NotifyClosed(ObjectMap &objects, Ref<SessionAuthData> &data) {
   for (auto &entry : objects) {
      entry.second->OnSessionClosed();
   }
   if (data) {
      data->OnSessionClosed();
   }
}

void SessionMixin::CollectStats(PerfCounter::LwStatsBuilder &builder) {
   ObjectMap copy;
   {
      Hold hold(*this);
      copy = _objects;
   }
   for (auto &entry : copy) {
      entry.second->CollectStats(builder);
   }
}

void SessionMixin::GetBinding(const std::type_info &type, Ref<System::BindingInfo> &local,
                              Ref<System::BindingInfo> &peer) {
   bool (*matches)(const std::pair<Ref<System::BindingInfo>, Ref<System::BindingInfo>> &) = nullptr;
   if (type == typeid(System::TCPBindingInfo)) {
      matches = &BothOf<System::TCPBindingInfo>;
   } else if (type == typeid(System::NamedPipeBindingInfo)) {
      matches = &BothOf<System::NamedPipeBindingInfo>;
   } else if (type == typeid(System::SSLBindingInfo)) {
      matches = &BothOf<System::SSLBindingInfo>;
   } else {
      Panic("NOT_IMPLEMENTED %s:%d\n", "tamsk/lib/brask/main/session", __LINE__);
   }
   Hold hold(*this);
   for (const auto &binding : _bindings) {
      if (matches(binding)) {
         local = binding.first;
         peer = binding.second;
         return;
      }
   }
   local = nullptr;
   peer = nullptr;
}

void SessionMixin::AddBinding(const Ref<System::BindingInfo> &local, const Ref<System::BindingInfo> &peer) {
   Hold hold(*this);
   _bindings.emplace_back(local, peer);
}

uint32_t SessionMixin::GetAuthData(Ref<SessionAuthData> &out) {
   Hold hold(*this);
   out = _authData;
   return _authGeneration;
}

uint32_t SessionMixin::SetAuthData(SessionAuthData *data) {
   ObjectMap copy;
   Ref<SessionAuthData> old;
   bool changed = false;
   uint32_t generation;
   {
      Hold hold(*this);
      generation = ++_authGeneration;
      if (data != nullptr || _authData) {
         copy = _objects;
         old.Swap(_authData);
         _authData = data;
         changed = true;
      }
   }
   old = nullptr;
   if (changed) {
      for (auto &entry : copy) {
         entry.second->OnAuthenticationChanged(data != nullptr);
      }
   }
   return generation;
}

std::string SessionMixin::GetUserAgent() {
   Hold hold(*this);
   return _userAgent;
}

void SessionMixin::SetUserAgent(const std::string &agent) {
   Hold hold(*this);
   _userAgent = agent;
}

std::string SessionMixin::GetClientId() {
   Hold hold(*this);
   return _clientId;
}

void SessionMixin::SetClientId(const std::string &id) {
   Hold hold(*this);
   _clientId = id;
}

std::string SessionMixin::GetClientAddress() {
   Hold hold(*this);
   return _clientAddress;
}

void SessionMixin::SetClientAddress(const std::string &address) {
   Hold hold(*this);
   _clientAddress = address;
}

void SessionMixin::GetObject(const std::string &key, Ref<SessionObject> &out) {
   Hold hold(*this);
   auto found = _objects.find(key);
   out = found == _objects.end() ? nullptr : found->second;
}

void SessionMixin::SetObject(const std::string &key, SessionObject *object) {
   // An object removed is released after the lock.
   Ref<SessionObject> removed;
   Hold hold(*this);
   if (_closed.load()) {
      throw InvalidStateException();
   }
   auto found = _objects.find(key);
   if (found != _objects.end()) {
      if (object != nullptr) {
         throw AlreadyExistsException();
      }
      removed.Swap(found->second);
      _objects.erase(found);
   } else if (object != nullptr) {
      _objects.emplace(key, Ref<SessionObject>(object));
   }
}

void SessionMixin::SetAttachedObject(const Ref<Object> &object) {
   Ref<Object> old;
   Hold hold(*this);
   old.Swap(_attached);
   _attached = object;
}

Object *SessionMixin::GetAttachedObject() {
   Hold hold(*this);
   return _attached.GetPtr();
}

bool SessionMixin::IsExpired() {
   Hold hold(*this);
   int64_t timeout = _timeout.load();
   return timeout != -1 && _useCount <= 0 && _lastAccess + timeout - System::GetMonotonicMicros() < 1;
}

int64_t SessionMixin::GetExpiration() {
   Hold hold(*this);
   int64_t timeout = _timeout.load();
   if (timeout == -1 || _useCount > 0) {
      return -1;
   }
   return _lastAccess + timeout;
}

void SessionMixin::RecordAccess(Access access) {
   enum { kNothing, kRegister, kUnregister } action = kNothing;
   std::string id;
   Ref<SessionPool> listener;
   {
      Hold hold(*this);
      _lastAccess = System::GetMonotonicMicros();
      _lastAccessTime = DateTime::NowUtc();
      switch (access) {
      case Access::kTouch:
         action = kRegister;
         break;
      case Access::kAcquire:
         if (++_useCount == 1) {
            action = kRegister;
         }
         break;
      case Access::kRelease:
         if (--_useCount == 0) {
            action = _authData ? kRegister : kUnregister;
         }
         break;
      }
      if (!_listener || _closed.load()) {
         action = kNothing;
      }
      listener = _listener;
      id = _id;
   }
   if (action == kRegister) {
      listener->RegisterSession(this);
   } else if (action == kUnregister) {
      listener->UnregisterSession(id);
   }
}

void SessionMixin::Touch() { RecordAccess(Access::kTouch); }

void SessionMixin::AcquireUse() { RecordAccess(Access::kAcquire); }

void SessionMixin::ReleaseUse() { RecordAccess(Access::kRelease); }

int64_t SessionMixin::GetLastAccess() {
   Hold hold(*this);
   return _lastAccess;
}

DateTime SessionMixin::GetLastAccessTime() {
   Hold hold(*this);
   return _lastAccessTime;
}

DateTime SessionMixin::GetCreationTime() {
   Hold hold(*this);
   return _creationTime;
}

bool SessionMixin::IsInUse() {
   Hold hold(*this);
   return _useCount > 0;
}

void SessionMixin::Close() {
   Service::LogIfEnabled(Service::GetDefaultLogger(), Service::kLogVerbose, "CloseSession called for session id=%1",
                         _id);
   CloseContents();
}

bool SessionMixin::IsAuthenticated() {
   Hold hold(*this);
   return static_cast<bool>(_authData);
}

void SessionMixin::SetTimeout(int64_t timeoutMicros) {
   Ref<SessionPool> listener;
   {
      Hold hold(*this);
      _timeout.store(timeoutMicros);
      listener = _listener;
   }
   if (listener) {
      listener->RegisterSession(this);
   }
}

SessionImpl::SessionImpl(const std::string &id, int64_t timeoutMicros)
    : SessionImpl(id, timeoutMicros, ApplicationSessionPool()) {}

SessionImpl::SessionImpl(const std::string &id, int64_t timeoutMicros, SessionPool *listener)
    : SessionMixin(id, timeoutMicros, listener) {}

SessionImpl::~SessionImpl() { CloseContents(); }

std::string CreateSession(const std::string &id, int64_t timeoutMicros, Ref<Session> &out) {
   Ref<Session> session(new SessionImpl(id, timeoutMicros));
   out = session;
   return id;
}

}  // namespace Brask
