#pragma once

// One TCP endpoint as binding information: an end of a TCP connection or a listening address.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace System {

class TCPBindingInfo : public virtual BindingInfo {
public:
   // The address as text: dotted decimal, or compressed IPv6 with "%scope" when it has a scope.
   virtual std::string GetHost() const = 0;
   // Host byte order.
   virtual int GetPort() const = 0;

protected:
   ~TCPBindingInfo() = default;
};

// Never changes after construction, so any thread may read it without a lock.
class TCPBindingInfoAsio : public TCPBindingInfo, public ObjectImpl {
public:
   explicit TCPBindingInfoAsio(const boost::asio::ip::tcp::endpoint &endpoint) : _endpoint(endpoint) {}

   // A failed address conversion throws its boost::system::system_error.
   std::string GetHost() const override;
   int GetPort() const override;
   // "<TCP '%1 : %2'>".
   std::string ToString() const override;

   const boost::asio::ip::tcp::endpoint &GetEndpoint() const { return _endpoint; }

private:
   const boost::asio::ip::tcp::endpoint _endpoint;
};

}  // namespace System
}  // namespace Brask
