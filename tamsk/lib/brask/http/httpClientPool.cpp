#include "tamsk/lib/brask/http/httpClientPool.h"

#include <atomic>
#include <vector>

#include "lib/misc/verify.h"
#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/localSocketsAsio.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslStream.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/threadPool.h"

namespace Brask {
namespace Http {

using System::Stream;
using Cnx = HttpConnectionPoolImpl::Cnx;

namespace {

std::atomic<uint32_t> gPoolCounter{0};
std::atomic<HttpConnectionPoolImpl *> gDefaultPool{nullptr};
std::atomic<int64_t> gDefaultClientReadTimeout{-2};

Ref<Service::Config::View> RootView(Service::Config *config) {
   if (config == nullptr && Service::IsAppInitialized()) {
      config = Service::GetApp()->GetConfig();
   }
   Ref<Service::Config::View> root;
   if (config != nullptr) {
      config->GetRootView(root);
   }
   return root;
}

std::shared_ptr<Exception> CopyOf(const Exception *error) {
   return std::shared_ptr<Exception>(error ? error->Clone() : nullptr);
}

// Connections leave the idle set under the pool lock but are released after it: the last
// reference runs the count hook, which takes the pool lock.
using Graveyard = std::vector<Ref<Cnx>>;

}  // namespace

void PostToPool(const Functor<void> &work) {
   System::ThreadPool *pool = System::ThreadPool::GetCurrent();
   if (pool == nullptr && Service::IsAppInitialized()) {
      pool = Service::GetApp()->GetThreadPool();
   }
   if (pool == nullptr) {
      work();
      return;
   }
   pool->ScheduleIOCompletion(nullptr, 0, [work](Exception *, int) { work(); });
}

int64_t ReadClientReadTimeout(Service::Config *config) {
   Ref<Service::Config::View> root = RootView(config);
   int64_t seconds = 0;
   if (root && root->GetLong("brask/http/defaultClientReadTimeoutSeconds", seconds)) {
      return seconds < 1 ? -1 : seconds * 1000000;
   }
   return 300000000;
}

int64_t GetDefaultClientReadTimeout() {
   int64_t value = gDefaultClientReadTimeout.load();
   if (value == -2) {
      int64_t expected = -2;
      gDefaultClientReadTimeout.compare_exchange_strong(expected, ReadClientReadTimeout(nullptr));
      value = gDefaultClientReadTimeout.load();
   }
   return value;
}

// ---- the pool ----

bool HttpConnectionPoolImpl::CnxOrder::operator()(const Ref<Cnx> &a, const Ref<Cnx> &b) const {
   if (a->GetCreated() != b->GetCreated()) {
      return a->GetCreated() < b->GetCreated();
   }
   return a.GetPtr() < b.GetPtr();
}

HttpConnectionPoolImpl::HttpConnectionPoolImpl(uint32_t maxPooled, uint64_t idleTimeoutMicros,
                                               uint32_t maxOpenPerServer, Service::Config *config)
    : _maxPooled(maxPooled),
      _maxOpenPerServer(static_cast<int32_t>(maxOpenPerServer)),
      _idleTimeout(idleTimeoutMicros) {
   const uint32_t number = gPoolCounter.fetch_add(1) % 1000000;
   char text[16];
   std::snprintf(text, sizeof text, "%06u", number);
   _logger = Service::CreateLogger(Ref<Service::Logger>(Service::GetDefaultLogger()),
                                   FormatToString("HttpConnectionPool-%1", text));
   Ref<Service::Config::View> root = RootView(config);
   if (root) {
      root->GetLong("brask/http/maxPooledConnectionAgeMicros", _maxConnectionAge);
   }
   if (_maxOpenPerServer == 0) {
      int32_t perServer = 0;
      if (root) {
         root->GetInt("brask/http/defaultClientPoolConnectionsPerServer", perServer);
      }
      _maxOpenPerServer = perServer == 0 ? 20 : perServer;
   }
   Service::LogIfEnabled(
      _logger, Service::kLogVerbose,
      "HttpConnectionPoolImpl created. maxPoolConnections = %1; idleTimeout = %2; maxOpenConnections = %3; "
      "maxConnectionAge = %4",
      _maxPooled, _idleTimeout, _maxOpenPerServer, _maxConnectionAge);
}

HttpConnectionPoolImpl::~HttpConnectionPoolImpl() {
   std::vector<Ref<PendingConnectionRequest>> canceled;
   Graveyard graveyard;
   Lock();
   for (auto &entry : _servers) {
      for (Ref<PendingConnectionRequest> &request : entry.second.queue) {
         canceled.push_back(request);
      }
   }
   _servers.clear();
   for (const Ref<Cnx> &cnx : _idle) {
      cnx->CloseInner();
      graveyard.push_back(cnx);
   }
   _idle.clear();
   Unlock();
   for (Ref<PendingConnectionRequest> &request : canceled) {
      ConnectCompletion done = request->GetCompletion();
      PostToPool([done] {
         CanceledException canceledError("Operation was canceled");
         done(nullptr, &canceledError);
      });
   }
}

void HttpConnectionPoolImpl::CollectStats(PerfCounter::LwStatsBuilder &builder) {
   Lock();
   const uint64_t hits = _hits;
   const uint64_t misses = _misses;
   const uint64_t size = _idle.size();
   Unlock();
   builder.PushName("HttpClientConnectionPool");
   builder.PushName(_isDefault ? "Default" : "Other");
   builder.AddCounter("Hits", static_cast<int64_t>(hits));
   builder.AddCounter("Misses", static_cast<int64_t>(misses));
   builder.AddCounter("CurrentSize", static_cast<int64_t>(size));
   builder.PopName();
   builder.PopName();
}

void HttpConnectionPoolImpl::GetConnection(ConnectionSpec *spec, Ref<Stream> &out) {
   Ref<Waiter> waiter = MakeRef<Waiter>();
   Ref<PendingRequestItem> item;
   GetConnectionAsync(
      spec, [waiter](Stream *stream, Exception *error) { waiter->OnDone(stream, error); }, item);
   waiter->Lock();
   while (!waiter->done) {
      waiter->Wait();
   }
   std::unique_ptr<Exception> error = std::move(waiter->error);
   Ref<Stream> stream = waiter->stream;
   waiter->Unlock();
   if (error) {
      error->Throw();
   }
   out = stream;
}

void HttpConnectionPoolImpl::GetConnectionAsync(ConnectionSpec *spec, const ConnectCompletion &done,
                                                Ref<PendingRequestItem> &out) {
   if (spec == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   Ref<PendingConnectionRequest> request = MakeRef<PendingConnectionRequest>(this, done, spec);
   Lock();
   ServerRecord &record = _servers[spec];
   if (!record.spec) {
      record.spec = spec;
   }
   record.queue.push_back(request);
   Unlock();
   ServicePending(spec);
   out = request;
}

void HttpConnectionPoolImpl::RemoveRecordIfUnused(std::map<ConnectionSpec *, ServerRecord>::iterator it) {
   if (it->second.queue.empty() && it->second.count == 0) {
      _servers.erase(it);
   }
}

void HttpConnectionPoolImpl::ServicePending(ConnectionSpec *spec) {
   Ref<HttpConnectionPoolImpl> self(this);
   Ref<ConnectionSpec> specRef(spec);
   Ref<Cnx> pooled;
   Ref<PendingConnectionRequest> request;
   Graveyard graveyard;
   {
      Lock();
      auto it = _servers.find(spec);
      if (it == _servers.end() || it->second.queue.empty()) {
         Unlock();
         return;
      }
      if (!GetPooledConnection(spec, pooled, graveyard) && !IncConnectionCount(spec, it->second)) {
         Unlock();
         return;
      }
      request = it->second.queue.front();
      it->second.queue.pop_front();
      RemoveRecordIfUnused(it);
      Unlock();
   }
   graveyard.clear();
   const ConnectCompletion done = request->GetCompletion();
   if (pooled) {
      PostToPool([done, pooled] { done(pooled.GetPtr(), nullptr); });
      return;
   }
   Ref<Cnx> cnx = MakeRef<Cnx>(spec, this);
   try {
      Ref<System::ScheduledItem> handle;
      StartConnect(
         spec,
         [self, specRef, done, cnx](Stream *stream, Exception *error) {
            self->OnConnect(specRef.GetPtr(), done, cnx, stream, error);
         },
         handle);
      request->SetConnectHandle(handle.GetPtr());
   } catch (const Exception &e) {
      // The request has left the queue: its completion still runs once, with the failure.
      std::shared_ptr<Exception> error = CopyOf(&e);
      PostToPool([done, error] { done(nullptr, error.get()); });
   }
}

void HttpConnectionPoolImpl::OnConnect(ConnectionSpec *spec, const ConnectCompletion &done, const Ref<Cnx> &cnx,
                                       Stream *stream, Exception *error) {
   if (error != nullptr) {
      if (stream != nullptr) {
         stream->Close();
      }
      done(nullptr, error);
      return;
   }
   cnx->SetInner(stream);
   RecordBindingInfo(spec, cnx.GetPtr());
   done(cnx.GetPtr(), nullptr);
}

bool HttpConnectionPoolImpl::GetPooledConnection(ConnectionSpec *spec, Ref<Cnx> &out, Graveyard &graveyard) {
   int64_t cutoff = 0;
   if (_maxConnectionAge > 0) {
      cutoff = System::GetMonotonicMicros() - _maxConnectionAge;
   }
   auto it = _idle.begin();
   while (it != _idle.end() && cutoff > 0 && (*it)->GetCreated() < cutoff) {
      (*it)->CloseInner();
      graveyard.push_back(*it);
      it = _idle.erase(it);
   }
   for (; it != _idle.end(); ++it) {
      if ((*it)->GetSpec() == spec && (*it)->Activate()) {
         out = *it;
         _idle.erase(it);
         ++_hits;
         return true;
      }
   }
   ++_misses;
   return false;
}

bool HttpConnectionPoolImpl::IncConnectionCount(ConnectionSpec *spec, ServerRecord &record) {
   if (_maxOpenPerServer >= 1 && _maxOpenPerServer <= record.count) {
      Service::LogIfEnabled(_logger, Service::kLogVerbose,
                            "[IncConnectionCount] Cannot increment number of connections to %1 as max connections (%2) "
                            "already in use",
                            spec, record.count);
      return false;
   }
   ++record.count;
   Service::LogIfEnabled(_logger, Service::kLogTrivia,
                         "[IncConnectionCount] Number of connections to %1 incremented to %2", spec, record.count);
   return true;
}

void HttpConnectionPoolImpl::DecConnectionCount(ConnectionSpec *spec) {
   Lock();
   auto it = _servers.find(spec);
   if (it == _servers.end()) {
      Unlock();
      return;
   }
   --it->second.count;
   Service::LogIfEnabled(_logger, Service::kLogTrivia, "[DecConnectionCount] Number of connections to %1 dec to %2",
                         spec, it->second.count);
   const bool pending = !it->second.queue.empty();
   RemoveRecordIfUnused(it);
   Unlock();
   if (pending) {
      Ref<HttpConnectionPoolImpl> self(this);
      Ref<ConnectionSpec> specRef(spec);
      PostToPool([self, specRef] { self->ServicePending(specRef.GetPtr()); });
   }
}

int32_t HttpConnectionPoolImpl::GetOpenCount(ConnectionSpec *spec) {
   Lock();
   auto it = _servers.find(spec);
   const int32_t count = it == _servers.end() ? 0 : it->second.count;
   Unlock();
   return count;
}

size_t HttpConnectionPoolImpl::GetIdleCount() {
   Lock();
   const size_t count = _idle.size();
   Unlock();
   return count;
}

bool HttpConnectionPoolImpl::PopPendingConnection(ConnectionSpec *spec, Ref<PendingConnectionRequest> &out) {
   auto it = _servers.find(spec);
   if (it == _servers.end() || it->second.queue.empty()) {
      Service::LogIfEnabled(_logger, Service::kLogTrivia, "[PopPendingConnection] No pending connections to %1", spec);
      return false;
   }
   out = it->second.queue.front();
   it->second.queue.pop_front();
   RemoveRecordIfUnused(it);
   Service::LogIfEnabled(_logger, Service::kLogTrivia, "[PopPendingConnection] Found pending connection to %1", spec);
   return true;
}

void HttpConnectionPoolImpl::ReturnConnection(Stream *stream) {
   Ref<Cnx> cnx(dynamic_cast<Cnx *>(stream));
   if (!cnx) {
      throw InvalidArgumentException("Invalid argument");
   }
   Ref<HttpConnectionPoolImpl> self(this);
   Ref<PendingConnectionRequest> request;
   Graveyard graveyard;
   Lock();
   if (PopPendingConnection(cnx->GetSpec(), request)) {
      Unlock();
      Service::LogIfEnabled(_logger, Service::kLogVerbose,
                            "[ReturnConnection] Reusing stream %1 for pending conn to %2", cnx->ToString(),
                            cnx->GetSpec());
      const ConnectCompletion done = request->GetCompletion();
      PostToPool([done, cnx] { done(cnx.GetPtr(), nullptr); });
      return;
   }
   if (cnx->StartIdle(_idleTimeout)) {
      _idle.insert(cnx);
   }
   while (static_cast<int32_t>(_idle.size()) > static_cast<int32_t>(_maxPooled)) {
      auto newest = std::prev(_idle.end());
      (*newest)->CloseInner();
      graveyard.push_back(*newest);
      _idle.erase(newest);
   }
   Unlock();
}

void HttpConnectionPoolImpl::CloseIdleLocked(ConnectionSpec *spec, Graveyard &graveyard) {
   for (auto it = _idle.begin(); it != _idle.end();) {
      if (spec == nullptr || (*it)->GetSpec() == spec) {
         (*it)->CloseInner();
         graveyard.push_back(*it);
         it = _idle.erase(it);
      } else {
         ++it;
      }
   }
}

void HttpConnectionPoolImpl::CloseConnections(ConnectionSpec *spec) {
   Graveyard graveyard;
   Lock();
   CloseIdleLocked(spec, graveyard);
   Unlock();
}

void HttpConnectionPoolImpl::RemoveConnection(Cnx *cnx) {
   Graveyard graveyard;
   Lock();
   auto it = _idle.find(Ref<Cnx>(cnx));
   if (it != _idle.end()) {
      (*it)->CloseInner();
      graveyard.push_back(*it);
      _idle.erase(it);
      Service::LogIfEnabled(_logger, Service::kLogVerbose, "[RemoveConnection] Connection removed; cnx: %1; pooled: %2",
                            cnx->ToString(), static_cast<uint64_t>(_idle.size()));
   }
   Unlock();
}

void HttpConnectionPoolImpl::SetIdleTimeout(uint64_t micros) {
   Lock();
   _idleTimeout = micros;
   Unlock();
}

bool HttpConnectionPoolImpl::CancelPendingRequest(PendingConnectionRequest *request, Exception *error) {
   // The queue's reference must not be the last one to go under the lock.
   Ref<PendingConnectionRequest> keep(request);
   bool found = false;
   Lock();
   auto it = _servers.find(request->GetSpec());
   if (it != _servers.end()) {
      auto &queue = it->second.queue;
      for (auto q = queue.begin(); q != queue.end(); ++q) {
         if (q->GetPtr() == request) {
            queue.erase(q);
            found = true;
            break;
         }
      }
      RemoveRecordIfUnused(it);
   }
   Unlock();
   if (found) {
      std::shared_ptr<Exception> copy = error ? CopyOf(error)
                                              : std::make_shared<CanceledException>("Operation was canceled");
      const ConnectCompletion done = request->GetCompletion();
      PostToPool([done, copy] { done(nullptr, copy.get()); });
   }
   return found;
}

// ---- binding information ----

void HttpConnectionPoolImpl::RecordBindingInfo(ConnectionSpec *spec, Cnx *cnx) {
   BindingEntry fresh;
   cnx->GetBindingInfo(typeid(System::TCPBindingInfo), &fresh.tcpLocal, &fresh.tcpPeer);
   cnx->GetBindingInfo(typeid(System::NamedPipeBindingInfo), &fresh.pipeLocal, &fresh.pipePeer);
   cnx->GetBindingInfo(typeid(System::SSLBindingInfo), &fresh.sslLocal, &fresh.sslPeer);
   std::lock_guard<std::mutex> lock(_bindingMutex);
   BindingEntry &entry = _bindings[spec];
   if (!entry.link || entry.link->IsNull()) {
      spec->GetWeakLink(fresh.link);
   } else {
      fresh.link = entry.link;
   }
   fresh.spec = spec;
   entry = std::move(fresh);
   SweepBindings(spec);
}

void HttpConnectionPoolImpl::SweepBindings(ConnectionSpec *recorded) {
   auto it = _bindingCursor ? _bindings.find(_bindingCursor) : _bindings.end();
   if (it == _bindings.end()) {
      it = _bindings.begin();
   }
   int live = 0;
   // The entry just recorded is in the table, so the walk ends within one round.
   while (true) {
      auto next = std::next(it);
      if (next == _bindings.end()) {
         next = _bindings.begin();
      }
      _bindingCursor = next->first;
      if (it->first == recorded) {
         break;
      }
      if (it->second.link->IsNull()) {
         _bindings.erase(it);
      } else if (++live >= 2) {
         break;
      }
      it = next;
   }
}

void HttpConnectionPoolImpl::GetBindingInfo(ConnectionSpec *spec, const std::type_info &type,
                                            Ref<System::BindingInfo> &local, Ref<System::BindingInfo> &peer) {
   local = nullptr;
   peer = nullptr;
   std::lock_guard<std::mutex> lock(_bindingMutex);
   auto it = _bindings.find(spec);
   if (it == _bindings.end()) {
      return;
   }
   if (it->second.link->IsNull()) {
      if (_bindingCursor == spec) {
         _bindingCursor = nullptr;
      }
      _bindings.erase(it);
      return;
   }
   const BindingEntry &entry = it->second;
   if (type == typeid(System::TCPBindingInfo)) {
      local = entry.tcpLocal;
      peer = entry.tcpPeer;
   } else if (type == typeid(System::NamedPipeBindingInfo)) {
      local = entry.pipeLocal;
      peer = entry.pipePeer;
   } else if (type == typeid(System::SSLBindingInfo)) {
      local = entry.sslLocal;
      peer = entry.sslPeer;
   } else {
      NOT_IMPLEMENTED();
   }
}

// ---- the connector ----

bool HttpConnectionPoolImpl::PendingLayeredConnect::Cancel() {
   Lock();
   Functor<void> action = std::move(_action);
   _action = nullptr;
   _finished = true;
   Unlock();
   if (!action) {
      return false;
   }
   action();
   return true;
}

bool HttpConnectionPoolImpl::PendingLayeredConnect::SetCancelAction(const Functor<void> &action) {
   Functor<void> replaced;
   Lock();
   const bool store = !_finished || !action;
   if (!action) {
      _finished = true;
   }
   if (store) {
      replaced = std::move(_action);
      _action = action;
   }
   Unlock();
   return store;
}

void HttpConnectionPoolImpl::StartConnect(ConnectionSpec *spec, const ConnectCompletion &done,
                                          Ref<System::ScheduledItem> &out) {
   Ref<PendingLayeredConnect> handle = MakeRef<PendingLayeredConnect>();
   out = handle;
   ConnectCompletion wrapped = [handle, done](Stream *stream, Exception *error) {
      handle->SetCancelAction(nullptr);
      done(stream, error);
   };
   if (auto *layered = dynamic_cast<LayeredConnectionSpec *>(spec)) {
      OpenLayer(layered, wrapped, handle.GetPtr());
   } else {
      OpenBase(spec, wrapped, handle.GetPtr());
   }
}

void HttpConnectionPoolImpl::OpenBase(ConnectionSpec *spec, const ConnectCompletion &done,
                                      PendingLayeredConnect *handle) {
   // The cancel action is armed before the connect starts, so a connect that ends at once cannot
   // leave an action behind that would close a stream in use.
   if (auto *tcp = dynamic_cast<TCPConnectionSpec *>(spec)) {
      System::ThreadPool *pool = System::ThreadPool::GetCurrentChecked();
      Ref<System::TCPClientSocket> socket;
      System::GetSystemFactory()->CreateTCPClientSocket(pool->GetIOQueue(), &socket);
      if (tcp->GetSocketCustomizer()) {
         tcp->GetSocketCustomizer()(socket.GetPtr());
      }
      if (!handle->SetCancelAction([socket] { socket->Close(); })) {
         socket->Close();
      }
      socket->AsyncConnect(tcp->GetHost(), tcp->GetPort(),
                           [done](System::TCPClientSocket *s, Exception *error) { done(s, error); });
   } else if (auto *pipe = dynamic_cast<NamedPipeConnectionSpec *>(spec)) {
      System::ThreadPool *pool = System::ThreadPool::GetCurrentChecked();
      Ref<System::NamedPipeClientStream> socket;
      System::GetSystemFactory()->CreateNamedPipeClientStream(pipe->GetPipeName(), 0, pool->GetIOQueue(), &socket);
      if (!handle->SetCancelAction([socket] { socket->Close(); })) {
         socket->Close();
      }
      socket->AsyncConnect([done](System::NamedPipeClientStream *s, Exception *error) { done(s, error); });
   } else if (auto *custom = dynamic_cast<CustomConnectionSpec *>(spec)) {
      Ref<System::ScheduledItem> item = custom->Connect(done);
      if (item) {
         handle->SetCancelAction([item] { item->Cancel(); });
      }
   } else {
      NOT_REACHED();
   }
}

void HttpConnectionPoolImpl::OpenLayer(LayeredConnectionSpec *spec, const ConnectCompletion &done,
                                       PendingLayeredConnect *handle) {
   Ref<ConnectionSpec> lower;
   spec->GetLowerSpec(lower);
   Ref<HttpConnectionPoolImpl> self(this);
   Ref<LayeredConnectionSpec> layer(spec);
   Ref<PendingLayeredConnect> handleRef(handle);
   ConnectCompletion next = [self, layer, done, handleRef](Stream *stream, Exception *error) {
      self->FinishLayer(layer.GetPtr(), done, handleRef.GetPtr(), stream, error);
   };
   if (auto *lowerLayer = dynamic_cast<LayeredConnectionSpec *>(lower.GetPtr())) {
      OpenLayer(lowerLayer, next, handle);
   } else {
      OpenBase(lower.GetPtr(), next, handle);
   }
}

void HttpConnectionPoolImpl::FinishLayer(LayeredConnectionSpec *spec, const ConnectCompletion &done,
                                         PendingLayeredConnect *handle, Stream *lower, Exception *error) {
   if (error != nullptr) {
      if (lower != nullptr) {
         lower->Close();
      }
      done(nullptr, error);
      return;
   }
   Ref<Stream> lowerRef(lower);
   try {
      if (auto *ssl = dynamic_cast<SSLConnectionSpec *>(spec)) {
         if (ssl->GetSSLContext() == nullptr) {
            throw InvalidArgumentException("Invalid argument");
         }
         Ref<Ssl::SSLStream> tls;
         ssl->GetSSLContext()->CreateStream(lower, tls);
         // The TLS stream takes the connection over from the lower stream: only closing it stops
         // the handshake.
         if (!handle->SetCancelAction([tls] { tls->Close(); })) {
            tls->Close();
         }
         // A server that accepts and then stays silent must not hold the connect for ever.
         tls->SetReadTimeout(GetDefaultClientReadTimeout(), Service::kLogInfo,
                             "Timed out waiting for the TLS handshake.");
         tls->AsyncClientHandshake(ssl->GetPeerName(), ssl->GetThumbprint(),
                                   [tls, done](Exception *handshakeError) { done(tls.GetPtr(), handshakeError); });
      } else if (auto *tunnel = dynamic_cast<TunneledConnectionSpec *>(spec)) {
         std::string host = tunnel->GetHost();
         if (host.empty()) {
            host = "localhost";
         }
         SendTunnelRequest(lower, tunnel->GetTunnelTarget(), host, tunnel->GetProxyAuthorization(), done);
      } else {
         NOT_REACHED();
      }
   } catch (const Exception &e) {
      lowerRef->Close();
      done(nullptr, const_cast<Exception *>(&e));
   }
}

// ---- Cnx ----

Cnx::Cnx(ConnectionSpec *spec, HttpConnectionPoolImpl *pool) : _spec(spec), _created(System::GetMonotonicMicros()) {
   pool->GetWeakLink(_pool);
}

Cnx::~Cnx() = default;

bool Cnx::GetPool(Ref<HttpConnectionPoolImpl> &out) { return _pool->GetAs(out); }

void Cnx::OnLastRef() {
   Ref<HttpConnectionPoolImpl> pool;
   if (GetPool(pool)) {
      pool->DecConnectionCount(_spec.GetPtr());
   }
}

std::string Cnx::ToString() const { return _inner ? _inner->ToString() : "(null)"; }

namespace {
Stream &Checked(const Ref<Stream> &inner) {
   if (!inner) {
      throw InvalidStateException("Invalid state");
   }
   return *inner;
}
}  // namespace

void Cnx::Write(const char *buf, int32_t len) { Checked(_inner).Write(buf, len); }

int32_t Cnx::Read(char *buf, int32_t len) { return Checked(_inner).Read(buf, len); }

void Cnx::SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) {
   Checked(_inner).SetWriteTimeout(timeoutUs, logLevel, description);
}

void Cnx::SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) {
   Checked(_inner).SetReadTimeout(timeoutUs, logLevel, description);
}

void Cnx::Close() { Checked(_inner).Close(); }

void Cnx::CloseInner() {
   if (_inner) {
      _inner->Close();
   }
}

bool Cnx::GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> *local, Ref<System::BindingInfo> *peer) {
   return Checked(_inner).GetBindingInfo(type, local, peer);
}

void Cnx::AsyncWrite(const char *buf, int32_t len, const System::WriteCompletion &done) {
   Ref<Cnx> self(this);
   Lock();
   _writeCompletion = done;
   try {
      // Moves its reference into the call for the same reason as InnerReadCompletion.
      Checked(_inner).AsyncWrite(buf, len, [self](Stream *, Exception *error) mutable {
         Ref<Cnx> keep(std::move(self));
         keep->Lock();
         System::WriteCompletion completion = std::move(keep->_writeCompletion);
         keep->_writeCompletion = nullptr;
         keep->Unlock();
         if (completion) {
            completion(keep.GetPtr(), error);
         }
      });
   } catch (...) {
      _writeCompletion = nullptr;
      Unlock();
      throw;
   }
   Unlock();
}

void Cnx::AsyncRead(char *buf, int32_t len, const System::ReadCompletion &done) {
   Ref<Cnx> self(this);
   Lock();
   _readCompletion = done;
   if (_idleReadOutstanding) {
      _deferredBuffer = buf;
      _deferredLength = len;
      Unlock();
      return;
   }
   try {
      Checked(_inner).AsyncRead(buf, len, InnerReadCompletion());
   } catch (...) {
      _readCompletion = nullptr;
      Unlock();
      throw;
   }
   Unlock();
}

// The inner stream drops a finished completion with its own lock held. Were that the last reference to this
// connection, its release would take the pool lock under a stream lock, against the pool-before-stream order
// that ReturnConnection keeps; so the reference moves into the call and goes with no stream lock held.
System::ReadCompletion Cnx::InnerReadCompletion() {
   Ref<Cnx> self(this);
   return [self](Stream *s, Exception *e, int32_t n) mutable {
      Ref<Cnx> keep(std::move(self));
      keep->OnRead(s, e, n);
   };
}

void Cnx::OnRead(Stream *, Exception *error, int32_t count) {
   Ref<Cnx> self(this);
   Lock();
   if (!_inUse) {
      CloseInner();
      _idleReadOutstanding = false;
      Unlock();
      Ref<HttpConnectionPoolImpl> pool;
      if (GetPool(pool)) {
         pool->RemoveConnection(this);
      }
      return;
   }
   std::unique_ptr<Exception> issueError;
   if (_idleReadOutstanding && error == nullptr) {
      _idleReadOutstanding = false;
      if (!_readCompletion) {
         Unlock();
         return;
      }
      char *buffer = std::exchange(_deferredBuffer, nullptr);
      const int32_t length = std::exchange(_deferredLength, 0);
      try {
         _inner->AsyncRead(buffer, length, InnerReadCompletion());
         Unlock();
         return;
      } catch (const Exception &e) {
         issueError.reset(e.Clone());
         error = issueError.get();
         count = 0;
      }
   }
   System::ReadCompletion completion = std::move(_readCompletion);
   _readCompletion = nullptr;
   _idleReadOutstanding = false;
   Unlock();
   if (completion) {
      completion(this, error, count);
   }
}

bool Cnx::Activate() {
   Lock();
   if (_inUse) {
      Unlock();
      return false;
   }
   _inUse = true;
   try {
      _inner->SetReadTimeout(-1, Service::kLogTrivia, "");
   } catch (const Exception &) {
      // A stream that fails here fails the user's first operation as well.
   }
   Unlock();
   return true;
}

bool Cnx::StartIdle(uint64_t idleTimeout) {
   Ref<Cnx> self(this);
   Lock();
   _inUse = false;
   try {
      Checked(_inner).SetReadTimeout(static_cast<int64_t>(idleTimeout), Service::kLogTrivia,
                                     "An idle stream in the pool is being closed.");
      _inner->AsyncRead(nullptr, 0, InnerReadCompletion());
   } catch (const Exception &) {
      Unlock();
      return false;
   }
   _idleReadOutstanding = true;
   Unlock();
   return true;
}

// ---- queued requests ----

HttpConnectionPoolImpl::PendingConnectionRequest::PendingConnectionRequest(HttpConnectionPoolImpl *pool,
                                                                           const ConnectCompletion &done,
                                                                           ConnectionSpec *spec)
    : _done(done), _spec(spec) {
   pool->GetWeakLink(_pool);
}

void HttpConnectionPoolImpl::PendingConnectionRequest::SetConnectHandle(System::ScheduledItem *handle) {
   Lock();
   _connect = handle;
   Unlock();
}

bool HttpConnectionPoolImpl::PendingConnectionRequest::CancelWithError(Exception *error) {
   Lock();
   Ref<System::ScheduledItem> handle = _connect;
   Unlock();
   if (handle) {
      handle->Cancel();
   }
   Ref<HttpConnectionPoolImpl> pool;
   if (!_pool->GetAs(pool)) {
      return false;
   }
   return pool->CancelPendingRequest(this, error);
}

// ---- waiting and factories ----

void Waiter::OnDone(Stream *s, Exception *e) {
   Lock();
   stream = s;
   if (e != nullptr) {
      error.reset(e->Clone());
   }
   done = true;
   Signal();
   Unlock();
}

HttpConnectionPool *GetDefaultHttpConnectionPool() {
   HttpConnectionPoolImpl *pool = gDefaultPool.load();
   if (pool != nullptr) {
      return pool;
   }
   int32_t size = 20;
   Ref<Service::Config::View> root = RootView(nullptr);
   if (root) {
      root->GetInt("brask/http/defaultClientPoolSize", size);
   }
   auto *fresh = new HttpConnectionPoolImpl(static_cast<uint32_t>(size), 900000000, 0);
   fresh->MarkDefault();
   fresh->IncRef();  // never released: the default pool lives as long as the process
   HttpConnectionPoolImpl *expected = nullptr;
   if (gDefaultPool.compare_exchange_strong(expected, fresh)) {
      return fresh;
   }
   fresh->DecRef();
   return expected;
}

void CreateHttpConnectionPool(uint32_t maxPooled, uint64_t idleTimeoutMicros, uint32_t maxOpenPerServer,
                              Ref<HttpConnectionPool> &out) {
   out = MakeRef<HttpConnectionPoolImpl>(maxPooled, idleTimeoutMicros, maxOpenPerServer);
}

}  // namespace Http
}  // namespace Brask
