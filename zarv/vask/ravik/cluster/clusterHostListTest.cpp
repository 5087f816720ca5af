// The resolved host list: numeric addresses in order, hosts left out without one, thumbprints,
// repeated ids and the dump.

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <sstream>
#include <string>
#include <vector>

#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogWarning;
using Vask::Cluster::ClusterHostInfo;
using Vask::Cluster::ClusterHostList;

// Host and List build the host list as the cluster would receive it, and ClusterHostList::Create
// turns it into the object under test. The tests then look hosts up by id and by sender address,
// and compare the thumbprint set, the host count and the dump text. Those that need resolved
// addresses ask Resolves first and skip on a machine without the address family. The fixture's log
// capture shows which entries were dropped and why.
Ref<Vask::HostInfo> Host(const std::string &id, const std::vector<std::string> &addresses,
                         const std::string &thumbprint, const std::string &name = "") {
   Ref<Vask::HostInfo> host(new Vask::HostInfo());
   host->hostId = id;
   host->hostName = name;
   host->sslThumbprint = thumbprint;
   for (const std::string &address : addresses) {
      host->GetIpAddress()->Append(address);
   }
   return host;
}

// The default version 3 and the fixed domain fd-1 come back in the second line of the dump that
// the first test compares.
Ref<Vask::HostList> List(const std::vector<Ref<Vask::HostInfo>> &hosts, int64_t version = 3) {
   Ref<Vask::HostList> list(new Vask::HostList());
   list->version = version;
   list->faultDomainId = "fd-1";
   for (const auto &host : hosts) {
      list->GetHost()->Append(host.GetPtr());
   }
   return list;
}

// Whether this host has the family configured, as AI_ADDRCONFIG sees it.
bool Resolves(const char *literal) {
   addrinfo hints{};
   // AI_NUMERICHOST takes address literals only, so no name service is asked and the answer
   // depends on this machine's configuration alone.
   hints.ai_flags = AI_NUMERICHOST | AI_ADDRCONFIG;
   hints.ai_socktype = SOCK_DGRAM;
   addrinfo *results = nullptr;
   // On failure there is no result list to free, so the early return skips freeaddrinfo.
   if (::getaddrinfo(literal, nullptr, &hints, &results) != 0) {
      return false;
   }
   ::freeaddrinfo(results);
   return true;
}

class ClusterHostListTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   // As a fixture member it exists before a test body calls Create, so lines logged while the list
   // is being built are caught too.
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

TEST_F(ClusterHostListTest, BothFamiliesOfOneHostResolveInOrder) {
   if (!Resolves("192.0.2.77") || !Resolves("2001:db8::7")) {
      GTEST_SKIP() << "this host lacks a configured IPv4 or IPv6 address";
   }
   Ref<ClusterHostList> list = ClusterHostList::Create(
      List({Host("host-1", {"192.0.2.77", "2001:db8::7"}, "AA:BB", "host-1.example")}), "text of the list");
   Ref<ClusterHostInfo> info;
   ASSERT_TRUE(list->FindHost("host-1", info));
   // Fatal on purpose: the lines below index both addresses.
   ASSERT_EQ(info->addresses.size(), 2u);
   EXPECT_EQ(info->addresses[0]->GetFamily(), AF_INET);
   EXPECT_EQ(info->addresses[0]->GetText(), "192.0.2.77");
   EXPECT_EQ(info->addresses[1]->GetFamily(), AF_INET6);
   EXPECT_EQ(info->addresses[1]->GetText(), "2001:db8::7");
   // As a sender is written; its zone is the interface the datagram came in at.
   for (const char *sender : {"192.0.2.77", "2001:db8::7", "2001:db8::7%lo"}) {
      EXPECT_TRUE(list->HasAddress(sender)) << sender;
   }
   for (const char *sender : {"192.0.2.7", "2001:db8::", ""}) {
      EXPECT_FALSE(list->HasAddress(sender)) << sender;
   }
   std::ostringstream dump;
   // The second argument is put before each line of the dump; the lines below the heading are
   // indented by three more spaces.
   list->Dump(dump, "> ");
   EXPECT_EQ(dump.str(),
             "> ClusterHostList:\n>    Version=3 FaultDomainId=fd-1\n"
             ">    hostId=host-1 hostName=host-1.example @ 192.0.2.77 2001:db8::7\n");
   const Vask::Cluster::RAVIKData &data = *list->GetData();
   // Built with the explicit size, so exactly data.size bytes are compared and no terminator is
   // relied on.
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.data), data.size), "text of the list");
   EXPECT_FALSE(data.compressed);
   // The text is held as it was given, so this stays 0 and does not repeat the 16 bytes of the
   // text.
   EXPECT_EQ(data.uncompressedSize, 0u);
}

TEST_F(ClusterHostListTest, HostsWithoutANumericAddressAreLeftOutButTheirThumbprintsCount) {
   if (!Resolves("192.0.2.77")) {
      GTEST_SKIP() << "this host lacks a configured IPv4 address";
   }
   // Five entries leave two hosts: "named" and "bare" yield no numeric address, and the two
   // "twice" entries share one id, so "twice" and "unsigned" remain.
   Ref<ClusterHostList> list = ClusterHostList::Create(
      List({Host("named", {"host-2.example"}, "T2"), Host("bare", {}, "T3"), Host("twice", {"192.0.2.1"}, "T4"),
            Host("twice", {"192.0.2.2"}, "T5"), Host("unsigned", {"192.0.2.3"}, "")}),
      "");
   EXPECT_FALSE(list->HasHost("named"));
   EXPECT_FALSE(list->HasHost("bare"));
   Ref<ClusterHostInfo> info;
   EXPECT_FALSE(list->FindHost("named", info));
   // A failed lookup leaves the caller's empty reference empty.
   EXPECT_FALSE(info);
   ASSERT_TRUE(list->FindHost("twice", info));
   // The later entry of a repeated id wins as a whole: its address and its thumbprint both replace
   // the earlier ones.
   EXPECT_EQ(info->addresses[0]->GetText(), "192.0.2.2");
   EXPECT_EQ(info->hostInfo->sslThumbprint, "T5");
   EXPECT_TRUE(list->HasHost("unsigned"));
   EXPECT_TRUE(list->HasAddress("192.0.2.2"));
   EXPECT_TRUE(list->HasAddress("192.0.2.3"));
   EXPECT_FALSE(list->HasAddress("192.0.2.1")) << "the entry replaced by the later one of its id";
   // Thumbprints are gathered from skipped entries (T2, T3) and from the replaced one (T4) as
   // well; the empty thumbprint of "unsigned" adds no element.
   EXPECT_EQ(list->GetThumbprints(), (std::unordered_set<std::string>{"T2", "T3", "T4", "T5"}));
   EXPECT_EQ(list->GetHostCount(), 2u);

   std::vector<std::string> errors = Lines(kLogError);
   // One error beside two warnings: "named" has a text that getaddrinfo rejects as not numeric,
   // while "bare" has no address to look up and gets the warning alone.
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0], "getaddrinfo failed: " + std::to_string(EAI_NONAME));
   EXPECT_EQ(Lines(kLogWarning), (std::vector<std::string>{"Skipping host named - couldn't lookup ip addresses",
                                                           "Skipping host bare - couldn't lookup ip addresses"}));
}

TEST_F(ClusterHostListTest, ANullListIsEmpty) {
   // A null list still gives a usable object: version 0, empty domain, no hosts, and a dump that
   // consists of its two heading lines.
   Ref<ClusterHostList> list = ClusterHostList::Create(Ref<Vask::HostList>(), "");
   EXPECT_EQ(list->GetVersion(), 0);
   EXPECT_EQ(list->GetFaultDomainId(), "");
   EXPECT_EQ(list->GetHostCount(), 0u);
   std::ostringstream dump;
   list->Dump(dump, "");
   EXPECT_EQ(dump.str(), "ClusterHostList:\n   Version=0 FaultDomainId=\n");
}

}  // namespace
