#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"

#include "tamsk/lib/brask/system/posix/authTokenHelperPosix.h"

namespace Brask {
namespace System {

std::string LocalBindingInfoAsio::GetPeerUserName() const {
   if (_peerUid == kNoUser) {
      return std::string();
   }
   Ref<AuthTokenHelper> token(new AuthTokenHelperPosix(static_cast<uid_t>(_peerUid)));
   return token->GetPasswdEntry()->pw_name;
}

void LocalBindingInfoAsio::GetPeerAuthToken(Ref<AuthTokenHelper> *out) const {
   if (_peerUid == kNoUser) {
      *out = Ref<AuthTokenHelper>();
      return;
   }
   *out = Ref<AuthTokenHelper>(new AuthTokenHelperPosix(static_cast<uid_t>(_peerUid)));
}

// Not through the formatter: the path goes in unchanged, whatever bytes it holds.
std::string LocalBindingInfoAsio::ToString() const { return "<UNIX '" + _endpoint.path() + "'>"; }

}  // namespace System
}  // namespace Brask
