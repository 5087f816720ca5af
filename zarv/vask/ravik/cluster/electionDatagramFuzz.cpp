// Fuzz harness: the election's datagram reader. Each input becomes one datagram sent to a lone
// election, followed by a well-formed one from a known host; the reader must hand on the second,
// and whatever it hands on before it must be a datagram of this build and fault domain from a host
// of the list, whose asked wait the election bounds by its time-out. The first input byte picks
// whether the rest is the whole datagram or is laid over the election fields of a good one, so
// that both the checks and what lies behind them are reached.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/thread.h"
#include "testing/cluster/electionGroup.h"
#include "testing/fuzz/fuzzHarness.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"

namespace {

using Vask::Cluster::ClusterElection;
using Vask::Cluster::ElectionDatagram;
using Vask::Cluster::ElectionRecord;

using ZarvCommon::kSecond;
constexpr size_t kElectionFields = offsetof(ElectionDatagram, electionId);

struct Lone {
   Brask::Ref<ClusterMocks::FakeClusterManager> manager;
   Brask::Ref<ClusterElection> election;
   int sender = -1;
   uint32_t port = 0;
   uint64_t sentinel = 0;
   std::set<std::string> hosts;
};
Lone *gLone = nullptr;

ElectionDatagram Good(const std::string &hostId) {
   ElectionDatagram msg;
   std::memset(&msg, 0, sizeof msg);
   msg.type = ClusterElection::kStartupMsg;
   msg.buildNumber = ClusterElection::GetBuildNumber();
   msg.faultDomainIdLength = 4;
   std::memcpy(msg.faultDomainId, "fd-1", 4);
   msg.hostIdLength = static_cast<uint32_t>(hostId.size());
   std::memcpy(msg.hostId, hostId.data(), hostId.size());
   msg.goodness = 1;
   msg.tcpPort = 8182;
   msg.versions[0] = 5;
   msg.remainingTime = 5 * kSecond;
   return msg;
}

void SendDatagram(const void *bytes, size_t length) {
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   to.sin_port = htons(static_cast<uint16_t>(gLone->port));
   if (::sendto(gLone->sender, bytes, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
      RavikFuzz::Fail(std::string("sendto: ") + std::strerror(errno));
   }
}

std::string Over(const ElectionDatagram &base, const std::string &fields) {
   std::string bytes(reinterpret_cast<const char *>(&base), sizeof base);
   // The type, then the election fields and what follows them.
   std::memcpy(&bytes[0], fields.data(), std::min<size_t>(4, fields.size()));
   if (fields.size() > 4) {
      std::memcpy(&bytes[kElectionFields], fields.data() + 4,
                  std::min(fields.size() - 4, sizeof base - kElectionFields));
   }
   return bytes;
}

}  // namespace

namespace RavikFuzz {

void Initialize() {
   ZarvTesting::Settings();
   Vask::Notifications::StartNotificationsModule();
   gLone = new Lone();
   gLone->manager = Brask::MakeRef<ClusterMocks::FakeClusterManager>();
   Vask::Cluster::ElectionSettings settings;
   settings.udpPort = ClusterTesting::FreeUdpPort();
   const std::vector<std::string> ids = {"host-1", "host-2", std::string(100, 'h')};
   gLone->hosts.insert(ids.begin(), ids.end());
   gLone->election = Brask::MakeRef<ClusterElection>(gLone->manager.GetPtr(), settings,
                                                     ClusterTesting::LoopbackHostList(ids, 5), "host-1");
   gLone->election->SetPersistentVersion(0, 5);
   gLone->election->ApplyPendingChanges(false);
   if (!gLone->election->SetupSockets(false, false)) {
      Fail("the election has no socket");
   }
   gLone->port = gLone->election->GetUdpPort();
   // Every host of the list sends from this socket's port, as agents send from the election port:
   // the inputs reach the checks behind the sender's.
   gLone->sender = ::socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in local{};
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof local;
   if (::bind(gLone->sender, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
       ::getsockname(gLone->sender, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
      Fail(std::string("the sender has no port: ") + std::strerror(errno));
   }
   const uint32_t senderPort = ntohs(local.sin_port);
   gLone->election->SetDestinationPortForTest([senderPort](const std::string &) { return senderPort; });
}

std::vector<std::string> Seeds() {
   auto raw = [](const ElectionDatagram &msg) {
      return std::string(1, '\0') + std::string(reinterpret_cast<const char *>(&msg), sizeof msg);
   };
   ElectionDatagram master = Good("host-2");
   master.type = ClusterElection::kAmMasterMsg;
   master.electionId = 44;
   master.remainingTime = 0xffffffffu;
   ElectionDatagram longest = Good(std::string(100, 'h'));
   longest.type = ClusterElection::kStartElectionMsg;
   longest.versions[1] = 9;
   std::string fields(4 + sizeof master - kElectionFields, '\0');
   uint32_t type = ClusterElection::kForceMasterMsg;
   std::memcpy(&fields[0], &type, 4);
   return {raw(Good("host-2")), raw(master), raw(longest), std::string(1, '\1') + fields,
           std::string(1, '\0') + std::string(100, 'x')};
}

}  // namespace RavikFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   if (size == 0 || size > 1 + 1024) {
      return 0;
   }
   const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
   const std::string datagram = (data[0] & 1) != 0 ? Over(Good("host-2"), rest) : rest;
   SendDatagram(datagram.data(), datagram.size());
   ElectionDatagram sentinel = Good("host-2");
   sentinel.sequence = (uint64_t(1) << 63) | ++gLone->sentinel;
   SendDatagram(&sentinel, sizeof sentinel);
   ClusterElection &election = *gLone->election;
   const int64_t deadline = Brask::System::GetMonotonicMicros() + 20 * kSecond;
   for (;;) {
      ElectionRecord record;
      if (!election.ReadMsg(record, deadline)) {
         if (Brask::System::GetMonotonicMicros() >= deadline) {
            RavikFuzz::Fail("a good datagram behind the input never arrived");
         }
         continue;
      }
      if (record.msg.sequence == sentinel.sequence && record.hostId == "host-2") {
         return 0;
      }
      if (record.msg.buildNumber != ClusterElection::GetBuildNumber() || record.msg.hostIdLength > 100 ||
          record.hostId.size() != record.msg.hostIdLength || gLone->hosts.count(record.hostId) == 0 ||
          std::strncmp(record.msg.faultDomainId, "fd-1", 100) != 0) {
         RavikFuzz::Fail("the reader handed on a datagram it should have dropped");
      }
      const int64_t wait = election.CandidateWait(record);
      if (wait < 0 || wait > 10 * kSecond) {
         RavikFuzz::Fail("an asked wait of " + std::to_string(record.msg.remainingTime) + " became " +
                         std::to_string(wait));
      }
      election.IsBetter(record);
   }
}
