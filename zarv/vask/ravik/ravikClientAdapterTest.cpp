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

TEST_F(ClientAdapterTest, ALostLinkIsHostCommunicationAndAnApiFaultStaysItself) {
   ASSERT_NO_FATAL_FAILURE(ConnectAgentWithDatastoreSystem());
   ASSERT_EQ(CallHost(), "");

   Command("fail currentTime fault=pektl.fault.InvalidArgument");
   capture_.Clear();
   EXPECT_EQ(CallHost(), "pektl.fault.InvalidArgument");
   std::vector<std::string> errors = Errors();
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("Got error invoking currentTime on tamsk.ServiceInstance:ServiceInstance: ", 0), 0u)
      << errors[0];
   EXPECT_THAT(errors[0], testing::Not(testing::HasSubstr("Converting")));

   // The double is gone; the agent's kept connection goes too, so the call has to connect anew.
   StopService();
   Ref<Pektra::StubAdapter> adapter;
   ASSERT_TRUE(HalCnx::GetStubAdapter(adapter));
   auto *client = dynamic_cast<RavikClientAdapter *>(adapter.GetPtr());
   ASSERT_NE(client, nullptr);
   client->Reset();
   capture_.Clear();
   EXPECT_EQ(CallHost(), "pektl.fault.HostCommunication");
   errors = Errors();
   ASSERT_FALSE(errors.empty());
   EXPECT_EQ(errors.back().rfind("Got error invoking currentTime on tamsk.ServiceInstance:ServiceInstance: ", 0), 0u)
      << errors.back();
   EXPECT_THAT(errors.back(), testing::EndsWith(". Converting to HostCommunication fault"));
}

}  // namespace
