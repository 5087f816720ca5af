/*
 * Turns a stored endpoint into text. GetHost converts the address bytes with inet_ntop and adds
 * the scope of an IPv6 address, and ToString joins that text with the port.
 */
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace System {

namespace {

std::string AddressText(int family, const void *address) {
   // INET6_ADDRSTRLEN counts the closing null and is also long enough for IPv4 text.
   char text[INET6_ADDRSTRLEN] = {};
   if (inet_ntop(family, address, text, sizeof text) == nullptr) {
      throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                        "inet_ntop");
   }
   return text;
}

// Only link-local scopes name an interface; other scope ids print as numbers.
bool HasInterfaceScope(const boost::asio::ip::address_v6 &address) {
   return address.is_link_local() || address.is_multicast_link_local();
}

}  // namespace

std::string TCPBindingInfoAsio::GetHost() const {
   const boost::asio::ip::address address = _endpoint.address();
   if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      return AddressText(AF_INET, bytes.data());
   }
   const boost::asio::ip::address_v6 v6 = address.to_v6();
   const auto bytes = v6.to_bytes();
   std::string text = AddressText(AF_INET6, bytes.data());
   const unsigned long scope = v6.scope_id();
   // Scope 0 means no scope, so "::1" stays without a suffix.
   if (scope != 0) {
      char name[IF_NAMESIZE + 1] = {};
      text += '%';
      // Link-local fe80::1 with the index of lo gives "fe80::1%lo". If no interface has that
      // index, if_indextoname returns null and the number is printed instead.
      if (HasInterfaceScope(v6) && if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
         text += name;
      } else {
         text += std::to_string(scope);
      }
   }
   return text;
}

int TCPBindingInfoAsio::GetPort() const { return _endpoint.port(); }

std::string TCPBindingInfoAsio::ToString() const {
   return FormatToString("<TCP '%1 : %2'>", FormatArg(GetHost()), FormatArg(GetPort()));
}

}  // namespace System
}  // namespace Brask
