/*
 * Screens the texts of a host list for control characters, holds the process-wide slot for the
 * published cluster manager, and implements the slave's handle on its master. CheckHostListTexts
 * walks the list and builds a property path for each text; CheckText logs and throws at the first
 * bad one, so the rest go unchecked. Get, Publish and PublishForTest share the one slot, so a
 * later publish replaces what Get returns.
 */
#include "zarv/vask/ravik/interfaces/clusterManager.h"

#include <string>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvPublished.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/vask/ravik/msg/msgConnection.h"

namespace Vask {
namespace Cluster {

namespace {

// Held below the cluster's room, so that the rooms it calls can reach it without linking it.
ZarvPublished<ClusterManager> &InterfaceReference() {
   // Built on the first call, so code that runs during static initialisation elsewhere can publish
   // or get without depending on the order of source files.
   static ZarvPublished<ClusterManager> manager;
   return manager;
}

void CheckText(const std::string &field, const std::string &text) {
   if (!ZarvUtil::HoldsControlCharacter(text)) {
      return;
   }
   // The line carries the field's path but not the refused text, whose control character would
   // otherwise reach the log.
   Brask::Service::LogIfEnabled(Brask::Service::GetDefaultLogger(), Brask::Service::kLogError,
                                "Host list refused: %1 holds a control character", field);
   Brask::Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
   fault->invalidProperty = Pektra::PropertyPath(field);
   fault->ThrowFault();
}

void CheckTexts(const std::string &field, const Pektra::Array<std::string> *texts) {
   // A null array is a list that was not given, which is valid and has nothing to check.
   if (texts == nullptr) {
      return;
   }
   const std::vector<std::string> &values = texts->GetValues();
   for (size_t i = 0; i < values.size(); ++i) {
      CheckText(field + "[" + std::to_string(i) + "]", values[i]);
   }
}

}  // namespace

void ClusterManager::CheckHostListTexts(const Vask::HostList &list, const std::string *hostId) {
   if (hostId != nullptr) {
      CheckText("hostId", *hostId);
   }
   CheckText("hostList.faultDomainId", list.faultDomainId);
   if (!list.host) {
      return;
   }
   for (uint32_t i = 0; i < list.host->GetLength(); ++i) {
      const Vask::HostInfo *host = list.host->Get(i);
      // Empty slots are skipped but still counted, so the index in the path stays the position in
      // the caller's list.
      if (host == nullptr) {
         continue;
      }
      // For the third host this gives "hostList.host[2].", and a bad first address is then
      // reported as "hostList.host[2].ipAddress[0]".
      const std::string at = "hostList.host[" + std::to_string(i) + "].";
      CheckText(at + "hostId", host->hostId);
      CheckText(at + "hostName", host->hostName);
      CheckText(at + "sslThumbprint", host->sslThumbprint);
      CheckTexts(at + "ipAddress", host->ipAddress.GetPtr());
      CheckTexts(at + "mac", host->mac.GetPtr());
      CheckTexts(at + "skarnNics", host->skarnNics.GetPtr());
      CheckTexts(at + "heartbeatDatastore", host->heartbeatDatastore.GetPtr());
      CheckText(at + "version", host->version);
      CheckText(at + "build", host->build);
      // The state is optional; its value is read only when set.
      if (host->hostInfoState.isSet) {
         CheckText(at + "hostInfoState", host->hostInfoState.value);
      }
   }
}

Brask::Ref<ClusterManager> ClusterManager::Get() { return InterfaceReference().Get(); }

void ClusterManager::Publish(const Brask::Ref<ClusterManager> &manager) { InterfaceReference().Set(manager); }

void ClusterManager::PublishForTest(const Brask::Ref<ClusterManager> &manager) { InterfaceReference().Set(manager); }

// The slave's handle lives with its declaration: the rooms below the cluster that hold one (events,
// the inventory's updates to the master) need its type without linking the cluster.
ClusterMaster::ClusterMaster(const Brask::Ref<MsgConnection> &connection, const std::string &hostId)
    : _connection(connection), _hostId(hostId) {}

ClusterMaster::~ClusterMaster() = default;

void ClusterMaster::SendMsg(MsgLib::Msg *msg) { _connection->SendMsg(msg); }

}  // namespace Cluster
}  // namespace Vask
