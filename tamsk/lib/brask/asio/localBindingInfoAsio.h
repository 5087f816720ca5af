#pragma once

// One end of a UNIX-domain connection as binding information: its socket path and, for the far
// end, the user id of the process there.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/authTokenHelper.h"

namespace Brask {
namespace System {

class NamedPipeBindingInfo : public virtual BindingInfo {
public:
   virtual std::string GetPath() const = 0;
   // Empty when the end carries no user id.
   virtual std::string GetPeerUserName() const = 0;
   // The peer's user record; the out reference is emptied when the end carries no user id.
   virtual void GetPeerAuthToken(Ref<AuthTokenHelper> *out) const = 0;

protected:
   ~NamedPipeBindingInfo() = default;
};

// Never changes after construction, so any thread may read it without a lock. Every user-name or
// user-record request does its own password-database lookup, and an unknown id is thrown as
// SystemException (ENOENT).
class LocalBindingInfoAsio : public NamedPipeBindingInfo, public ObjectImpl {
public:
   static constexpr uint32_t kNoUser = 0xFFFFFFFFu;

   explicit LocalBindingInfoAsio(const boost::asio::local::stream_protocol::endpoint &endpoint,
                                 uint32_t peerUid = kNoUser)
       : _endpoint(endpoint), _peerUid(peerUid) {}

   std::string GetPath() const override { return _endpoint.path(); }
   std::string GetPeerUserName() const override;
   void GetPeerAuthToken(Ref<AuthTokenHelper> *out) const override;
   // "<UNIX '%1'>", the path byte for byte.
   std::string ToString() const override;

   uint32_t GetPeerUid() const { return _peerUid; }
   const boost::asio::local::stream_protocol::endpoint &GetEndpoint() const { return _endpoint; }

private:
   const boost::asio::local::stream_protocol::endpoint _endpoint;
   const uint32_t _peerUid;
};

}  // namespace System
}  // namespace Brask
