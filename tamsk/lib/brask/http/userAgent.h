#pragma once

// The HTTP client's user agent: bound to one connection spec, one cookie store and one
// connection pool, it sends client requests and hands back responses. Each request is carried out
// by an asynchronous sender that takes a connection from the pool, writes the request, recognises
// the response head, retries once when the request fails before its first write has completed, and
// completes exactly once.

#include <cstdint>
#include <memory>
#include <typeinfo>

#include "tamsk/lib/brask/http/clientRequest.h"
#include "tamsk/lib/brask/http/clientResponse.h"
#include "tamsk/lib/brask/http/connectionSpec.h"
#include "tamsk/lib/brask/http/cookie.h"
#include "tamsk/lib/brask/http/httpClientPool.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace Http {

// The error (null on success), the response (null on failure) and the request's handle.
using ResponseCompletion = Functor<void, Exception *, ClientResponse *, PendingRequestItem *>;

class UserAgent : public virtual Object {
public:
   // Sends and waits without limit; throws the request's error.
   virtual void SendRequest(ClientRequest *request, Ref<ClientResponse> &out) = 0;
   // Adds "Host" and "Cookie" to the request; done (may be empty) runs once.
   virtual void SendRequestAsync(ClientRequest *request, const ResponseCompletion &done,
                                 Ref<PendingRequestItem> &out) = 0;
   virtual void WaitForResponse(PendingRequestItem *item, Ref<ClientResponse> &out) = 0;
   // A time-out of -1 waits without limit; on expiry the request fails with TimeoutException
   // "Operation timed out".
   virtual void WaitForResponse(PendingRequestItem *item, int64_t timeoutMicros, Ref<ClientResponse> &out) = 0;
   // Closes the pool's idle connections to this agent's server.
   virtual void CloseConnections() = 0;
   virtual HttpConnectionPool *GetConnectionPool() = 0;
   virtual ConnectionSpec *GetConnectionSpec() = 0;
   virtual CookieStore *GetCookieStore() = 0;
   virtual void GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> &local,
                               Ref<System::BindingInfo> &peer) = 0;

protected:
   virtual ~UserAgent() = default;
};

class UserAgentImpl : public UserAgent, public ObjectImpl {
public:
   class AsyncSendRequestHelper;

   // A null pool means the process's default pool.
   UserAgentImpl(ConnectionSpec *spec, CookieStore *store, HttpConnectionPool *pool);

   void SendRequest(ClientRequest *request, Ref<ClientResponse> &out) override;
   void SendRequestAsync(ClientRequest *request, const ResponseCompletion &done, Ref<PendingRequestItem> &out) override;
   void WaitForResponse(PendingRequestItem *item, Ref<ClientResponse> &out) override;
   void WaitForResponse(PendingRequestItem *item, int64_t timeoutMicros, Ref<ClientResponse> &out) override;
   void CloseConnections() override { _pool->CloseConnections(_spec.GetPtr()); }
   HttpConnectionPool *GetConnectionPool() override { return _pool.GetPtr(); }
   ConnectionSpec *GetConnectionSpec() override { return _spec.GetPtr(); }
   CookieStore *GetCookieStore() override { return _store.GetPtr(); }
   void GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> &local,
                       Ref<System::BindingInfo> &peer) override {
      _pool->GetBindingInfo(_spec.GetPtr(), type, local, peer);
   }

private:
   Ref<ConnectionSpec> _spec;
   Ref<CookieStore> _store;
   Ref<HttpConnectionPool> _pool;
};

class UserAgentImpl::AsyncSendRequestHelper : public PendingRequestItem,
                                              public System::ScheduledItemMixin,
                                              public System::WaitableObjectImpl {
public:
   static constexpr int32_t kBufferSize = 8192;
   enum State : int32_t { kCreated = 0, kConnecting = 1, kRetrying = 2, kSending = 3, kDone = 4 };

   AsyncSendRequestHelper(HttpConnectionPool *pool, ConnectionSpec *spec, CookieStore *store, ClientRequest *request,
                          const ResponseCompletion &done);
   ~AsyncSendRequestHelper() override;

   void Start();
   bool Cancel() override { return CancelWithError(nullptr); }
   bool CancelWithError(Exception *error) override;
   // -1 waits without limit; below -1 is refused.
   void WaitForResponse(int64_t timeoutMicros, Ref<ClientResponse> &out);
   int32_t GetState();

private:
   // Under the lock; each returns whether the completion is due.
   void RequestConnection();
   bool SendFirst(System::Stream *stream);
   bool Scan(System::Stream *stream, int32_t end);
   bool Retry(const Exception &error);
   void SetError(const Exception &error);
   bool SetErrorIfNotDone(const Exception &error);
   void ArmReadTimeout();

   // Runs step (returning whether the completion is due) for the current stream; errors go to the
   // retry rule.
   template <class Step>
   void OnStreamStep(System::Stream *stream, Exception *error, Step step);
   void OnConnection(System::Stream *stream, Exception *error);
   void OnWrite(System::Stream *stream, Exception *error);
   void OnHeadRead(System::Stream *stream, Exception *error, int32_t count);
   // Outside the lock.
   void Complete();

   Ref<HttpConnectionPool> _pool;
   Ref<ConnectionSpec> _spec;
   Ref<PendingRequestItem> _pending;
   Ref<CookieStore> _store;
   Ref<ClientRequest> _request;
   ResponseCompletion _done;
   Ref<System::Stream> _stream;
   char _buffer[kBufferSize];
   Ref<ClientResponse> _response;
   std::unique_ptr<Exception> _error;
   int32_t _state = kCreated;
   int32_t _scan = 0;
   bool _lineHasContent = false;
   bool _contentSeen = false;
};

// A new cookie store and the default pool.
void CreateUserAgent(ConnectionSpec *spec, Ref<UserAgent> &out);
// A null pool means the default pool.
void CreateUserAgent(ConnectionSpec *spec, CookieStore *store, HttpConnectionPool *pool, Ref<UserAgent> &out);

}  // namespace Http
}  // namespace Brask
