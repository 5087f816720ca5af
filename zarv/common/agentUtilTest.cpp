#include "zarv/common/agentUtil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "tamsk/lib/brask/main/formatter.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using namespace Brask;

class ReadStringTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Errors() { return ZarvTesting::Texts(capture_, Service::kLogError, "Default"); }
   Service::LogCapture capture_;
};

TEST_F(ReadStringTest, WrittenStringsReadBack) {
   std::ostringstream out;
   Vask::WriteString("", out);
   Vask::WriteString("abc", out);
   Vask::WriteString(std::string(2048, 'x'), out);
   EXPECT_EQ(out.str().substr(0, 8), "0 3 abc2");
   std::istringstream in(out.str());
   std::string text = "old";
   ASSERT_TRUE(Vask::ReadString(in, text));
   EXPECT_EQ(text, "");
   ASSERT_TRUE(Vask::ReadString(in, text));
   EXPECT_EQ(text, "abc");
   ASSERT_TRUE(Vask::ReadString(in, text));
   EXPECT_EQ(text, std::string(2048, 'x'));
   EXPECT_TRUE(Errors().empty());
}

TEST_F(ReadStringTest, BadInputIsRefusedWithItsReason) {
   struct Case {
      std::string input;
      std::string error;
   };
   const Case cases[] = {
      {"2049 " + std::string(2049, 'x'),
       "[Vask::ReadString] Invalid string strSize = 2049, iss.good() = true, iss.bad()=false, iss.eof()=false, "
       "iss.fail()=false"},
      {"-1 x",
       "[Vask::ReadString] Invalid string strSize = -1, iss.good() = true, iss.bad()=false, iss.eof()=false, "
       "iss.fail()=false"},
      {"x",
       "[Vask::ReadString] Invalid string strSize = 0, iss.good() = false, iss.bad()=false, iss.eof()=false, "
       "iss.fail()=true"},
      {"5 abc", "[Vask::ReadString] Invalid string content"},
   };
   for (const Case &c : cases) {
      capture_.Clear();
      std::istringstream in(c.input);
      std::string text = "kept";
      EXPECT_FALSE(Vask::ReadString(in, text)) << c.input.substr(0, 8);
      EXPECT_EQ(Errors(), std::vector<std::string>{c.error}) << c.input.substr(0, 8);
   }
}

TEST_F(ReadStringTest, ANulCutsTheText) {
   std::istringstream in(std::string("5 ab\0cd3 xyz", 12));
   std::string text;
   ASSERT_TRUE(Vask::ReadString(in, text));
   EXPECT_EQ(text, "ab");
   ASSERT_TRUE(Vask::ReadString(in, text));
   EXPECT_EQ(text, "xyz");
}

TEST(DatastorePathTest, PathsOfTheAgentsFiles) {
   EXPECT_EQ(Vask::GetDatastorePath("/dunmar/volumes/ds1/vm-42/vm-42.cfg"), "/dunmar/volumes/ds1");
   EXPECT_EQ(Vask::GetDatastorePath("/dunmar/volumes/ds1"), "/dunmar/volumes/ds1");
   EXPECT_EQ(Vask::GetAgentFolderPath("/dunmar/volumes/ds1"), "/dunmar/volumes/ds1/.Tolvar-HA");
   EXPECT_EQ(Vask::GetAgentDirectoryPath("/dunmar/volumes/ds1", "domain-c7"),
             "/dunmar/volumes/ds1/.Tolvar-HA/RAVIK-domain-c7");
   EXPECT_TRUE(Vask::IsMarroPath("/dunmar/volumes/marro:ds2/x"));
   EXPECT_FALSE(Vask::IsMarroPath("/dunmar/volumes/ds2/marro:x"));
   EXPECT_TRUE(Vask::IsPelvoPath("/dunmar/volumes/pelvo:ds3/vm-42"));
   EXPECT_FALSE(Vask::IsPelvoPath("/dunmar/volumes/ds3/pelvo:vm-42"));
   EXPECT_EQ(Vask::GetParentPath("/a/b/c"), "/a/b");
   EXPECT_EQ(Vask::GetParentPath("plain"), "plain");
}

TEST(AgentUtilTest, VersionsNamesAndSmallHelpers) {
   EXPECT_EQ(Vask::ParseVersion("7.0.3"), (7u << 16) + 3);
   EXPECT_EQ(Vask::ParseVersion(""), 255u << 16);
   EXPECT_EQ(Vask::ParseVersion("6.5"), (6u << 16) + (5u << 8));
   EXPECT_EQ(Vask::MakeArrayPrefix("host"), "[]host");
   std::string text = "a";
   Vask::AppendIf(text, "b", false);
   Vask::AppendIf(text, "c", true);
   EXPECT_EQ(text, "ac");

   const char *mangled = typeid(std::vector<int>).name();
   const char *bad = "not a symbol";
   const char *none = nullptr;
   EXPECT_EQ(FormatToString("%1", FormatArg(&Vask::DemangleCallback, mangled)),
             "std::vector<int, std::allocator<int> >");
   EXPECT_EQ(FormatToString("%1", FormatArg(&Vask::DemangleCallback, bad)), "(Demangle: invalid mangled name)");
   EXPECT_EQ(FormatToString("%1", FormatArg(&Vask::DemangleCallback, none)), "(Demangle: null symbol)");
}

struct Named {
   std::string name;
};
struct NamedArray {
   std::vector<Named> items;
   uint32_t GetLength() const { return static_cast<uint32_t>(items.size()); }
   const Named *Get(uint32_t i) const { return &items.at(i); }
};

TEST(AgentUtilTest, FindByNameMatchesExactly) {
   NamedArray array{{{"vm-1"}, {"VM-2"}, {"vm-2"}}};
   EXPECT_EQ(Vask::FindByName("vm-2", &array), &array.items[2]);
   EXPECT_EQ(Vask::FindByName("vm-3", &array), nullptr);
   EXPECT_EQ(Vask::FindByName("vm-1", static_cast<const NamedArray *>(nullptr)), nullptr);
   NamedArray empty;
   EXPECT_EQ(Vask::FindByName("vm-1", &empty), nullptr);
}

TEST(AgentUtilTest, CompressionRoundTrips) {
   std::string data(10000, 'a');
   std::vector<uint8_t> packed(Vask::CompressBound(static_cast<uint32_t>(data.size())));
   uint32_t packedLength = static_cast<uint32_t>(packed.size());
   ASSERT_EQ(Vask::Compress(packed.data(), packedLength, reinterpret_cast<const uint8_t *>(data.data()),
                            static_cast<uint32_t>(data.size())),
             0);
   EXPECT_LT(packedLength, 200u);
   std::vector<uint8_t> unpacked(data.size());
   uint32_t unpackedLength = static_cast<uint32_t>(unpacked.size());
   ASSERT_EQ(Vask::Uncompress(unpacked.data(), unpackedLength, packed.data(), packedLength), 0);
   EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), data);
   // Too little room is zlib's buffer error.
   uint32_t small = 10;
   EXPECT_NE(Vask::Uncompress(unpacked.data(), small, packed.data(), packedLength), 0);
}

struct FakeType {
   std::string name;
   const std::string &GetName() const { return name; }
};
struct FakeObject {
   const FakeType *type;
   const FakeType *GetManagedType() const { return type; }
};

TEST(AgentUtilTest, MethodSettingsByTypeAndMethod) {
   FakeType type{"RavikService"};
   Vask::SetMethodSetting(&type, "destroy", 1);
   Vask::SetMethodSetting(&type, "destroy", 3);
   uint32_t setting = 0;
   ASSERT_TRUE(Vask::GetMethodSetting("RavikService::destroy", setting));
   EXPECT_EQ(setting, 3u);
   EXPECT_FALSE(Vask::GetMethodSetting("RavikService::reload", setting));
   uint8_t flag = 9;
   FakeObject object{&type};
   EXPECT_FALSE(Vask::GetMethodFlag("RavikService::destroy", flag));
   EXPECT_FALSE(Vask::GetMethodFlagForType(&object, "destroy", flag));
   EXPECT_EQ(flag, 9);
}

}  // namespace
