// The datastore proxy against the host-management service double.

#include "zarv/vask/ravik/inventory/hal/halDatastore.h"

#include "zarv/vask/ravik/inventory/hal/halProxyTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HalDatastoreTest : public HalCnxTesting::HalProxyTest {
protected:
   Ref<HalDatastore> proxy_{new HalDatastore()};
};

TEST_F(HalDatastoreTest, TheFilterReachesTheHostsDatastoresAndNotTheHost) {
   Ref<Pektra::Core::FilterSpec> spec;
   EXPECT_THROW(proxy_->GetFilterSpec(spec), Pektra::Fault::HostCommunication::Exception) << "no host yet";
   EXPECT_FALSE(spec);

   Connect();
   proxy_->GetFilterSpec(spec);
   ASSERT_TRUE(spec);
   ASSERT_EQ(spec->objectSet->GetLength(), 1u);
   Pektra::Core::ObjectSpec *object = spec->objectSet->Get(0);
   EXPECT_EQ(object->obj->GetId(), HalCnx::GetHost()->_GetMoRef()->GetId());
   EXPECT_TRUE(object->skip.value);
   ASSERT_EQ(object->selectSet->GetLength(), 1u);
   auto *traversal = dynamic_cast<Pektra::Core::TraversalSpec *>(object->selectSet->Get(0));
   ASSERT_NE(traversal, nullptr);
   EXPECT_EQ(traversal->name.value, "datastore");
   EXPECT_EQ(traversal->path.text, "datastore");
   EXPECT_FALSE(traversal->skip.value);
   ASSERT_EQ(spec->propSet->GetLength(), 1u);
   EXPECT_FALSE(spec->propSet->Get(0)->all.value);
   EXPECT_THAT(HalCnxTesting::Paths(*spec->propSet->Get(0)), ElementsAre("summary.name", "summary.accessible", "host"));
   EXPECT_FALSE(proxy_->WantsPartialUpdates());

   // The service accepts it: every path is a property of its datastores.
   Ref<Pektra::MoRef> filter;
   HalCnx::CreateFilter(spec.GetPtr(), false, filter);
   EXPECT_TRUE(filter);
}

TEST_F(HalDatastoreTest, ReadsTheInfoSummaryAndThisHostsMount) {
   Connect();
   Command("datastore access ds1 off reason=AllPathsDown_Start");
   Ref<Pektra::MoRef> ds1 = Datastore("ds1");
   Ref<Tamsk::Datastore::Info> info;
   ASSERT_TRUE(HalDatastore::GetInfo(ds1.GetPtr(), info));
   EXPECT_EQ(info->name, "ds1");
   EXPECT_EQ(info->url, dir_ / "ds1");
   Ref<Tamsk::Datastore::Summary> summary;
   ASSERT_TRUE(HalDatastore::GetSummary(ds1.GetPtr(), summary));
   EXPECT_FALSE(summary->accessible);
   Ref<Tamsk::Host::MountInfo> mount;
   ASSERT_TRUE(HalDatastore::GetHostMount(ds1.GetPtr(), mount));
   EXPECT_EQ(mount->inaccessibleReason.value, "AllPathsDown_Start");
   EXPECT_TRUE(HalLines(kLogError).empty());
}

TEST_F(HalDatastoreTest, AnythingButOneMountIsRefused) {
   Connect();
   auto ds1 = service_->GetInventory().FindDatastore("ds1");
   Testing::HostService::Change(*ds1, {"host"}, [&] { ds1->otherHosts = {"host-2"}; });
   Ref<Tamsk::Host::MountInfo> mount(new Tamsk::Host::MountInfo());
   Tamsk::Host::MountInfo *kept = mount.GetPtr();
   EXPECT_FALSE(HalDatastore::GetHostMount(Datastore("ds1").GetPtr(), mount));
   EXPECT_EQ(mount.GetPtr(), kept);
   EXPECT_THAT(HalLines(kLogError), ElementsAre("Invalid host mount for " + Datastore("ds1")->GetId()));
}

TEST_F(HalDatastoreTest, FailuresAreLoggedAndNeverThrown) {
   Connect();
   Ref<Pektra::MoRef> ds1 = Datastore("ds1");
   const std::string id = ds1->GetId();
   {
      ZarvMutexHold hold(HalCnx::GetConnectLock());
      HalCnx::Disconnect();
   }
   Ref<Tamsk::Datastore::Info> info;
   Ref<Tamsk::Datastore::Summary> summary;
   Ref<Tamsk::Host::MountInfo> mount;
   EXPECT_FALSE(HalDatastore::GetInfo(ds1.GetPtr(), info));
   EXPECT_FALSE(HalDatastore::GetSummary(ds1.GetPtr(), summary));
   EXPECT_FALSE(HalDatastore::GetHostMount(ds1.GetPtr(), mount));
   EXPECT_FALSE(info || summary || mount);
   std::vector<std::string> errors = HalLines(kLogError);
   ASSERT_EQ(errors.size(), 3u);
   EXPECT_EQ(errors[0].rfind("Failed to get datastore info for " + id + ": ", 0), 0u) << errors[0];
   EXPECT_EQ(errors[1].rfind("Failed to get datastore summary for " + id + ": ", 0), 0u) << errors[1];
   EXPECT_EQ(errors[2].rfind("Failed to get host mount for " + id + ": ", 0), 0u) << errors[2];
   for (const std::string &error : errors) {
      EXPECT_THAT(error, HasSubstr("HostNotReachable"));
   }

   // A datastore the service does not know: its fault, logged the same way.
   AuthenticateToService();
   ASSERT_TRUE(HalCnx::LoginLocal());
   capture_.Clear();
   Ref<Pektra::MoRef> gone;
   Pektra::MoRef::Get(gone, Pektra::GetManagedType<Tamsk::Datastore>(), "datastore-404");
   EXPECT_FALSE(HalDatastore::GetInfo(gone.GetPtr(), info));
   EXPECT_THAT(HalLines(kLogError), ElementsAre(HasSubstr("Failed to get datastore info for datastore-404: ")));
}

}  // namespace
