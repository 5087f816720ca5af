#include "tamsk/lib/brask/http/httpClientPool.h"

namespace Brask {
namespace Http {

void HttpConnectionPoolImpl::SendTunnelRequest(System::Stream *, const std::string &, const std::string &,
                                               const std::string &, const ConnectCompletion &done) {
   NotSupportedException error("Not Supported");
   done(nullptr, &error);
}

void HttpConnectionPoolImpl::OnTunnelRequestSent(System::Stream *, Exception *error, const ConnectCompletion &done) {
   done(nullptr, error);
}

}  // namespace Http
}  // namespace Brask
