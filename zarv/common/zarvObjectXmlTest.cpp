// Data objects to SOAP XML text and back.

#include <gtest/gtest.h>

#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Ref;

class ObjectXmlTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "UtilEx"); }
   Brask::Service::LogCapture capture_{{"UtilEx"}};
};

TEST_F(ObjectXmlTest, NothingGivesNothingWithoutALine) {
   EXPECT_EQ(ZarvCommon::SerializeObject(nullptr, Pektra::GetVersion("vask.version.version1")), "");
   EXPECT_EQ(ZarvCommon::SerializeObject(nullptr), "");
   EXPECT_FALSE(ZarvCommon::DeserializeObject("", true));
   EXPECT_TRUE(Lines(Brask::Service::kLogVerbose).empty());
}

TEST_F(ObjectXmlTest, WrittenObjectsReadBackWithTheirType) {
   Ref<Vask::KvStore> store(new Vask::KvStore());
   store->faultDomainId = "domain-a";
   store->version = int64_t(4) << 32 | 11;
   Ref<Vask::KeyValue> entry(new Vask::KeyValue());
   entry->key = "vm-42";
   entry->value = "host-17.example";
   store->GetKeyValues()->AppendAny(entry.GetPtr());
   std::string text = ZarvCommon::SerializeObject(store.GetPtr(), Pektra::GetVersion("vask.version.version1"));
   Ref<Pektra::Any> back = ZarvCommon::DeserializeObject(text, true);
   auto *read = dynamic_cast<Vask::KvStore *>(back.GetPtr());
   ASSERT_NE(read, nullptr) << text;
   EXPECT_EQ(read->faultDomainId, "domain-a");
   EXPECT_EQ(read->version, store->version);
   ASSERT_EQ(read->GetKeyValues()->GetLength(), 1u);
   EXPECT_TRUE(read->_IsEqual(store.GetPtr(), false));
   EXPECT_TRUE(Lines(Brask::Service::kLogVerbose).empty());
}

TEST_F(ObjectXmlTest, TextThatDoesNotReadIsNullOrThrowsOnRequest) {
   for (const char *text : {"not xml at all", "<obj xmlns=\"urn:nothing\">5</obj>"}) {
      EXPECT_FALSE(ZarvCommon::DeserializeObject(text, false)) << text;
      EXPECT_THROW(ZarvCommon::DeserializeObject(text, true), Brask::Exception) << text;
   }
   std::vector<std::string> lines = Lines(Brask::Service::kLogVerbose);
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[0].rfind("Failed to deserialize object using SOAP deserializer: ", 0), 0u) << lines[0];
}

}  // namespace
