#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"

#include "zarv/common/zarvTestSupport.h"

namespace ClusterTesting {

TestFactory::TestFactory(const std::string &directory_, Vask::KelmarkLink *link_)
    : election(Brask::MakeRef<testing::NiceMock<ClusterMocks::MockClusterElection>>()), directory(directory_),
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

}  // namespace ClusterTesting
