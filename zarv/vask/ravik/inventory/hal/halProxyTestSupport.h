#pragma once

// The host-agent proxies' tests: logged in to the host-management service double the way the
// agent is, with the proxies' and the inventory's loggers captured.

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"

namespace HalCnxTesting {

// The paths a filter's property set asks for, in order.
inline std::vector<std::string> Paths(const Pektra::Core::PropertySpec &property) {
   std::vector<std::string> paths;
   if (property.pathSet) {
      for (const Pektra::PropertyPath &path : property.pathSet->GetValues()) {
         paths.push_back(path.text);
      }
   }
   return paths;
}

class HalProxyTest : public HalCnxServiceTest {
protected:
   static void SetUpTestSuite() {
      HalCnxServiceTest::SetUpTestSuite();
      static HalCnx *connection = new HalCnx();
      (void)connection;
   }

   void SetUp() override {
      HalCnxServiceTest::SetUp();
      for (const char *logger : {"Hal", "Invt"}) {
         Brask::Service::SetLoggerLevel(logger, "trivia", false);
      }
   }
   void TearDown() override {
      HalCnxServiceTest::TearDown();
      for (const char *logger : {"Hal", "Invt"}) {
         Brask::Service::SetLoggerLevel(logger, "info", false);
      }
   }

   // The double started and the connection logged in and walked, with the log cleared.
   void Connect() {
      StartService();
      AuthenticateToService();
      ASSERT_TRUE(HalCnx::LoginLocal());
      capture_.Clear();
   }

   // The double's datastore of that name, as the agent names it.
   Brask::Ref<Pektra::MoRef> Datastore(const std::string &name) {
      auto datastore = service_->GetInventory().FindDatastore(name);
      EXPECT_TRUE(datastore) << name;
      return datastore ? Brask::Ref<Pektra::MoRef>(datastore->_GetMoRef()) : Brask::Ref<Pektra::MoRef>();
   }

   std::vector<std::string> HalLines(int level) { return ZarvTesting::Texts(capture_, level, "Hal"); }
};

}  // namespace HalCnxTesting
