#include "tamsk/lib/brask/http/connectionSpec.h"

#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/ssl/sslContext.h"

namespace Brask {
namespace Http {

TCPConnectionSpecImpl::TCPConnectionSpecImpl(const std::string &host, int32_t port, bool flag,
                                             SocketCustomizer customizer)
    : ConnectionSpecImpl(flag),
      _name(FormatToString("%1:%2", BracketIPv6Host(host), port)),
      _host(host),
      _port(port),
      _customizer(std::move(customizer)) {}

std::string TCPConnectionSpecImpl::ToString() const {
   return FormatToString("<cs p:%1, TCP:%2>", static_cast<const void *>(this), _name);
}

std::string NamedPipeConnectionSpecImpl::ToString() const {
   return FormatToString("<cs p:%1, PIPE:%2>", static_cast<const void *>(this), _path);
}

LayeredConnectionSpecImpl::LayeredConnectionSpecImpl(ConnectionSpec *lower)
    : ConnectionSpecImpl(lower->GetFlag()), _lower(lower) {}

SSLConnectionSpecImpl::SSLConnectionSpecImpl(ConnectionSpec *lower, Ssl::SSLContext *context,
                                             const std::string &peerName, const std::string &thumbprint)
    : LayeredConnectionSpecImpl(lower), _context(context), _peerName(peerName), _thumbprint(thumbprint) {}

SSLConnectionSpecImpl::~SSLConnectionSpecImpl() = default;

Ssl::SSLContext *SSLConnectionSpecImpl::GetSSLContext() { return _context.GetPtr(); }

void CreateTCPConnectionSpec(const std::string &host, int32_t port, bool flag, SocketCustomizer customizer,
                             Ref<ConnectionSpec> &out) {
   out = MakeRef<TCPConnectionSpecImpl>(host, port, flag, std::move(customizer));
}

void CreateNamedPipeConnectionSpec(const std::string &path, bool flag, Ref<ConnectionSpec> &out) {
   out = MakeRef<NamedPipeConnectionSpecImpl>(path, flag);
}

void CreateSSLConnectionSpec(ConnectionSpec *lower, Ssl::SSLContext *context, const std::string &peerName,
                             const std::string &thumbprint, Ref<ConnectionSpec> &out) {
   if (lower == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   out = MakeRef<SSLConnectionSpecImpl>(lower, context, peerName, thumbprint);
}

std::string GetHostHeaderValue(ConnectionSpec *spec) {
   std::string value = spec->GetHostHeader();
   if (value.empty()) {
      value = spec->GetName();
   }
   if (value.empty()) {
      value = "localhost";
   }
   return value;
}

}  // namespace Http
}  // namespace Brask
