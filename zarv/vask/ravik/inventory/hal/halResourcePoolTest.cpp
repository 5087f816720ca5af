// The root resource pool's proxy against the host-management service double.

#include "zarv/vask/ravik/inventory/hal/halResourcePool.h"

#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/inventory/hal/halProxyTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using ::testing::Contains;
using ::testing::ElementsAre;

// Each test starts without a known root pool, so it can check the proxy's answer to that first and
// then call Connect to have the pool found.
class HalResourcePoolTest : public HalCnxTesting::HalProxyTest {
protected:
   void SetUp() override {
      HalProxyTest::SetUp();
      // A disconnection keeps the root pool, so an earlier test's would still be known.
      Brask::AtomicStore(HalCnxState::Get().resourcePool, Ref<Tamsk::ResourcePool>());
   }

   // Made anew for each test and used directly; the process-wide proxy of Get and Set is not
   // involved.
   Ref<HalResourcePool> proxy_{new HalResourcePool()};
};

// Sets an explicit number of shares, with the level custom to go with it.
Ref<Tamsk::ResourceAllocationInfo> Allocation(int32_t shares) {
   Ref<Tamsk::ResourceAllocationInfo> allocation(new Tamsk::ResourceAllocationInfo());
   allocation->shares = new Tamsk::SharesInfo();
   allocation->shares->shares = shares;
   allocation->shares->level = Tamsk::SharesInfo::Level::custom;
   return allocation;
}

TEST_F(HalResourcePoolTest, TheFilterWatchesTheRootPoolsReservations) {
   Ref<Pektra::Core::FilterSpec> spec;
   EXPECT_THROW(proxy_->GetFilterSpec(spec), Pektra::Fault::HostCommunication::Exception) << "no root pool yet";

   Connect();
   proxy_->GetFilterSpec(spec);
   ASSERT_TRUE(spec);
   // An ASSERT, because the lines below take element 0.
   ASSERT_EQ(spec->objectSet->GetLength(), 1u);
   EXPECT_EQ(spec->objectSet->Get(0)->obj->GetId(), "ha-root-pool");
   EXPECT_FALSE(spec->objectSet->Get(0)->skip.value);
   // A select set that is absent and one that is empty both pass: either way the filter stays on
   // the pool itself.
   EXPECT_FALSE(spec->objectSet->Get(0)->selectSet && spec->objectSet->Get(0)->selectSet->GetLength() > 0);
   ASSERT_EQ(spec->propSet->GetLength(), 1u);
   // The paths are spelled out instead of taken from the proxy's constants, so a changed constant
   // fails here.
   EXPECT_THAT(HalCnxTesting::Paths(*spec->propSet->Get(0)),
               ElementsAre("summary.runtime.cpu.reservationUsedForVm", "summary.runtime.cpu.unreservedForVm",
                           "summary.runtime.memory.reservationUsedForVm", "summary.runtime.memory.unreservedForVm"));
   EXPECT_FALSE(proxy_->WantsPartialUpdates());
   Ref<Pektra::MoRef> filter;
   // Handing the spec to the double shows that the service accepts the paths, which comparing
   // strings cannot.
   HalCnx::CreateFilter(spec.GetPtr(), false, filter);
   EXPECT_TRUE(filter) << "the service refused a path";
}

// Goes through three states in turn: no root pool, a root pool without children, and one with
// three children.
TEST_F(HalResourcePoolTest, ChildSharesAreTheSumsOfTheChildPoolsAllocations) {
   // Starting from -1 shows that the zeros below were written by the call and not left over.
   int64_t cpu = -1;
   int64_t memory = -1;
   HalResourcePool::GetChildShares(cpu, memory);
   EXPECT_EQ(cpu, 0);
   EXPECT_EQ(memory, 0);
   EXPECT_THAT(HalLines(kLogError), ElementsAre("Could not find the root resource pool."));

   Connect();
   cpu = memory = -1;
   HalResourcePool::GetChildShares(cpu, memory);
   EXPECT_EQ(cpu, 0);
   EXPECT_EQ(memory, 0);
   // Contains, not ElementsAre, since other verbose lines may have been logged as well.
   EXPECT_THAT(HalLines(kLogVerbose), Contains("The root resource pool has no children."));

   Ref<Pektra::DataArray<Tamsk::ResourceConfigSpec>> children(new Pektra::DataArray<Tamsk::ResourceConfigSpec>());
   // Memory gets ten times the CPU shares, so mixed-up totals would show: 1000 + 4000 = 5000 for
   // CPU, 10000 + 40000 = 50000 for memory.
   for (int32_t shares : {1000, 4000}) {
      Ref<Tamsk::ResourceConfigSpec> child(new Tamsk::ResourceConfigSpec());
      child->cpuAllocation = Allocation(shares);
      child->memoryAllocation = Allocation(shares * 10);
      children->Append(child.GetPtr());
   }
   // A child without shares adds nothing.
   Ref<Tamsk::ResourceConfigSpec> bare(new Tamsk::ResourceConfigSpec());
   // The allocations exist but their shares do not, which is a different case in SharesOf from a
   // null allocation.
   bare->cpuAllocation = new Tamsk::ResourceAllocationInfo();
   bare->memoryAllocation = new Tamsk::ResourceAllocationInfo();
   children->Append(bare.GetPtr());
   service_->GetInventory().GetPool().SetChildConfiguration(children);
   HalResourcePool::GetChildShares(cpu, memory);
   EXPECT_EQ(cpu, 5000);
   EXPECT_EQ(memory, 50000);
}

}  // namespace
