// The cluster manager's cluster configuration and isolation addresses: the configuration's updates
// from the API and from the master, its application (the advanced options, the XML fragment, the
// configuration parameters) and announcement, and the set of isolation addresses with its pinger.

#include <memory>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/xmlConfig.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/core/clusterOptionChecks.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

// Names the configuration towards the persistence, next to the kind kClusterConfig. A changed name
// would leave an already stored configuration unfound under the new one.
const char kClusterConfigName[] = "clusterconfig";
const char kIsolationPingerName[] = "isolationAddress";

}  // namespace

// Answers false for a missing configuration, for one without Pelvo information and for an enabled
// flag that was not set. The lock is needed because an update or a fault domain change swaps
// _clusterConfig on other threads.
bool ClusterManagerImpl::IsPelvoEnabled() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   // The conditional yields a temporary reference, and binding it to a const reference keeps it
   // alive to the end of the function.
   const auto &pelvo = _clusterConfig ? _clusterConfig->pelvoConfigInfo : Brask::Ref<Tamsk::Cluster::PelvoConfigInfo>();
   return pelvo && pelvo->enabled.isSet && pelvo->enabled.value;
}

// Hands out a copy of the options that Handle cached last. They trail _clusterConfig for the short
// time between an update and the handling of its announcement.
Vask::ClusterOptions ClusterManagerImpl::GetClusterOptions() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _clusterOptions;
}

// The API's way in: the object is serialized and compressed for storing, offered to
// UpdatePersistentData as a forced update, and applied if that took it. Forced still leaves a
// version check: after version 5 a second 5 is dropped, while 0 replaces it.
void ClusterManagerImpl::SetClusterConfig(Vask::ConfigInfoEx *config) {
   if (config == nullptr) {
      return;
   }
   // Holds the caller's object for the whole call, since both the stored state and the
   // announcement go on using it.
   Brask::Ref<Vask::ConfigInfoEx> kept(config);
   try {
      LogCluster(kLogVerbose, "SetClusterConfig version %1", config->version);
      std::string text = ZarvCommon::SerializeObject(config, Pektra::GetVersion("vask.version.version1"));
      Brask::Ref<RAVIKData> data;
      // Giving up here leaves the held configuration in place, with nothing stored or announced.
      if (!CompressData(text, data)) {
         return;
      }
      if (UpdatePersistentData<Vask::ConfigInfoEx>(kClusterConfigName, ClusterPersistence::kClusterConfig, config, data,
                                                   true, _clusterConfig, _clusterConfigData)) {
         ApplyClusterConfig(kept);
      }
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Serialize failed with %1", e.GetMessage());
   }
}

// The master's way in, the reverse of SetClusterConfig: bytes to text to object. The version
// argument is just logged; the version that counts is the one inside the deserialized object.
void ClusterManagerImpl::NewClusterConfig(uint32_t, int64_t version, const uint8_t *data, uint32_t size, bool,
                                          uint32_t uncompressedSize) {
   LogCluster(kLogInfo, "NewClusterConfig version %1", version);
   // The blob carries the uncompressed size along with the bytes and is handed on as the data to
   // keep, so the text need not be compressed again.
   Brask::Ref<RAVIKData> blob(new RAVIKData(data, size, true, uncompressedSize));
   std::string text;
   if (!UncompressData(*blob, text)) {
      LogCluster(kLogError, "Failed to uncompress cluster config");
      return;
   }
   try {
      Brask::Ref<Pektra::Any> any = ZarvCommon::DeserializeObject(text, true);
      Brask::Ref<Vask::ConfigInfoEx> config(Pektra::NarrowValue<Vask::ConfigInfoEx>(any.GetPtr()));
      // A text that holds another type narrows to null and is dropped without a log line.
      if (!config) {
         return;
      }
      // The false marks an unforced update. Such a configuration goes unheard while the host list
      // has no fault domain.
      if (UpdatePersistentData<Vask::ConfigInfoEx>(kClusterConfigName, ClusterPersistence::kClusterConfig,
                                                   config.GetPtr(), blob, false, _clusterConfig, _clusterConfigData)) {
         ApplyClusterConfig(config);
      }
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Couldn't deserialize: %1", e.GetMessage());
   }
}

// Works in a fixed order: merge the XML fragment, write the single parameters, save, read the
// timings again, announce. Because the parameters come after the fragment, a parameter wins where
// both name the same setting. A null configuration gives default options and is announced too.
void ClusterManagerImpl::ApplyClusterConfig(const Brask::Ref<Vask::ConfigInfoEx> &config) {
   Vask::ClusterOptions options;
   if (config && config->teskConfig) {
      Vask::BadClusterOptions refused;
      Vask::ParseClusterOptions(config->teskConfig->option.GetPtr(), options, refused);
   }
   Brask::Service::App *app = Brask::Service::GetApp();
   Brask::Service::Config *agentConfig = app != nullptr ? app->GetConfig() : nullptr;
   Brask::Ref<Brask::Service::Config::View> root;
   // A null root stands for "no tree to write": the fragment and the tree's parameters are then
   // skipped, while store properties are still set.
   if (agentConfig == nullptr || !agentConfig->GetRootView(root) || !root) {
      root = Brask::Ref<Brask::Service::Config::View>();
   }
   Vask::KelmarkLink *link = _factory->GetKelmarkLink();
   bool changed = false;

   if (!options.xmlConfig.empty() && root) {
      LogCluster(kLogVerbose, "config is %1", options.xmlConfig);
      // The fragment's configuration reads (and could write) this text, which outlives it here.
      std::string fragmentText = options.xmlConfig;
      Brask::Ref<Brask::Service::Config> fragment;
      Brask::Ref<Brask::Service::Config::View> fragmentRoot;
      bool loaded = false;
      try {
         Brask::Service::CreateXmlConfig(&fragmentText, fragment);
         fragment->Load();
         loaded = fragment->GetRootView(fragmentRoot) && fragmentRoot;
      } catch (const Brask::Exception &e) {
         LogCluster(kLogError, "Failed to load tesk.xmlConfig: %1 - ignoring change", e.GetMessage());
      }
      // Loading and merging are tried apart, so a fragment that does not parse leaves the tree
      // untouched and the parameters below still get their turn.
      if (loaded) {
         try {
            // Other threads read the configuration meanwhile.
            ZarvConfig::Update(
               [&](Brask::Service::Config::View &target) { target.Merge(fragmentRoot.GetPtr(), false); });
            changed = true;
         } catch (const Brask::Exception &e) {
            LogCluster(kLogError, "Failed to merge %1 into existing config: %2 - ignoring change", options.xmlConfig,
                       e.GetMessage());
            // No parameter has been written yet, so clearing the flag loses nothing; the loop
            // below can set it again.
            changed = false;
         }
      }
   }

   for (const auto &[key, value] : options.configParameters) {
      std::string path = key;
      std::string storeName;
      bool toStore = false;
      // Tests each suffix after a dot as a store property and turns the dots passed into slashes.
      // For a.b.c it asks for b.c, then c, and ends with the tree path a/b/c. The whole key is not
      // asked for, so a store name needs a part before it.
      for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
         if (link != nullptr && link->IsEnabled() && link->IsStoreProperty(path.substr(dot + 1), storeName)) {
            toStore = true;
            break;
         }
         path[dot] = '/';
      }
      if (toStore) {
         LogCluster(kLogVerbose, "Set configParameter %1 to %2", storeName, value);
         if (link->SetProperty(storeName, value)) {
            LogCluster(kLogVerbose, "Successfully wrote configParameter=%1 with value=%2.", storeName, value);
         } else {
            LogCluster(kLogError, "Failed to write configParameter=%1 with value=%2.", storeName, value);
         }
         // A store property does not fall back to the tree, even when its write failed, and does
         // not by itself cause the agent configuration to be saved.
         continue;
      }
      if (!root) {
         continue;
      }
      try {
         // The comparison and the write in one exclusive hold: other threads read the configuration.
         if (ZarvConfig::SetPathIfChanged(path, value)) {
            LogCluster(kLogVerbose, "Set configParameter %1 to %2", path, value);
            // Set for a real difference alone, so applying the same parameters again causes no
            // save.
            changed = true;
         }
      } catch (const Brask::Exception &e) {
         LogCluster(kLogError, "Failed to set key %1, value %2 - ignoring: %3", path, value, e.GetMessage());
      }
   }
   if (changed && agentConfig != nullptr) {
      // A configuration that cannot be saved still applies and is still announced.
      try {
         agentConfig->Save();
      } catch (const Brask::Exception &e) {
         LogCluster(kLogError, "Failed to save the agent configuration: %1", e.GetMessage());
      }
   }

   // Read after the parameters, so that one written above takes effect; the store first.
   ClusterSettings settings = GetClusterSettings();
   // Refreshes a copy that is then put back as a whole. Times change unit on the way: an
   // icmpPingTimeout of 7 in the configuration becomes 7000000 in the settings.
   settings.ReadTimings(link);
   SetClusterSettings(settings);
   ReadSlaveLivenessSettings();

   // Announced even when no setting changed. The parsed options travel along, so this class's own
   // Handle can cache them without parsing again.
   Brask::Ref<Notifications::ClusterConfigChange> change(new Notifications::ClusterConfigChange(config, options));
   Brask::Ref<Notifications::Notification<Notifications::ClusterConfigChange>> notification(
      new Notifications::Notification<Notifications::ClusterConfigChange>(change));
   Notifications::Notify(notification.GetPtr());
}

void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) {
   for (const auto &change : notification->changes) {
      LogCluster(kLogVerbose, "Processing cluster config");
      // Cached first: a connection that comes up meanwhile then recomputes from these options.
      {
         ZarvMutexHold hold(_clusterLock.GetPtr());
         _clusterOptions = change->options;
      }
      // Without the connection the address set and the pinger stay as they were, and just the
      // cached options move on.
      if (_factory->IsHostAgentConnected()) {
         RefreshIsolationAddresses();
      }
   }
}

void ClusterManagerImpl::RefreshIsolationAddresses() {
   // Keeps two refreshes apart. The steps below take and release _clusterLock several times, so
   // interleaved runs could mix two sets or leave a pinger for the older one. The options are read
   // after this lock, so the refresh that runs last uses the latest.
   std::lock_guard<std::mutex> serial(_isolationRefreshLock);
   Vask::ClusterOptions options;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      options = _clusterOptions;
   }
   UpdateIsolationAddresses(options);
   StartIsolationPinger();
}

// --- Isolation addresses ------------------------------------------------------------------------

void ClusterManagerImpl::GetIsolationAddresses(std::set<std::string> &addresses) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   addresses = _isolationAddresses;
}

void ClusterManagerImpl::UpdateIsolationAddresses(const Vask::ClusterOptions &options) {
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      // Emptied before the gateways are asked, so a failure there leaves no addresses rather than
      // outdated ones. A reader can see the empty set meanwhile.
      _isolationAddresses.clear();
   }
   std::set<std::string> candidates = options.isolationAddresses;
   // With no address configured the gateways are used even if useDefaultIsolationAddress is false.
   if (candidates.empty() || options.useDefaultIsolationAddress) {
      try {
         std::vector<std::string> gateways;
         // Asked without _clusterLock, so a slow answer does not hold up the other users of that
         // lock.
         _factory->GetDefaultGateways(gateways);
         candidates.insert(gateways.begin(), gateways.end());
      } catch (const Brask::Exception &e) {
         LogCluster(kLogWarning, "Exception getting default isolation address: %1", e.GetMessage());
         return;
      }
   }
   ZarvMutexHold hold(_clusterLock.GetPtr());
   for (const std::string &candidate : candidates) {
      // Counts accepted addresses, so an invalid candidate uses up no place. The set's text order
      // decides who gets in, not the option's number or whether it is a gateway.
      if (_isolationAddresses.size() >= Vask::ClusterOptions::kMaxIsolationAddresses) {
         break;
      }
      if (ZarvUtil::IsIpAddress(candidate)) {
         LogCluster(kLogInfo, "Adding isolation address %1", candidate);
         _isolationAddresses.insert(candidate);
      } else {
         LogCluster(kLogWarning, "Isolation address %1 is not currently valid! Skipped!", candidate);
      }
   }
}

void ClusterManagerImpl::StartIsolationPinger() {
   std::set<std::string> addresses;
   GetIsolationAddresses(addresses);
   std::vector<Brask::Ref<HostAddrInfo>> resolved;
   HostAddrInfo::Resolve(addresses, resolved);
   // Declared before the hold and therefore destroyed after it: a dropped pinger is released once
   // _clusterLock is free. Resolving the addresses likewise happens before the lock is taken.
   Brask::Ref<HostPinger> dropped;
   ZarvMutexHold hold(_clusterLock.GetPtr());
   if (addresses.empty() || !_ping) {
      LogCluster(kLogWarning, "No isolation addresses! Isolation detection disabled");
      if (_isolationPinger && _ping) {
         _ping->StopPinger(_isolationPinger.GetPtr());
      }
      dropped = std::move(_isolationPinger);
      return;
   }
   // Stops and releases the pinger held before.
   _ping->CreatePinger(resolved, kIsolationPingerName, GetPingReplyCallback(), _isolationPinger);
}

// The returned reference keeps the pinger alive for the caller even if a refresh replaces it; null
// means that isolation detection is off.
Brask::Ref<HostPinger> ClusterManagerImpl::GetIsolationPinger() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _isolationPinger;
}

}  // namespace Cluster
}  // namespace Vask
