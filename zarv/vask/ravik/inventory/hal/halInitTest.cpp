// The host-agent start against the host-management service double.

#include "zarv/vask/ravik/inventory/hal/halInit.h"

#include <vector>

#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/inventory/hal/halDatastore.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/halProxyTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halResourcePool.h"
#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"

namespace {

using Brask::Ref;
using ::testing::ElementsAre;

class HalInitTest : public HalCnxTesting::HalProxyTest {
protected:
   void SetUp() override {
      HalProxyTest::SetUp();
      RavikInvtHost::Init();
   }
   void TearDown() override {
      if (RavikInvtHost::IsConnected()) {
         RavikInvtHost::Disconnect();
      }
      HalCnx::SetConnected(false);
      for (RavikHalPropertyListener *listener : Registered()) {
         HalCnx::UnregisterListener(listener);
      }
      HalCnx::CalydMonitor::Init();
      HalProxyTest::TearDown();
   }

   // The connection's listeners in registration order.
   static std::vector<RavikHalPropertyListener *> Registered() {
      std::vector<RavikHalPropertyListener *> listeners;
      ZarvMutexHold hold(HalCnx::GetListenerLock());
      for (const HalCnxState::ListenerEntry &entry : HalCnxState::Get().listeners) {
         listeners.push_back(entry.listener.GetPtr());
      }
      return listeners;
   }
};

TEST_F(HalInitTest, MakesTheProxiesAndRegistersTheWatchingOnes) {
   HalInit();
   ASSERT_TRUE(HalHost::Get());
   ASSERT_TRUE(HalDatastore::Get());
   ASSERT_TRUE(HalResourcePool::Get());
   ASSERT_TRUE(HalDatastoreSystem::Get());
   ASSERT_TRUE(HalVmMetadataManager::Get());
   EXPECT_EQ(HalVmMetadataManager::Get()->GetOwner()->name, "ComVelmorTolvarHA");
   EXPECT_THAT(Registered(), ElementsAre(static_cast<RavikHalPropertyListener *>(HalDatastore::Get().GetPtr()),
                                         static_cast<RavikHalPropertyListener *>(HalResourcePool::Get().GetPtr())));

   // The connection makes their filters, and makes them again after the service dropped it.
   StartService();
   AuthenticateToService();
   ASSERT_TRUE(RavikInvtHost::SetConnectCallback([](RavikInvtHost::ConnectState) {}));
   ASSERT_TRUE(RavikInvtHost::IsConnected());
   std::vector<std::string> methods = Methods();
   // Theirs and the task publisher's.
   EXPECT_EQ(std::count(methods.begin(), methods.end(), "CreateFilter"), 3);
}

}  // namespace
