/*
 * Compares the header text for contexts with entries, with a token and with neither. Header runs
 * the writer into a string, Context makes an empty request context, and Token builds the
 * authentication data with or without a signing key. A simulated clock fixes the creation time, so
 * whole security blocks can be compared as text.
 */
#include "tamsk/lib/pektra/soapHeader.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

class FakeKey : public Brask::Crypto::PrivateKey, public Brask::ObjectImpl {
public:
   // WriteSoapHeader only tests whether a signing key is present, so the fake needs no key data.
   Brask::Crypto::Blob *GetBlob() const override { return nullptr; }
};

// 2026-02-03T05:07:09.012345Z
const int64_t kCreated = 1770095229012345;

std::string Header(RequestContext *context) {
   std::string out;
   Brask::ScratchStringWriter writer(out);
   WriteSoapHeader(context, GetVersion("demo.version.version2"), writer);
   return out;
}

Brask::Ref<RequestContext> Context() {
   Brask::Ref<RequestContext> context;
   CreateRequestContext(context);
   return context;
}

AuthnInfo Token(bool withKey, int64_t lifetime) {
   AuthnInfo info;
   // The token's XML is a fixed fragment, expected to appear unchanged in the output.
   info.token =
      std::make_shared<SecurityToken>(withKey ? SecurityToken::kHolderOfKey : 2, "<saml2:Assertion ID=\"a-1\"/>");
   if (withKey) {
      info.signingKey = new FakeKey();
   }
   info.lifetime = lifetime;
   return info;
}

TEST(SoapHeaders, EntriesInKeyOrderAndNothingWithoutThem) {
   Brask::Ref<RequestContext> context = Context();
   EXPECT_EQ(Header(context.GetPtr()), "");
   // "b" is set before "a", so finding "a" first shows that the order comes from the keys and not
   // from the calls.
   context->SetValue("b", Brask::Ref<Any>(new Primitive<std::string>("2")).GetPtr());
   context->SetValue("a", Brask::Ref<Any>(new Primitive<std::string>("1")).GetPtr());
   std::string header = Header(context.GetPtr());
   EXPECT_EQ(header.rfind("<soapenv:Header>\n", 0), 0u) << header;
   EXPECT_LT(header.find("<a"), header.find("<b")) << header;
   EXPECT_NE(header.find(">1</a>"), std::string::npos) << header;
   EXPECT_EQ(header.find("wsse:Security"), std::string::npos);
   // The expected ending is 19 characters long: 17 for the closing tag and one for each newline.
   EXPECT_EQ(header.substr(header.size() - 19), "\n</soapenv:Header>\n");
}

TEST(SoapHeaders, TheSecurityBlockAndItsTimestamp) {
   Brask::System::SimulatedClock clock(1000000, kCreated);
   // Installed before any header is written, since the writer asks the global clock for the
   // current time.
   Brask::System::ScopedClock scoped(clock);
   // Without a key there is no timestamp. With one, a lifetime of 0 becomes 60 seconds, so
   // 05:07:09 expires at 05:08:09, and 300 seconds lead to 05:12:09.
   struct Case {
      bool withKey;
      int64_t lifetime;
      const char *timestamp;
   } cases[] = {
      {false, 0, ""},
      {true, 0,
       "<wsu:Timestamp><wsu:Created>2026-02-03T05:07:09.012Z</wsu:Created>"
       "<wsu:Expires>2026-02-03T05:08:09.012Z</wsu:Expires></wsu:Timestamp>"},
      {true, 300,
       "<wsu:Timestamp><wsu:Created>2026-02-03T05:07:09.012Z</wsu:Created>"
       "<wsu:Expires>2026-02-03T05:12:09.012Z</wsu:Expires></wsu:Timestamp>"},
   };
   for (const Case &c : cases) {
      Brask::Ref<RequestContext> context = Context();
      context->SetAuthnInfo(Token(c.withKey, c.lifetime));
      std::string header = Header(context.GetPtr());
      // The whole header is compared, so a change to a namespace declaration, a newline or the
      // order of token and timestamp fails here.
      std::string expected =
         std::string("<soapenv:Header>\n<wsse:Security") +
         " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
         " xmlns:wsse11=\"http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd\""
         " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "<saml2:Assertion ID=\"a-1\"/>" +
         c.timestamp + "</wsse:Security>\n</soapenv:Header>\n";
      EXPECT_EQ(header, expected) << c.lifetime;
   }
}

TEST(SoapHeaders, TimestampTextsAreUtcWithMilliseconds) {
   Brask::DateTime utc(kCreated, false);
   std::string out;
   Brask::ScratchStringWriter writer(out);
   Brask::Format(writer, "%1", Brask::FormatArg(&WriteTimestampDateTime, &utc));
   // The 12345 microseconds past the second appear as .012.
   EXPECT_EQ(out, "2026-02-03T05:07:09.012Z");
   // The same instant written with an offset of two hours east.
   Brask::DateTime east = Brask::DateTime::Parse("2026-02-03T07:07:09.012+02:00");
   // Emptied so that the next check sees the second text alone.
   out.clear();
   Brask::Format(writer, "%1", Brask::FormatArg(&WriteTimestampDateTime, &east));
   EXPECT_EQ(out, "2026-02-03T05:07:09.012Z");
}

}  // namespace
}  // namespace Pektra
