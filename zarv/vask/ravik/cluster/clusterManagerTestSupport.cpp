#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"

namespace ClusterTesting {

TestFactory::TestFactory(const std::string &directory_, Vask::KelmarkLink *link_)
    : election(Brask::MakeRef<testing::NiceMock<ClusterMocks::MockClusterElection>>()),
      directory(directory_),
      link(link_) {
   election->DelegateToRecorder();
}

TestFactory::~TestFactory() = default;

Brask::Ref<Vask::Cluster::ClusterElection> TestFactory::CreateElection(Vask::Cluster::ClusterManagerImpl &) {
   return election;
}

Brask::Ref<Vask::Cluster::ClusterPersistence> TestFactory::CreatePersistence(Vask::Cluster::ClusterManagerImpl &owner) {
   persistence = Brask::MakeRef<testing::NiceMock<ClusterMocks::MockClusterPersistence>>(&owner, directory, link);
   persistence->DelegateToFiles();
   owner.GetIoWorkQueue()->Start(true);
   owner.GetIoRetryWorkQueue()->Start(true);
   return persistence;
}

bool TestFactory::WaitStoresDone() {
   // Beyond this factory and the manager nothing keeps the persistence once its worker ended.
   return !persistence || ZarvTesting::Eventually([this] { return persistence->GetRefCount() <= 2; });
}

void TestFactory::PushFtThumbprints(const std::set<std::string> &add, const std::set<std::string> &remove) {
   if (pushFails) {
      throw Brask::IOException("calyd is not connected");
   }
   std::lock_guard<std::mutex> hold(_pushLock);
   _pushes.push_back({add, remove});
}

void TestFactory::QueueVmCompatMatrixChange(const Brask::Ref<Vask::VmCompatMatrix> &,
                                            const VmMetadataUtils::QuickDictionary &dictionary) {
   std::lock_guard<std::mutex> hold(_pushLock);
   _compatMatrixChanges.push_back(dictionary.vmNames);
}

std::vector<std::unordered_map<int32_t, std::string>> TestFactory::CompatMatrixChanges() {
   std::lock_guard<std::mutex> hold(_pushLock);
   return _compatMatrixChanges;
}

std::vector<TestFactory::Push> TestFactory::Pushes() {
   std::lock_guard<std::mutex> hold(_pushLock);
   return _pushes;
}

Brask::Ref<Vask::HostInfo> Host(const std::string &id, const std::string &address, const std::string &thumbprint,
                                const std::vector<std::string> &nics) {
   Brask::Ref<Vask::HostInfo> host(new Vask::HostInfo());
   host->hostId = id;
   host->hostName = id + ".example";
   host->sslThumbprint = thumbprint;
   if (!address.empty()) {
      host->GetIpAddress()->Append(address);
   }
   for (const std::string &nic : nics) {
      host->GetSkarnNics()->Append(nic);
   }
   return host;
}

Brask::Ref<Vask::HostInfo> Unknown(const std::string &id) {
   Brask::Ref<Vask::HostInfo> host = Host(id, "");
   host->hostInfoState = std::string("UNKNOWN");
   return host;
}

Brask::Ref<Vask::HostList> List(const std::string &faultDomainId, int64_t version,
                                const std::vector<Brask::Ref<Vask::HostInfo>> &hosts) {
   Brask::Ref<Vask::HostList> list(new Vask::HostList());
   list->faultDomainId = faultDomainId;
   list->version = version;
   for (const auto &host : hosts) {
      list->GetHost()->Append(host.GetPtr());
   }
   return list;
}

std::string Xml(const Brask::Ref<Vask::HostList> &list) {
   return ZarvCommon::SerializeObject(list.GetPtr(), Pektra::GetVersion("vask.version.version1"));
}

void InitWithoutHosts(Vask::Cluster::ClusterManagerImpl &impl) {
   impl.Init();
   Brask::Ref<Vask::HostList> list(new Vask::HostList());
   list->faultDomainId = "fd-1";
   list->version = 1;
   impl.ReplaceHostList(Vask::Cluster::ClusterHostList::Create(list, ""));
}

Brask::Ref<Vask::ConfigInfoEx> Config(int64_t version, const std::vector<std::pair<std::string, std::string>> &options,
                                      bool withTesk, const std::string &faultDomainId) {
   Brask::Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   config->faultDomainId = faultDomainId;
   config->version = version;
   if (withTesk) {
      config->teskConfig = Brask::Ref<Tamsk::Cluster::TeskConfigInfo>(new Tamsk::Cluster::TeskConfigInfo());
      for (const auto &[key, value] : options) {
         Brask::Ref<Tamsk::Option::OptionValue> option(new Tamsk::Option::OptionValue());
         option->key = key;
         option->value = Brask::Ref<Pektra::Any>(new Pektra::Primitive<std::string>(value));
         config->teskConfig->GetOption()->Append(option.GetPtr());
      }
   }
   return config;
}

}  // namespace ClusterTesting
