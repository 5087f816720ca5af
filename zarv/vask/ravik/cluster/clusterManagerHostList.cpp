// The cluster manager's host list: this host's id, the current resolved list, its updates from the
// API and from the master, the stored file, and the list's announcement.

#include <set>
#include <sstream>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

// The hostInfoState by which a sender says that it has no current record of a host.
const char kUnknownState[] = "UNKNOWN";
const char kHostListName[] = "hostlist";

// The list of a text, or null with nothing logged when it holds another type.
Brask::Ref<Vask::HostList> DeserializeHostList(const std::string &text) {
   Brask::Ref<Pektra::Any> any = ZarvCommon::DeserializeObject(text, true);
   return Brask::Ref<Vask::HostList>(Pektra::NarrowValue<Vask::HostList>(any.GetPtr()));
}

// A fixed set of characters, so that splitting the stored file depends neither on the locale nor
// on the sign of char, as isspace would.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> Addresses(const Vask::HostInfo &host) {
   // A host without an address array counts as having none, so two such hosts compare as equal.
   return host.ipAddress ? host.ipAddress->GetValues() : std::vector<std::string>();
}

// A host's addresses as listed, and in the numeric form that peers' addresses are compared in.
void AddHostAddresses(const ClusterHostInfo &info, std::set<std::string> &addresses) {
   for (const Brask::Ref<HostAddrInfo> &address : info.addresses) {
      addresses.insert(address->GetText());
      std::string numeric;
      // An address that cannot be mapped is kept in its listed form alone. Where both forms are
      // the same text, the set holds it once.
      if (ClusterElection::MapAddress(address->GetAddress(), address->GetLength(), numeric)) {
         addresses.insert(numeric);
      }
   }
}

// The addresses of every host whose addresses or thumbprint the new list changes (a host new to
// the list included): as listed, and in the numeric form that peers' addresses are compared in.
std::set<std::string> ChangedHostAddresses(const ClusterHostList *oldList, const ClusterHostList &newList) {
   std::set<std::string> addresses;
   for (const auto &[hostId, info] : newList.GetHosts()) {
      Brask::Ref<ClusterHostInfo> old;
      // A host is skipped when its thumbprint and addresses are both as before. The addresses
      // compare as sequences, so a mere change of order counts as a change. Hosts that left the
      // list add nothing, as the loop walks the new one.
      if (oldList != nullptr && oldList->FindHost(hostId, old) && old->hostInfo &&
          old->hostInfo->sslThumbprint == info->hostInfo->sslThumbprint &&
          Addresses(*old->hostInfo) == Addresses(*info->hostInfo)) {
         continue;
      }
      AddHostAddresses(*info, addresses);
   }
   return addresses;
}

}  // namespace

// Collects the addresses before taking _listenLock. Callers in this file already hold
// _hostListLock, which sets the order: host list lock first, then listen lock.
void ClusterManagerImpl::ShareMemberAddresses(const ClusterHostList &list) {
   std::set<std::string> addresses;
   for (const auto &[hostId, info] : list.GetHosts()) {
      AddHostAddresses(*info, addresses);
   }
   ZarvMutexHold hold(_listenLock.GetPtr());
   // Kept even without an acceptor, so that the addresses are at hand when one is created later.
   _memberAddresses = addresses;
   if (_acceptor) {
      _acceptor->SetMemberAddresses(_memberAddresses);
   }
}

// Swaps the list and shares its addresses, with no version check, storing, election update or
// announcement; UpdateMembershipListInt is the way for those.
void ClusterManagerImpl::ReplaceHostList(const Brask::Ref<ClusterHostList> &hostList) {
   // Declared before the hold, so the old list is released after the lock.
   Brask::Ref<ClusterHostList> previous;
   ZarvMutexHold hold(_hostListLock.GetPtr());
   previous = std::move(_hostList);
   _hostList = hostList;
   if (_hostList) {
      ShareMemberAddresses(*_hostList);
   }
}

Brask::Ref<ClusterHostList> ClusterManagerImpl::GetClusterHostList() {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   return _hostList;
}

// Tells the election and the factory after releasing _hostListLock, so neither is called with it
// held.
void ClusterManagerImpl::SetHostId(const std::string &hostId) {
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      _hostId = hostId;
   }
   if (_election) {
      _election->SetHostId(hostId);
   }
   _factory->SetHostId(hostId);
}

void ClusterManagerImpl::GetHostId(std::string &hostId) {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   hostId = _hostId;
}

// Needs an installed list: like the readers below, it uses _hostList unchecked.
std::string ClusterManagerImpl::GetFaultDomainId() {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   return _hostList->GetFaultDomainId();
}

void ClusterManagerImpl::GetHostList(Brask::Ref<Vask::HostList> &hostList) {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   // A clone, because the installed list belongs to several holders and its host records can be
   // altered by a later update.
   hostList = Brask::Ref<Vask::HostList>(static_cast<Vask::HostList *>(_hostList->GetList()->Clone()));
}

void ClusterManagerImpl::GetHostMap(HostMap &hosts) {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   hosts.clear();
   for (const auto &[id, info] : _hostList->GetHosts()) {
      // No clone is made here, unlike in GetHostInfo, so callers should treat the host data behind
      // the entries as read-only.
      hosts[id] = info;
   }
}

uint64_t ClusterManagerImpl::GetHostListVersion() {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   return static_cast<uint64_t>(_hostList->GetVersion());
}

// Gives false and leaves info untouched for an unknown host or one without host data; otherwise
// the caller gets its own copy.
bool ClusterManagerImpl::GetHostInfo(const std::string &hostId, Brask::Ref<Vask::HostInfo> &info) {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   Brask::Ref<ClusterHostInfo> host;
   if (!_hostList->FindHost(hostId, host) || !host->hostInfo) {
      return false;
   }
   info = Brask::Ref<Vask::HostInfo>(static_cast<Vask::HostInfo *>(host->hostInfo->Clone()));
   return true;
}

void ClusterManagerImpl::GetLocalSkarnics(std::vector<std::string> &skarnics) {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   CollectLocalSkarnics(skarnics);
}

// Expects _hostListLock to be held. It is apart from GetLocalSkarnics so that
// UpdateMembershipListInt can call it in the middle of its own hold. Names are appended, and the
// vector is not cleared first.
void ClusterManagerImpl::CollectLocalSkarnics(std::vector<std::string> &skarnics) {
   Brask::Ref<ClusterHostInfo> local;
   if (!_hostList->FindHost(_hostId, local) || !local->hostInfo) {
      LogCluster(kLogWarning, "No skarnic found for localhost");
      return;
   }
   const auto &nics = local->hostInfo->skarnNics;
   // A local host without a skarnic array is no cause for a warning, unlike a local host that the
   // list does not hold.
   if (!nics) {
      return;
   }
   for (const std::string &name : nics->GetValues()) {
      LogCluster(kLogVerbose, "Including skarnic %1 for localhost %2", name, _hostId);
      skarnics.push_back(name);
   }
}

// Splits the stored text into a first word, this host's id, and the XML after the white space, as
// in "host-7", a newline, then the list. Every early return leaves found at 0; it becomes 1 once
// the list is installed.
void ClusterManagerImpl::ReadHostList(const std::string &name, uint8_t &found, uint32_t &ioError) {
   found = 0;
   bool ok = false;
   Brask::Ref<RAVIKData> data;
   Vask::KelmarkLink *link = _factory->GetKelmarkLink();
   if (link != nullptr && link->IsEnabled()) {
      // Reading from the store yields no I/O code, so the caller's value is cleared here.
      ioError = 0;
      _persistence->ReadFromKelmark(ClusterPersistence::kHostList, false, ok, data);
   } else {
      _persistence->ReadData(name, false, ok, ioError, data);
   }
   if (!ok || !data) {
      LogCluster(kLogWarning, "Couldn't open host list file %1", name);
      return;
   }
   // Built with an explicit length, so the data needs no terminating zero.
   std::string text(reinterpret_cast<const char *>(data->data), data->size);
   size_t at = 0;
   while (at < text.size() && IsWhite(text[at])) {
      ++at;
   }
   size_t end = at;
   while (end < text.size() && !IsWhite(text[end])) {
      ++end;
   }
   std::string hostId = text.substr(at, end - at);
   if (hostId.empty()) {
      LogCluster(kLogError, "Error reading host id while reading host list");
      return;
   }
   LogCluster(kLogInfo, "Local host id is %1", hostId);
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      // Kept even if the list after it turns out missing or unreadable. The factory, by contrast,
      // hears the id at the very end, after a complete read.
      _hostId = hostId;
   }
   while (end < text.size() && IsWhite(text[end])) {
      ++end;
   }
   // An id with nothing but white space behind it: the id has been taken, but there is no list to
   // install.
   if (end == text.size()) {
      LogCluster(kLogError, "Missing host list");
      return;
   }
   std::string xml = text.substr(end);
   LogCluster(kLogVerbose, "hostlist :%1:", xml);
   Brask::Ref<Vask::HostList> list;
   try {
      list = DeserializeHostList(xml);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Couldn't deserialize: %1 while reading host list", e.GetMessage());
      return;
   }
   if (!list) {
      LogCluster(kLogError, "Host list deserialization failed");
      return;
   }
   // Installed directly and not through UpdateMembershipListInt: the list comes from storage, so
   // it is neither stored again nor announced.
   ReplaceHostList(ClusterHostList::Create(list, xml));
   found = 1;
   _factory->SetHostId(hostId);
}

// The API's way in, as a forced update, which means that it may also move this host to another
// fault domain.
void ClusterManagerImpl::SetHostList(Vask::HostList *hostList) {
   if (hostList == nullptr) {
      return;
   }
   // Stands outside the try, so that whatever it throws reaches the caller instead of ending as a
   // log line.
   ClusterManager::CheckHostListTexts(*hostList);
   try {
      Brask::Ref<Vask::HostList> list(hostList);
      std::string text = ZarvCommon::SerializeObject(hostList, Pektra::GetVersion("vask.version.version1"));
      UpdateMembershipListInt(list, text, true);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Serialize host list failed with %1", e.GetMessage());
   }
}

// The master's way in. The text arrives uncompressed, unlike the cluster configuration, and the
// update is not forced, so a list of another fault domain is ignored.
void ClusterManagerImpl::NewHostList(uint32_t, int64_t, const uint8_t *data, uint32_t size, bool, uint32_t) {
   std::string text(reinterpret_cast<const char *>(data), size);
   LogCluster(kLogInfo, "NewHostList: %1", text);
   Brask::Ref<Vask::HostList> list;
   try {
      list = DeserializeHostList(text);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Couldn't deserialize: %1", e.GetMessage());
      return;
   }
   if (list) {
      UpdateMembershipListInt(list, text, false);
   }
}

// Under the host list lock it settles the hosts sent as unknown, checks fault domain and version,
// installs and stores the list, updates the election and queues the announcement. After releasing
// the lock it clears bad-address entries and, after a change of fault domain, resets the cluster
// configuration and the metadata.
void ClusterManagerImpl::UpdateMembershipListInt(const Brask::Ref<Vask::HostList> &list, const std::string &text,
                                                 bool force) {
   // Lives outside the locked block, so that a replaced list whose last reference this is gets
   // released without the lock.
   Brask::Ref<ClusterHostList> oldList;
   bool faultDomainChanged = false;
   std::set<std::string> trustChanged;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      const Vask::HostList &current = *_hostList->GetList();
      // A host sent as unknown keeps the record this agent has, or leaves the list.
      if (list->host) {
         // Rebuilds the sent array. From A, B (unknown) and C (unknown), with just B on record
         // here, it keeps A and the B on record and drops C.
         Pektra::DataArray<Vask::HostInfo> kept;
         for (uint32_t i = 0; i < list->host->GetLength(); ++i) {
            Vask::HostInfo *host = list->host->Get(i);
            if (host != nullptr && host->hostInfoState.isSet && host->hostInfoState.value == kUnknownState) {
               Brask::Ref<ClusterHostInfo> known;
               if (!_hostList->FindHost(host->hostId, known) || !known->hostInfo) {
                  continue;
               }
               // The record is shared with the installed list, so the state shows there as well.
               known->hostInfo->hostInfoState = std::string(kUnknownState);
               host = known->hostInfo.GetPtr();
            }
            kept.Append(host);
         }
         // Cleared after the loop, when the hosts to keep are held by kept and cannot go away with
         // the array.
         list->host->Clear();
         for (const auto &item : kept.GetItems()) {
            list->host->AppendAny(item.GetPtr());
         }
      }
      // A copy, because a change of fault domain sets it to 0 below without touching the installed
      // list.
      int64_t currentVersion = current.version;
      if (list->faultDomainId != current.faultDomainId) {
         LogCluster(kLogVerbose, "Fault domain id changed from %1 to %2", current.faultDomainId, list->faultDomainId);
         if (!force) {
            LogCluster(kLogInfo, "ignoring update because new faultDomainId %1 does not match mine(%2)",
                       list->faultDomainId, current.faultDomainId);
            return;
         }
         // The current version counts as 0; the installed list itself stays as it is for its holders.
         currentVersion = 0;
         faultDomainChanged = true;
      }
      LogCluster(kLogInfo, "Old host version (%1 >? %2)", list->version, currentVersion);
      // Version 0 with an empty fault domain means that clustering is being taken down. This
      // branch just logs the hosts known until now; whether the list is installed is decided
      // below.
      if (list->version == 0 && list->faultDomainId.empty()) {
         std::ostringstream hosts;
         if (current.host) {
            for (uint32_t i = 0; i < current.host->GetLength(); ++i) {
               const Vask::HostInfo *host = current.host->Get(i);
               if (host == nullptr) {
                  continue;
               }
               hosts << host->hostId << "->" << host->hostName << "->";
               if (host->ipAddress && host->ipAddress->GetLength() > 0) {
                  hosts << host->ipAddress->GetValues()[0];
               }
               hosts << "\n";
            }
         }
         LogCluster(kLogInfo, "HA is being unconfigured. Cluster host list is %1", hosts.str());
      }
      // Over version 5, a 6 is taken and another 5 is not. Version 0 is taken when the current one
      // counts as 0 too, which is so at the start or after a change of fault domain.
      if (list->version > currentVersion || (list->version == 0 && currentVersion == 0)) {
         oldList = _hostList;
         Brask::Ref<ClusterHostList> newList = ClusterHostList::Create(list, text);
         _hostList = newList;
         // Compared while both lists are at hand and used further down, once the lock is released.
         trustChanged = ChangedHostAddresses(oldList.GetPtr(), *newList);
         // A port that was taken at the start is tried again with every host list taken.
         Listen();
         ShareMemberAddresses(*newList);
         // The layout that ReadHostList splits again: id, newline, list text. The text is the one
         // passed in, not one serialized anew from the list.
         std::string content = _hostId + "\n" + text;
         Brask::Ref<RAVIKData> blob(new RAVIKData(content));
         LogCluster(kLogVerbose, "Update Membership list toWrite.length %1 data.length %2", content.size(), blob->size);
         // The store finishes later, possibly after the caller has let go of the manager; this
         // reference keeps it alive for StoreDone.
         Brask::Ref<ClusterManagerImpl> self(this);
         _persistence->StoreDataAsync(ClusterPersistence::kHostList, kHostListName, list->version, blob,
                                      [self](uint32_t k, int64_t v, int32_t e) { self->StoreDone(k, v, e); });
         LogCluster(kLogInfo, "Updating election state");
         std::vector<std::string> skarnics;
         // Reads _hostList, so it has to come after the new list is installed.
         CollectLocalSkarnics(skarnics);
         LogCluster(kLogVerbose, "Refreshing local Pelvo skarnics of size:%1", skarnics.size());
         MsgLib::SetLocalPelvoSkarnics(skarnics);
         _election->SetNewHostList(newList);
         // One worker: the lists are announced in the order they were installed.
         Brask::Ref<ClusterHostList> previous = oldList;
         // Both lists are captured by reference count, so the task has the pair it was queued for
         // even if a newer list has been installed by then. Notifying from the queue also keeps
         // listeners from running under _hostListLock.
         _membershipQueue->Enqueue([this, previous, newList] {
            if (previous) {
               LogCluster(kLogInfo, "Updating SSL Thumbprints");
               // Comes before Notify, so listeners hear of the new members after the thumbprints
               // have been handled.
               PushThumbprintChanges(newList, previous);
            }
            Brask::Ref<Pektra::DataArray<Vask::HostInfo>> hosts = newList->GetList()->host;
            Brask::Ref<Notifications::ClusterMembershipChange> change(
               new Notifications::ClusterMembershipChange(hosts));
            Brask::Ref<Notifications::Notification<Notifications::ClusterMembershipChange>> notification(
               new Notifications::Notification<Notifications::ClusterMembershipChange>(change));
            Notifications::Notify(notification.GetPtr());
         });
      }
   }
   // Connections refused or failed under the old record say nothing about the new one: such a
   // host is heard at once, not only once its address's time in the bad-address map has run out.
   // Both reasons go: a connection that failed on the old thumbprint is also counted unreachable
   // (by the election after any failed connection to a master, by a failed fetch), and that count
   // alone kept the address out for up to a minute after the list that trusts it.
   for (const std::string &address : trustChanged) {
      ClearBadIP(address, kInvalidCredentials);
      ClearBadIP(address, kUnreachableIP);
   }
   // Reached with _hostListLock released, since the order here is _clusterLock first, then
   // _hostListLock. Code that holds the host list lock must not wait for the cluster lock, or the
   // two could block each other.
   if (faultDomainChanged) {
      // Both are declared before the holds, so the replaced objects are released after the two
      // locks.
      Brask::Ref<Vask::ConfigInfoEx> oldConfig;
      Brask::Ref<Vask::VirtualMachineMetadata> oldMetadata;
      ZarvMutexHold clusterHold(_clusterLock.GetPtr());
      ZarvMutexHold hostListHold(_hostListLock.GetPtr());
      // Read anew, as another update may have installed a list since the first block; the
      // comparison is with the list in force now.
      const std::string &faultDomainId = _hostList->GetFaultDomainId();
      // An object with version 0 is left alone, as is one that already belongs to the new fault
      // domain.
      if (_clusterConfig && _clusterConfig->version != 0 && _clusterConfig->faultDomainId != faultDomainId) {
         LogCluster(kLogVerbose,
                    "Cluster config fault domain id %1 (version %2) != host list fault domain id %3 - replacing with "
                    "empty cluster config and resetting election msg version to 0",
                    _clusterConfig->faultDomainId, _clusterConfig->version, faultDomainId);
         oldConfig = std::move(_clusterConfig);
         // An empty object rather than null, and the election's version goes back to 0 with it.
         // Otherwise a version 12 of the old fault domain would still be this host's stated
         // version in the new one.
         _clusterConfig = Brask::Ref<Vask::ConfigInfoEx>(new Vask::ConfigInfoEx());
         _election->SetPersistentVersion(ClusterPersistence::kClusterConfig, 0);
      }
      // Judged on its own: the metadata may already match the new fault domain when the
      // configuration does not, and the other way round.
      if (_vmMetadata && _vmMetadata->version != 0 && _vmMetadata->faultDomainId != faultDomainId) {
         LogCluster(kLogVerbose,
                    "Virtual machine metadata fault domain id %1 (version %2) != host list fault domain id %3 - "
                    "replacing with empty vm metadata object and resetting election msg version to 0",
                    _vmMetadata->faultDomainId, _vmMetadata->version, faultDomainId);
         oldMetadata = std::move(_vmMetadata);
         _vmMetadata = Brask::Ref<Vask::VirtualMachineMetadata>(new Vask::VirtualMachineMetadata());
         _election->SetPersistentVersion(ClusterPersistence::kVmMetadata, 0);
      }
   }
}

}  // namespace Cluster
}  // namespace Vask
