// The agent's VM metadata against the host-management service double.

#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"

#include "zarv/vask/ravik/inventory/hal/halProxyTestSupport.h"

namespace {

using Brask::Ref;
using Tamsk::Vm::MetadataManager;

class HalVmMetadataManagerTest : public HalCnxTesting::HalProxyTest {
protected:
   // The local owner reference ends with this method; the manager's own reference keeps the owner
   // alive.
   static Ref<HalVmMetadataManager> Make(const std::string &ownerName) {
      Ref<HalVmMetadataManager::Owner> owner(new HalVmMetadataManager::Owner());
      owner->name = ownerName;
      return Ref<HalVmMetadataManager>(new HalVmMetadataManager(owner.GetPtr()));
   }

   // A list with a single entry for one VM, with the operation "update".
   static Ref<HalVmMetadataManager::Inputs> Entry(const std::string &vmId, const std::string &metadata) {
      Ref<HalVmMetadataManager::Inputs> inputs(new HalVmMetadataManager::Inputs());
      Ref<MetadataManager::VmMetadataInput> input(new MetadataManager::VmMetadataInput());
      input->operation = "update";
      input->vmMetadata = new MetadataManager::VmMetadata();
      input->vmMetadata->vmId = vmId;
      input->vmMetadata->metadata = metadata;
      inputs->Append(input.GetPtr());
      return inputs;
   }

   // Made before SetUp runs, which works because the constructor only stores the owner and calls
   // no service.
   Ref<HalVmMetadataManager> manager_ = Make(HalVmMetadataManager::kOwnerName);
};

TEST_F(HalVmMetadataManagerTest, WrittenEntriesAreReadBackUnderTheAgentsOwner) {
   Connect();
   Ref<HalVmMetadataManager::Results> results;
   // The temporary list lives until the end of the statement, so the plain pointer is valid
   // throughout the call.
   manager_->UpdateMetadata(Entry("vm-42", "protected").GetPtr(), results);
   ASSERT_TRUE(results);
   ASSERT_EQ(results->GetLength(), 1u);
   EXPECT_EQ(results->Get(0)->vmMetadata->vmId, "vm-42");

   Ref<Pektra::MoRef> ds1 = Datastore("ds1");
   // Emptied so that the checks below cannot pass on the result of the update.
   results.Reset();
   manager_->RetrieveAllMetadata(ds1.GetPtr(), results);
   ASSERT_TRUE(results);
   ASSERT_EQ(results->GetLength(), 1u);
   EXPECT_EQ(results->Get(0)->vmMetadata->vmId, "vm-42");
   EXPECT_EQ(results->Get(0)->vmMetadata->metadata.value, "protected");

   // Another owner's entries are its own.
   results.Reset();
   Make("ComExampleOther")->RetrieveAllMetadata(ds1.GetPtr(), results);
   ASSERT_TRUE(results);
   // An owner without entries gets an empty list, not a null one.
   EXPECT_EQ(results->GetLength(), 0u);
}

TEST_F(HalVmMetadataManagerTest, WithoutAMetadataManagerNothingIsSent) {
   // The service runs but nobody logs in, so the connection knows no metadata manager.
   StartService();
   capture_.Clear();
   Ref<HalVmMetadataManager::Results> results;
   EXPECT_THROW(manager_->UpdateMetadata(Entry("vm-42", "protected").GetPtr(), results),
                Pektra::Fault::HostCommunication::Exception);
   // The null datastore does not matter: the missing manager is noticed before the call would use
   // it.
   EXPECT_THROW(manager_->RetrieveAllMetadata(nullptr, results), Pektra::Fault::HostCommunication::Exception);
   EXPECT_FALSE(results);
   // No method reached the double, so both exceptions were raised on the agent's side.
   EXPECT_TRUE(Methods().empty());
}

}  // namespace
