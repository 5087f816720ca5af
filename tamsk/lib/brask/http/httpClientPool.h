#pragma once

// The HTTP client's connection pool and its connector. The pool hands out its own streams (Cnx)
// over the opened ones, keeps idle connections with a zero-byte read outstanding so that a server
// closing one, or the idle time running out, removes it at once, bounds the open connections per
// server and queues the requests beyond the bound.
//
// Lock order: the pool's lock before a Cnx's lock, never the reverse. No completion runs under the
// pool's lock: they are posted to the thread pool. Idle connections and queued requests reach their
// pool through its weak link, so they do not keep it alive: a pool whose users are gone is
// destroyed, cancels what is queued and closes what is idle, and connections still in use go on
// as plain streams.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/http/connectionSpec.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

namespace Brask {
namespace Http {

// The cancellable handle of a queued connection request or of an asynchronous HTTP request.
class PendingRequestItem : public virtual System::ScheduledItem {
public:
   // Null: a CanceledException "Operation was canceled". True when the request was withdrawn.
   virtual bool CancelWithError(Exception *error) = 0;

protected:
   ~PendingRequestItem() override = default;
};

class HttpConnectionPool : public PerfCounter::LwStatsProvider, public virtual Object {
public:
   // Blocks until a connection is open or the attempt failed (then throws its exception).
   virtual void GetConnection(ConnectionSpec *spec, Ref<System::Stream> &out) = 0;
   // done runs once, never inside this call.
   virtual void GetConnectionAsync(ConnectionSpec *spec, const ConnectCompletion &done,
                                   Ref<PendingRequestItem> &out) = 0;
   // A stream the pool handed out that may be reused; the caller then drops its reference.
   virtual void ReturnConnection(System::Stream *stream) = 0;
   // Closes the idle connections to the spec, or all of them for null.
   virtual void CloseConnections(ConnectionSpec *spec) = 0;
   // The last connection's binding information of the type (TCP, named pipe or TLS); null when
   // none is known.
   virtual void GetBindingInfo(ConnectionSpec *spec, const std::type_info &type, Ref<System::BindingInfo> &local,
                               Ref<System::BindingInfo> &peer) = 0;
   virtual void SetIdleTimeout(uint64_t micros) = 0;

protected:
   virtual ~HttpConnectionPool() = default;
};

class HttpConnectionPoolImpl : public HttpConnectionPool, public WeakLinkableImpl<System::LockableObjectImpl> {
public:
   class Cnx;
   class PendingConnectionRequest;
   class PendingLayeredConnect;

   // The settings are read from config, or from the application's configuration when it is null.
   HttpConnectionPoolImpl(uint32_t maxPooled, uint64_t idleTimeoutMicros, uint32_t maxOpenPerServer,
                          Service::Config *config = nullptr);
   ~HttpConnectionPoolImpl() override;

   void CollectStats(PerfCounter::LwStatsBuilder &builder) override;
   void GetConnection(ConnectionSpec *spec, Ref<System::Stream> &out) override;
   void GetConnectionAsync(ConnectionSpec *spec, const ConnectCompletion &done, Ref<PendingRequestItem> &out) override;
   void ReturnConnection(System::Stream *stream) override;
   void CloseConnections(ConnectionSpec *spec) override;
   void GetBindingInfo(ConnectionSpec *spec, const std::type_info &type, Ref<System::BindingInfo> &local,
                       Ref<System::BindingInfo> &peer) override;
   void SetIdleTimeout(uint64_t micros) override;

   // Serves the oldest queued request of the spec, if a connection can be had for it.
   void ServicePending(ConnectionSpec *spec);
   // Opens a stream for the spec; done runs once, on the thread that ends the last step.
   // Socket creation failures are thrown.
   void StartConnect(ConnectionSpec *spec, const ConnectCompletion &done, Ref<System::ScheduledItem> &out);
   // Sends CONNECT over the lower stream and waits for the proxy's answer; done gets the tunnel.
   void SendTunnelRequest(System::Stream *lower, const std::string &target, const std::string &host,
                          const std::string &proxyAuthorization, const ConnectCompletion &done);
   void OnTunnelRequestSent(System::Stream *stream, Exception *error, const ConnectCompletion &done);

   // Counts; what the tests and the statistics read.
   int32_t GetOpenCount(ConnectionSpec *spec);
   size_t GetIdleCount();
   bool IsDefault() const { return _isDefault; }
   void MarkDefault() { _isDefault = true; }
   Service::Logger *GetLogger() const { return _logger.GetPtr(); }
   uint32_t GetMaxOpenPerServer() const { return static_cast<uint32_t>(_maxOpenPerServer); }
   int64_t GetMaxConnectionAge() const { return _maxConnectionAge; }

private:
   struct CnxOrder {
      bool operator()(const Ref<Cnx> &a, const Ref<Cnx> &b) const;
   };
   struct ServerRecord {
      Ref<ConnectionSpec> spec;
      std::deque<Ref<PendingConnectionRequest>> queue;
      int32_t count = 0;
   };
   struct BindingEntry {
      ConnectionSpec *spec = nullptr;
      Ref<WeakLink> link;
      Ref<System::BindingInfo> tcpLocal, tcpPeer, pipeLocal, pipePeer, sslLocal, sslPeer;
   };
   using IdleSet = std::set<Ref<Cnx>, CnxOrder>;

   // Under the pool lock.
   // Connections that leave the idle set go to the graveyard, released once the lock is free.
   bool GetPooledConnection(ConnectionSpec *spec, Ref<Cnx> &out, std::vector<Ref<Cnx>> &graveyard);
   bool IncConnectionCount(ConnectionSpec *spec, ServerRecord &record);
   bool PopPendingConnection(ConnectionSpec *spec, Ref<PendingConnectionRequest> &out);
   void RemoveRecordIfUnused(std::map<ConnectionSpec *, ServerRecord>::iterator it);
   void CloseIdleLocked(ConnectionSpec *spec, std::vector<Ref<Cnx>> &graveyard);

   void DecConnectionCount(ConnectionSpec *spec);
   bool CancelPendingRequest(PendingConnectionRequest *request, Exception *error);
   void RemoveConnection(Cnx *cnx);
   void OnConnect(ConnectionSpec *spec, const ConnectCompletion &done, const Ref<Cnx> &cnx, System::Stream *stream,
                  Exception *error);
   void RecordBindingInfo(ConnectionSpec *spec, Cnx *cnx);
   void SweepBindings(ConnectionSpec *recorded);
   void OpenLayer(LayeredConnectionSpec *spec, const ConnectCompletion &done, PendingLayeredConnect *handle);
   void OpenBase(ConnectionSpec *spec, const ConnectCompletion &done, PendingLayeredConnect *handle);
   void FinishLayer(LayeredConnectionSpec *spec, const ConnectCompletion &done, PendingLayeredConnect *handle,
                    System::Stream *lower, Exception *error);

   const uint32_t _maxPooled;
   int32_t _maxOpenPerServer;
   IdleSet _idle;
   std::mutex _bindingMutex;
   std::unordered_map<ConnectionSpec *, BindingEntry> _bindings;
   ConnectionSpec *_bindingCursor = nullptr;
   std::map<ConnectionSpec *, ServerRecord> _servers;
   uint64_t _idleTimeout;
   int64_t _maxConnectionAge = 0;
   uint64_t _hits = 0;
   uint64_t _misses = 0;
   Ref<Service::Logger> _logger;
   bool _isDefault = false;

   friend class Cnx;
   friend class PendingConnectionRequest;
};

// The pooled stream.
class HttpConnectionPoolImpl::Cnx : public System::Stream, public System::LockableObjectImpl {
public:
   Cnx(ConnectionSpec *spec, HttpConnectionPoolImpl *pool);
   ~Cnx() override;

   std::string ToString() const override;
   void Write(const char *buf, int32_t len) override;
   void AsyncWrite(const char *buf, int32_t len, const System::WriteCompletion &done) override;
   int32_t Read(char *buf, int32_t len) override;
   void AsyncRead(char *buf, int32_t len, const System::ReadCompletion &done) override;
   void SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) override;
   void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) override;
   void Close() override;
   bool GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> *local,
                       Ref<System::BindingInfo> *peer) override;

   ConnectionSpec *GetSpec() const { return _spec.GetPtr(); }
   int64_t GetCreated() const { return _created; }
   System::Stream *GetInner() const { return _inner.GetPtr(); }
   void SetInner(System::Stream *inner) { _inner = inner; }
   // Checks an idle connection out; false when it is in use.
   bool Activate();
   // Marks the connection idle and starts the idle read; false when that could not be started.
   bool StartIdle(uint64_t idleTimeout);
   // Closes the inner stream, if any.
   void CloseInner();

protected:
   void OnLastRef() override;

private:
   void OnRead(System::Stream *stream, Exception *error, int32_t count);
   // The completion handed to the inner stream for a read: it lets go of its reference while it runs.
   System::ReadCompletion InnerReadCompletion();
   bool GetPool(Ref<HttpConnectionPoolImpl> &out);

   Ref<ConnectionSpec> _spec;
   Ref<System::Stream> _inner;
   char *_deferredBuffer = nullptr;
   int32_t _deferredLength = 0;
   bool _idleReadOutstanding = false;
   bool _inUse = true;
   const int64_t _created;
   System::ReadCompletion _readCompletion;
   System::WriteCompletion _writeCompletion;
   Ref<WeakLink> _pool;
};

class HttpConnectionPoolImpl::PendingConnectionRequest : public PendingRequestItem,
                                                         public System::ScheduledItemMixin,
                                                         public System::LockableObjectImpl {
public:
   PendingConnectionRequest(HttpConnectionPoolImpl *pool, const ConnectCompletion &done, ConnectionSpec *spec);
   bool Cancel() override { return CancelWithError(nullptr); }
   bool CancelWithError(Exception *error) override;

   const ConnectCompletion &GetCompletion() const { return _done; }
   ConnectionSpec *GetSpec() const { return _spec.GetPtr(); }
   void SetConnectHandle(System::ScheduledItem *handle);

private:
   Ref<WeakLink> _pool;
   ConnectCompletion _done;
   Ref<ConnectionSpec> _spec;
   Ref<System::ScheduledItem> _connect;
};

// The handle of one opening: its Cancel closes the socket at the bottom of the layers.
class HttpConnectionPoolImpl::PendingLayeredConnect : public System::ScheduledItemMixin,
                                                      public System::LockableObjectImpl {
public:
   bool Cancel() override;
   // An empty action disarms the handle. False when the opening was canceled or has ended: the
   // action was not stored, and the caller runs it itself if it must.
   bool SetCancelAction(const Functor<void> &action);

private:
   Functor<void> _action;
   // Set once the opening has ended: a late action is not stored.
   bool _finished = false;
};

// GetConnection's rendezvous.
class Waiter : public System::WaitableObjectImpl {
public:
   void OnDone(System::Stream *stream, Exception *error);
   std::unique_ptr<Exception> error;
   Ref<System::Stream> stream;
   bool done = false;
};

// The process-wide pool: "brask/http/defaultClientPoolSize" idle connections (default 20), 15 minutes
// idle time-out; never destroyed.
HttpConnectionPool *GetDefaultHttpConnectionPool();
void CreateHttpConnectionPool(uint32_t maxPooled, uint64_t idleTimeoutMicros, uint32_t maxOpenPerServer,
                              Ref<HttpConnectionPool> &out);

// The read time-out of client response reads (and of the TLS handshake), microseconds, -1 for none:
// "brask/http/defaultClientReadTimeoutSeconds" (below 1: none; absent: 300 s), read once per process.
int64_t GetDefaultClientReadTimeout();
// What the setting of the configuration gives (null: the setting is absent).
int64_t ReadClientReadTimeout(Service::Config *config);

// Runs work as a work item of the calling thread's pool (the application's from other threads),
// or in place when there is no pool at all.
void PostToPool(const Functor<void> &work);

}  // namespace Http
}  // namespace Brask
