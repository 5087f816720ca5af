#pragma once

// Where and how the HTTP client connects: a TCP host and port, a UNIX-domain socket, or a layer (TLS,
// a proxy tunnel) over another spec. The connection pool treats each spec object
// as one server, so two equal specs never share connections.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

namespace Brask {
namespace Ssl {
class SSLContext;
}
namespace Http {

// Called with the opened stream and a null exception, or with the error (the stream then carries
// no connection).
using ConnectCompletion = Functor<void, System::Stream *, Exception *>;
using SocketCustomizer = Functor<void, System::TCPClientSocket *>;

class ConnectionSpec : public virtual Object, public virtual WeakLinkable {
public:
   virtual std::string GetHost() = 0;
   // Empty: the client sends GetName instead.
   virtual std::string GetHostHeader() = 0;
   virtual std::string GetName() = 0;
   // Whether a 401 or 407 response leaves the connection reusable.
   virtual bool GetFlag() = 0;

protected:
   ~ConnectionSpec() = default;
};

class TCPConnectionSpec : public virtual ConnectionSpec {
public:
   virtual int32_t GetPort() = 0;
   virtual const SocketCustomizer &GetSocketCustomizer() = 0;

protected:
   ~TCPConnectionSpec() = default;
};

class NamedPipeConnectionSpec : public virtual ConnectionSpec {
public:
   virtual std::string GetPipeName() = 0;

protected:
   ~NamedPipeConnectionSpec() = default;
};

class LayeredConnectionSpec : public virtual ConnectionSpec {
public:
   virtual void GetLowerSpec(Ref<ConnectionSpec> &out) = 0;

protected:
   ~LayeredConnectionSpec() = default;
};

class SSLConnectionSpec : public virtual LayeredConnectionSpec {
public:
   // The spec keeps its reference.
   virtual Ssl::SSLContext *GetSSLContext() = 0;
   virtual std::string GetPeerName() = 0;
   virtual std::string GetThumbprint() = 0;

protected:
   ~SSLConnectionSpec() = default;
};

// Supplied by callers: the client sends CONNECT over the lower stream and uses it as the stream to
// the server once the proxy answers 200.
class TunneledConnectionSpec : public virtual LayeredConnectionSpec {
public:
   // The text after "CONNECT" in the request line.
   virtual std::string GetTunnelTarget() = 0;
   // Empty: no "Proxy-Authorization" header.
   virtual std::string GetProxyAuthorization() = 0;

protected:
   ~TunneledConnectionSpec() = default;
};

// Supplied by callers that open streams by means of their own.
class CustomConnectionSpec : public virtual ConnectionSpec {
public:
   // Must call done exactly once; the item's Cancel aborts the attempt.
   virtual Ref<System::ScheduledItem> Connect(const ConnectCompletion &done) = 0;

protected:
   ~CustomConnectionSpec() = default;
};

class ConnectionSpecImpl : public virtual ConnectionSpec, public WeakLinkableImpl<ObjectImpl> {
public:
   explicit ConnectionSpecImpl(bool flag) : _flag(flag) {}
   bool GetFlag() override { return _flag; }

private:
   bool _flag;
};

class TCPConnectionSpecImpl : public TCPConnectionSpec, public ConnectionSpecImpl {
public:
   TCPConnectionSpecImpl(const std::string &host, int32_t port, bool flag, SocketCustomizer customizer);
   // "<cs p:<address>, TCP:<name>>".
   std::string ToString() const override;
   std::string GetHost() override { return _host; }
   std::string GetHostHeader() override { return _hostHeader; }
   std::string GetName() override { return _name; }
   int32_t GetPort() override { return _port; }
   const SocketCustomizer &GetSocketCustomizer() override { return _customizer; }

private:
   std::string _name;
   std::string _host;
   int32_t _port;
   std::string _hostHeader;
   SocketCustomizer _customizer;
};

class NamedPipeConnectionSpecImpl : public NamedPipeConnectionSpec, public ConnectionSpecImpl {
public:
   NamedPipeConnectionSpecImpl(const std::string &path, bool flag) : ConnectionSpecImpl(flag), _path(path) {}
   // "<cs p:<address>, PIPE:<path>>".
   std::string ToString() const override;
   std::string GetHost() override { return {}; }
   std::string GetHostHeader() override { return GetHost(); }
   std::string GetName() override { return {}; }
   std::string GetPipeName() override { return _path; }

private:
   std::string _path;
};

class LayeredConnectionSpecImpl : public virtual LayeredConnectionSpec, public ConnectionSpecImpl {
public:
   // The flag is the lower spec's.
   explicit LayeredConnectionSpecImpl(ConnectionSpec *lower);
   // The lower spec's text, host, host header and name.
   std::string ToString() const override { return _lower->ToString(); }
   std::string GetHost() override { return _lower->GetHost(); }
   std::string GetHostHeader() override { return _lower->GetHostHeader(); }
   std::string GetName() override { return _lower->GetName(); }
   void GetLowerSpec(Ref<ConnectionSpec> &out) override { out = _lower; }

private:
   Ref<ConnectionSpec> _lower;
};

class SSLConnectionSpecImpl : public SSLConnectionSpec, public LayeredConnectionSpecImpl {
public:
   SSLConnectionSpecImpl(ConnectionSpec *lower, Ssl::SSLContext *context, const std::string &peerName,
                         const std::string &thumbprint);
   ~SSLConnectionSpecImpl() override;
   Ssl::SSLContext *GetSSLContext() override;
   std::string GetPeerName() override { return _peerName; }
   std::string GetThumbprint() override { return _thumbprint; }

private:
   Ref<Ssl::SSLContext> _context;
   std::string _peerName;
   std::string _thumbprint;
};

void CreateTCPConnectionSpec(const std::string &host, int32_t port, bool flag, SocketCustomizer customizer,
                             Ref<ConnectionSpec> &out);
void CreateNamedPipeConnectionSpec(const std::string &path, bool flag, Ref<ConnectionSpec> &out);
// The lower spec must not be null; the context may be.
void CreateSSLConnectionSpec(ConnectionSpec *lower, Ssl::SSLContext *context, const std::string &peerName,
                             const std::string &thumbprint, Ref<ConnectionSpec> &out);

// The "Host" value of requests to the spec: its host header, else its name, else
// "localhost".
std::string GetHostHeaderValue(ConnectionSpec *spec);

}  // namespace Http
}  // namespace Brask
