// The agent's calls of the host-management service through its client adapter: a broken link
// reaches the agent as HostCommunication, a fault of the host's API as itself.

#include "zarv/vask/ravik/core/ravikClientAdapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pektl/pektlTypes.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

class ClientAdapterTest : public HalCnxTesting::HalCnxServiceTest {
protected:
   // The fault a call of the host's current time ends with, "" when it succeeds.
   std::string CallHost() {
      Ref<Tamsk::ServiceInstance> instance = HalCnx::GetServiceInstance();
      EXPECT_TRUE(instance);
      try {
         Brask::DateTime now;
         instance->CurrentTime(now);
         return "";
      } catch (const Pektra::MethodFault::Exception &e) {
         return e.GetFault()->GetDataType()->GetName();
      }
   }
   std::vector<std::string> Errors() { return ZarvTesting::Texts(capture_, kLogError, "Default"); }
};

// The host's answer to a call is the caller's to judge (a power-off of a VM that went off just
// before is none of its failures): the adapter names it below error level. Neither line carries
// the exception's dump.
TEST_F(ClientAdapterTest, ALostLinkIsHostCommunicationAndAnApiFaultStaysItself) {
   ASSERT_NO_FATAL_FAILURE(ConnectAgentWithDatastoreSystem());
   ASSERT_EQ(CallHost(), "");

   Command("fail currentTime fault=pektl.fault.InvalidArgument");
   capture_.Clear();
   Brask::Service::SetLoggerLevel("Default", "verbose", false);
   EXPECT_EQ(CallHost(), "pektl.fault.InvalidArgument");
   Brask::Service::SetLoggerLevel("Default", "info", false);
   EXPECT_EQ(Errors(), std::vector<std::string>{});
   EXPECT_TRUE(capture_.Has(kLogVerbose,
                            "Got error invoking currentTime on tamsk.ServiceInstance:ServiceInstance: Fault cause: "
                            "pektl.fault.InvalidArgument"))
      << testing::PrintToString(ZarvTesting::Texts(capture_, kLogVerbose, "Default"));
   for (const auto &dump : capture_.Dumps(kLogVerbose)) {
      ADD_FAILURE() << dump.text;
   }

   // The double is gone; the agent's kept connection goes too, so the call has to connect anew.
   StopService();
   Ref<Pektra::StubAdapter> adapter;
   ASSERT_TRUE(HalCnx::GetStubAdapter(adapter));
   auto *client = dynamic_cast<RavikClientAdapter *>(adapter.GetPtr());
   ASSERT_NE(client, nullptr);
   client->Reset();
   capture_.Clear();
   EXPECT_EQ(CallHost(), "pektl.fault.HostCommunication");
   std::vector<std::string> errors = Errors();
   ASSERT_FALSE(errors.empty());
   EXPECT_EQ(errors.back().rfind("Got error invoking currentTime on tamsk.ServiceInstance:ServiceInstance: ", 0), 0u)
      << errors.back();
   EXPECT_THAT(errors.back(), testing::EndsWith(". Converting to HostCommunication fault"));
   for (const auto &dump : capture_.Dumps()) {
      ADD_FAILURE() << dump.text;
   }
}

}  // namespace
