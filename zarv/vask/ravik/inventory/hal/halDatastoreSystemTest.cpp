#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pektl/pektlTypes.h"
#include "testing/mocks/hal/mockHostDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"

namespace {

using HalMocks::MockHostDatastoreSystem;
using ::testing::_;
using ::testing::Invoke;
using VmFileAccessibilityResult = Tamsk::Host::DatastoreSystem::VmFileAccessibilityResult;

class HalDatastoreSystemTest : public ::testing::Test {
protected:
   void TearDown() override { HalCnx::SetDatastoreSystem(nullptr); }

   Brask::Ref<HalDatastoreSystem> _system{new HalDatastoreSystem()};
   Brask::Ref<Pektra::Array<std::string>> _files{new Pektra::Array<std::string>({"[ds1] vm-42/vm-42.cfg"})};
};

TEST_F(HalDatastoreSystemTest, AsksTheHostsDatastoreSystem) {
   Brask::Ref<MockHostDatastoreSystem> stub(new MockHostDatastoreSystem());
   HalCnx::SetDatastoreSystem(stub.GetPtr());
   EXPECT_CALL(*stub, CheckVmFileAccessibility(_files.GetPtr(), _))
      .WillOnce(Invoke([](Pektra::Array<std::string> *, Brask::Ref<MockHostDatastoreSystem::Results> &out) {
         out = new MockHostDatastoreSystem::Results();
         Brask::Ref<VmFileAccessibilityResult> result(new VmFileAccessibilityResult());
         result->vmId = "vm-42";
         result->accessible = true;
         out->Append(result.GetPtr());
      }));
   Brask::Ref<HalDatastoreSystem::VmFileAccessibilityResults> results;
   _system->CheckVmFileAccessibility(_files.GetPtr(), results);
   ASSERT_TRUE(results);
   ASSERT_EQ(results->GetLength(), 1u);
   EXPECT_EQ(results->Get(0)->vmId, "vm-42");

   // The host's faults reach the caller.
   EXPECT_CALL(*stub, CheckVmFileAccessibility(_, _)).WillOnce(Invoke([](auto, auto &) {
      Brask::Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
      fault->ThrowFault();
   }));
   EXPECT_THROW(_system->CheckVmFileAccessibility(_files.GetPtr(), results), Pektra::Fault::SystemError::Exception);
}

TEST_F(HalDatastoreSystemTest, WithoutAConnectionRaisesHostCommunication) {
   Brask::Ref<MockHostDatastoreSystem> stub(new MockHostDatastoreSystem());
   HalCnx::SetDatastoreSystem(stub.GetPtr());
   HalCnx::SetDatastoreSystem(nullptr);
   Brask::Ref<HalDatastoreSystem::VmFileAccessibilityResults> results;
   try {
      _system->CheckVmFileAccessibility(_files.GetPtr(), results);
      ADD_FAILURE() << "no fault";
   } catch (const Pektra::Fault::HostCommunication::Exception &e) {
      EXPECT_EQ(e.GetMessage(), "Fault cause: pektl.fault.HostCommunication\n");
   }
   EXPECT_FALSE(results);
}

}  // namespace
