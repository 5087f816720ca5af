// Data objects to SOAP XML text and back.

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Ref;

// Captures the "UtilEx" logger, whose lines show which of the two readers was tried and how it
// failed.
class ObjectXmlTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "UtilEx"); }
   Brask::Service::LogCapture capture_{{"UtilEx"}};
};

TEST_F(ObjectXmlTest, NothingGivesNothingWithoutALine) {
   EXPECT_EQ(ZarvCommon::SerializeObject(nullptr, Pektra::GetVersion("vask.version.version1")), "");
   EXPECT_EQ(ZarvCommon::SerializeObject(nullptr), "");
   // Empty text returns before either reader runs, so asking for the error does not make it throw.
   EXPECT_FALSE(ZarvCommon::DeserializeObject("", true));
   EXPECT_TRUE(Lines(Brask::Service::kLogVerbose).empty());
}

TEST_F(ObjectXmlTest, WrittenObjectsReadBackWithTheirType) {
   Ref<Vask::KvStore> store(new Vask::KvStore());
   store->faultDomainId = "domain-a";
   // The shift binds before the '|', giving 17179869195. The value needs more than 32 bits, so a
   // version cut to 32 bits on the way would come back as 11 and fail the comparison.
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
   // No verbose line means that the SOAP reader took the text itself, without falling back to the
   // configuration form.
   EXPECT_TRUE(Lines(Brask::Service::kLogVerbose).empty());
}

TEST_F(ObjectXmlTest, TextThatDoesNotReadIsNullOrThrowsTheLoadErrorOnRequest) {
   EXPECT_FALSE(ZarvCommon::DeserializeObject("not xml at all", false));
   EXPECT_THROW(ZarvCommon::DeserializeObject("not xml at all", true), Brask::Xml::XMLParseException);
   std::vector<std::string> verbose = Lines(Brask::Service::kLogVerbose);
   std::vector<std::string> warnings = Lines(Brask::Service::kLogWarning);
   // Both calls go through both readers, and each logs one verbose line for SOAP and one warning
   // for the configuration load, whether or not the error is then thrown.
   ASSERT_EQ(verbose.size(), 2u);
   ASSERT_EQ(warnings.size(), 2u);
   // Calling rfind with position 0 can match only at the start, so this checks the prefix and
   // leaves the exception's own text open.
   EXPECT_EQ(verbose[0].rfind("Failed to deserialize object using SOAP deserializer: ", 0), 0u) << verbose[0];
   EXPECT_EQ(warnings[0].rfind("Failed to load XMLStringConfig ", 0), 0u) << warnings[0];
   // A configuration document without an object in it holds nothing, whatever the caller asks.
   EXPECT_FALSE(ZarvCommon::DeserializeObject("<obj xmlns=\"urn:nothing\">5</obj>", true));
}

TEST_F(ObjectXmlTest, OlderConfigurationFormReadsFromVal) {
   const char *text =
      "<ConfigRoot><val><_type>vask.KvStore</_type><faultDomainId>domain-a</faultDomainId>"
      "<version>11</version><keyValues><_type>vask.KeyValue[]</_type><_length>1</_length>"
      "<e id=\"0\"><_type>vask.KeyValue</_type><key>vm-42</key><value>host-17.example</value>"
      "<version>3</version></e></keyValues></val></ConfigRoot>";
   Ref<Pektra::Any> back = ZarvCommon::DeserializeObject(text, true);
   auto *read = dynamic_cast<Vask::KvStore *>(back.GetPtr());
   ASSERT_NE(read, nullptr);
   EXPECT_EQ(read->faultDomainId, "domain-a");
   EXPECT_EQ(read->version, 11);
   ASSERT_EQ(read->GetKeyValues()->GetLength(), 1u);
   EXPECT_EQ(read->keyValues->Get(0)->value, "host-17.example");
   // The one line is the SOAP reader's failure, which comes before every read of the older form.
   EXPECT_EQ(Lines(Brask::Service::kLogVerbose).size(), 1u);

   // A type of the form that the registry lacks is nothing, never an error.
   std::string unknown = text;
   // Both names are 12 characters long, and find stops at the first match, the type of the outer
   // object.
   unknown.replace(unknown.find("vask.KvStore"), 12, "vask.Nothing");
   // The document loads and has a "val", so this reaches the type mismatch, which gives null even
   // though the caller asked for errors.
   EXPECT_FALSE(ZarvCommon::DeserializeObject(unknown, true));
   std::vector<std::string> verbose = Lines(Brask::Service::kLogVerbose);
   EXPECT_EQ(verbose.back().rfind("Failed to deserialize object using Config deserializer: ", 0), 0u) << verbose.back();
}

}  // namespace
