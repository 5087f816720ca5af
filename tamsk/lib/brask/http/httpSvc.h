#pragma once

// The HTTP server: one service owns one listening socket, accepts connections on it while it runs
// and hands each to an HttpConnection. Handlers are found by path, the default handler answers the
// rest. Handlers are set before Start and cannot change while the service runs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/http/httpConnection.h"
#include "tamsk/lib/brask/http/httpSvcConfig.h"

namespace Brask {
namespace Http {

class HttpSvc : public virtual Object {
public:
   enum OpState : int32_t { kNotReady = 1, kReady = 2, kStarted = 3, kStopped = 4 };

   // Exception "ServerSocket not set" or "No RequestHandler has been set".
   virtual void Start() = 0;
   // Closes the socket; accepted connections run on. Returns the new state.
   virtual int32_t Stop() = 0;
   // Both throw AlreadyInitializedException while the service is started.
   virtual void SetDefaultRequestHandler(RequestHandler *handler) = 0;
   virtual RequestHandler *GetDefaultRequestHandler() = 0;
   virtual void RegisterRequestHandler(const std::string &path, RequestHandler *handler) = 0;
   virtual int64_t GetReadTimeout() = 0;
   virtual int64_t GetWriteTimeout() = 0;
   virtual int64_t GetAuthenticatedReadTimeout() = 0;
   virtual int64_t GetAuthenticatedWriteTimeout() = 0;

protected:
   ~HttpSvc() = default;
};

class ConnectionTable;

class HttpSvcImpl : public HttpSvc, public ObjectImpl {
public:
   // The settings come from the configuration (the application's when null).
   HttpSvcImpl(System::ServerSocket *socket, Service::Logger *parent, const std::vector<SecurityHeader> &headers,
               Service::Config *config = nullptr);
   ~HttpSvcImpl() override;

   std::string ToString() const override;
   void Start() override;
   int32_t Stop() override;
   void SetDefaultRequestHandler(RequestHandler *handler) override;
   RequestHandler *GetDefaultRequestHandler() override { return _defaultRequestHandler.GetPtr(); }
   void RegisterRequestHandler(const std::string &path, RequestHandler *handler) override;
   int64_t GetReadTimeout() override { return _settings->GetReadTimeout(); }
   int64_t GetWriteTimeout() override { return _settings->GetWriteTimeout(); }
   int64_t GetAuthenticatedReadTimeout() override { return _settings->GetAuthenticatedReadTimeout(); }
   int64_t GetAuthenticatedWriteTimeout() override { return _settings->GetAuthenticatedWriteTimeout(); }

   int32_t GetState() const { return _opState; }
   // The accepted connections that are still open.
   size_t GetOpenConnections() const;
   // Those of them that wait for their clients' bytes.
   size_t GetWaitingConnections() const;
   // Newcomers refused a place that wait in line, for the rest of their requests or for a place.
   size_t GetConnectionsInLine() const;

private:
   void IssueAccept(const Ref<System::ServerSocket> &socket);
   void AcceptHttpConn(System::ServerSocket *socket, Exception *error, System::Stream *stream);
   // A newcomer refused a place waits in line for the rest of its request, or for a place once its
   // request is whole; it is woken once lowWater bytes are here or its peer has gone.
   void AwaitRest(const Ref<System::Stream> &tracked, const Ref<System::Stream> &raw, int32_t lowWater);
   void RestArrived(const Ref<System::Stream> &tracked, const Ref<System::Stream> &raw, Exception *error);
   // From an admitted connection's first read on: what every connection goes through.
   void StartFirstRead(const Ref<System::Stream> &accepted);
   void FirstRead(const Ref<System::Stream> &stream, Exception *error);
   void HandlerSet();

   Ref<Service::Logger> _logger;
   // Read by the accept completions on I/O threads while Stop may clear it.
   Ref<System::ServerSocket> _socket;
   Ref<RequestHandler> _defaultRequestHandler;
   std::shared_ptr<HandlerMap> _handlers;
   int32_t _opState = kNotReady;
   Ref<HttpSvcConfig> _settings;
   Ref<Service::Logger> _connectionLogger;
   std::shared_ptr<ConnectionTable> _connections;
   // How long the system holds a connection that has sent nothing yet before it is accepted.
   int32_t _deferSeconds = 1;
};

void CreateHttpSvc(System::ServerSocket *socket, Service::Logger *parent, const std::vector<SecurityHeader> &headers,
                   Ref<HttpSvc> &out, Service::Config *config = nullptr);

}  // namespace Http
}  // namespace Brask
