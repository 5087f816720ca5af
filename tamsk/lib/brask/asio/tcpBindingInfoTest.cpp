/*
 * Compares the printed host, port and whole text with fixed expectations, using the real loopback
 * interface for scoped IPv6 addresses.
 */
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"

#include <net/if.h>

#include <string>

#include <gtest/gtest.h>

namespace Brask::System {
namespace {

using boost::asio::ip::make_address_v6;
using boost::asio::ip::tcp;

// The scope is set on the address before the endpoint copies it.
tcp::endpoint V6(const char *text, unsigned long scope, unsigned short port = 80) {
   boost::asio::ip::address_v6 address = make_address_v6(text);
   address.scope_id(scope);
   return tcp::endpoint(address, port);
}

TEST(TCPBindingInfoTest, PrintsHostAndPort) {
   Ref<TCPBindingInfoAsio> info(
      new TCPBindingInfoAsio(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8182)));
   EXPECT_EQ(info->ToString(), "<TCP '127.0.0.1 : 8182'>");
   EXPECT_EQ(info->GetHost(), "127.0.0.1");
   EXPECT_EQ(info->GetPort(), 8182);
   EXPECT_EQ(TCPBindingInfoAsio(tcp::endpoint(tcp::v6(), 4464)).GetPort(), 4464);
}

TEST(TCPBindingInfoTest, Ipv6ScopesNameTheInterfaceOnlyWhenLinkLocalAndKnown) {
   // The index of lo is looked up because the expected texts depend on it; the test needs an
   // interface of that name.
   const unsigned loopback = if_nametoindex("lo");
   ASSERT_NE(loopback, 0u);
   const unsigned unknown = 99999;
   // Makes sure that the number chosen as unknown really names no interface here, or the "%99999"
   // case would prove nothing.
   ASSERT_EQ(if_indextoname(unknown, std::string(IF_NAMESIZE, '\0').data()), nullptr);
   struct Case {
      tcp::endpoint endpoint;
      std::string host;
   } cases[] = {
      {V6("fe80::1", loopback), "fe80::1%lo"},
      {V6("fe80::1", unknown), "fe80::1%99999"},
      {V6("ff02::1", loopback), "ff02::1%lo"},
      {V6("ff05::1", loopback), "ff05::1%" + std::to_string(loopback)},  // site scope: a number
      {V6("2001:db8::1", 0), "2001:db8::1"},
      {V6("2001:db8::1", loopback), "2001:db8::1%" + std::to_string(loopback)},
      {V6("::1", 0), "::1"},
   };
   for (const Case &c : cases) {
      TCPBindingInfoAsio info(c.endpoint);
      EXPECT_EQ(info.GetHost(), c.host);
      // V6 uses port 80 by default, which is why each text ends with it.
      EXPECT_EQ(info.ToString(), "<TCP '" + c.host + " : 80'>");
   }
}

}  // namespace
}  // namespace Brask::System
