// Connection specs: names, text forms, layering and the "Host" rule.

#include "tamsk/lib/brask/http/connectionSpec.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace Http {
namespace {

TEST(ConnectionSpecTest, TcpNamesBracketIPv6AndKeepTheHostAsPassed) {
   struct Case {
      std::string host;
      int port;
      std::string name;
   } cases[] = {
      {" server ", 80, "server:80"},     {"::1", 443, "[::1]:443"},
      {"[::1]", 443, "[::1]:443"},       {"fe80::1", 8080, "[fe80::1]:8080"},
      {"10.0.0.1", 443, "10.0.0.1:443"}, {"host-17.example", 443, "host-17.example:443"},
   };
   for (const Case &c : cases) {
      Ref<ConnectionSpec> spec;
      CreateTCPConnectionSpec(c.host, c.port, false, nullptr, spec);
      EXPECT_EQ(spec->GetName(), c.name) << c.host;
      EXPECT_EQ(spec->GetHost(), c.host);
      EXPECT_EQ(spec->GetHostHeader(), "");
      EXPECT_EQ(GetHostHeaderValue(spec.GetPtr()), c.name);
      EXPECT_EQ(
         spec->ToString(),
         FormatToString("<cs p:%1, TCP:%2>",
                        static_cast<const void *>(dynamic_cast<TCPConnectionSpecImpl *>(spec.GetPtr())), c.name));
   }
}

TEST(ConnectionSpecTest, PipeSpecsHaveNoNameAndSendLocalhost) {
   Ref<ConnectionSpec> spec;
   CreateNamedPipeConnectionSpec("/var/run/vm-42.sock", true, spec);
   EXPECT_EQ(spec->GetHost(), "");
   EXPECT_EQ(spec->GetName(), "");
   EXPECT_EQ(spec->GetHostHeader(), "");
   EXPECT_TRUE(spec->GetFlag());
   EXPECT_EQ(GetHostHeaderValue(spec.GetPtr()), "localhost");
   const std::string text = spec->ToString();
   EXPECT_EQ(text.rfind("<cs p:", 0), 0u) << text;
   EXPECT_NE(text.find(", PIPE:/var/run/vm-42.sock>"), std::string::npos) << text;
   // The address is 16 hexadecimal digits with no prefix.
   EXPECT_EQ(text.find(','), 6u + 16u) << text;
}

TEST(ConnectionSpecTest, TlsLayerAnswersForItsLowerSpec) {
   for (bool flag : {false, true}) {
      Ref<ConnectionSpec> tcp;
      CreateTCPConnectionSpec("host-17.example", 443, flag, nullptr, tcp);
      Ref<ConnectionSpec> tls;
      CreateSSLConnectionSpec(tcp.GetPtr(), nullptr, "host-17.example", "AB:CD", tls);
      EXPECT_EQ(tls->ToString(), tcp->ToString());
      EXPECT_EQ(tls->GetName(), "host-17.example:443");
      EXPECT_EQ(tls->GetHost(), "host-17.example");
      EXPECT_EQ(tls->GetFlag(), flag);
      auto *ssl = dynamic_cast<SSLConnectionSpec *>(tls.GetPtr());
      ASSERT_NE(ssl, nullptr);
      EXPECT_EQ(ssl->GetPeerName(), "host-17.example");
      EXPECT_EQ(ssl->GetThumbprint(), "AB:CD");
      Ref<ConnectionSpec> lower;
      ssl->GetLowerSpec(lower);
      EXPECT_EQ(lower, tcp);
   }
   Ref<ConnectionSpec> out;
   EXPECT_THROW(CreateSSLConnectionSpec(nullptr, nullptr, "x", "", out), InvalidArgumentException);
}

TEST(ConnectionSpecTest, WeakLinksReportTheSpecGone) {
   Ref<ConnectionSpec> spec;
   CreateTCPConnectionSpec("host-17.example", 80, false, nullptr, spec);
   Ref<WeakLink> link;
   spec->GetWeakLink(link);
   EXPECT_FALSE(link->IsNull());
   spec = nullptr;
   EXPECT_TRUE(link->IsNull());
}

}  // namespace
}  // namespace Http
}  // namespace Brask
