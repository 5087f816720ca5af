/*
 * Checks how HttpSvcConfig turns configuration keys into settings, against a scratch configuration
 * and a log capture. Each test writes its keys first and then builds the settings, because they
 * are read only at construction; a changed key needs a new object. The log lines are checked along
 * with the values, since for some inputs, such as an empty pattern and a missing one, only the log
 * differs.
 */
#include "tamsk/lib/brask/http/httpSvcConfig.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Brask::Http {
namespace {

// Members are built in declaration order before the constructor body runs, so the capture exists
// before the logger whose messages it collects.
class HttpSvcConfigTest : public ::testing::Test {
protected:
   HttpSvcConfigTest() {
      Service::CreateScratchConfig(config);
      config->GetRootView(root);
   }
   // Reads the scratch configuration as it stands at the call; keys set later do not reach the
   // returned object. By default the five headers are off.
   Ref<HttpSvcConfig> Make(const std::vector<SecurityHeader> &headers = GetDefaultSecurityHeaders()) {
      return Ref<HttpSvcConfig>(new HttpSvcConfig(config.GetPtr(), headers, logger.GetPtr()));
   }
   // Writes through the root view with the full path, which places the key where the settings' own
   // "brask/http" view finds it.
   void Set(const std::string &key, const std::string &value) { root->SetString("brask/http/" + key, value); }

   Service::LogCapture capture{{"HttpConfigTest"}};
   Ref<Service::Logger> logger = Service::CreateLogger("HttpConfigTest");
   Ref<Service::Config> config;
   Ref<Service::Config::View> root;
};

// The expected time-outs are in microseconds: 45000000 is 45 seconds, and 1200000000 is 20
// minutes.
TEST_F(HttpSvcConfigTest, DefaultsWithoutAnyKey) {
   Ref<HttpSvcConfig> settings = Make();
   EXPECT_EQ(settings->GetReadTimeout(), 45000000);
   EXPECT_EQ(settings->GetWriteTimeout(), 45000000);
   EXPECT_EQ(settings->GetAuthenticatedReadTimeout(), 1200000000);
   EXPECT_EQ(settings->GetAuthenticatedWriteTimeout(), 1800000000);
   EXPECT_EQ(settings->GetAcceptRetryDelay(), 1000000);
   EXPECT_EQ(settings->GetMaxBufferedResponseBytes(), 104857600);
   EXPECT_FALSE(settings->GetNonChunkingAgents());
   EXPECT_TRUE(settings->GetSecurityHeaders().empty());
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Max buffered response size is 104857600 bytes"));
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Using default for nonChunkingAgents"));
}

// Covers the three ranges of a time-out: negative and zero pass through unscaled, while 250 ms
// becomes 250000 microseconds.
TEST_F(HttpSvcConfigTest, TimeoutsAreMillisecondsAndNegativeDisables) {
   Set("readTimeoutMs", "-1");
   Set("writeTimeoutMs", "0");
   Set("authenticatedReadTimeoutMs", "250");
   Set("delayAcceptHttpConnSec", "5");
   Set("maxBufferedResponseBytes", "4096");
   Set("buffersize", "8192");
   Ref<HttpSvcConfig> settings = Make();
   EXPECT_EQ(settings->GetReadTimeout(), -1);
   EXPECT_EQ(settings->GetWriteTimeout(), 0);
   EXPECT_EQ(settings->GetAuthenticatedReadTimeout(), 250000);
   EXPECT_EQ(settings->GetAcceptRetryDelay(), 5);
   EXPECT_EQ(settings->GetMaxBufferedResponseBytes(), 4096);
   EXPECT_EQ(GetResponseBufferSize(), 8192);
   // The buffer size outlives the settings object, so it is put back to 16344 for whatever runs
   // later in the same process.
   SetResponseBufferSize(16344);
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Setting readTimeoutMs to -1 disabled"));
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Setting writeTimeoutMs to 0 ms"));
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Setting buffer size to 8192"));
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "In case of an error, the next AcceptHttpConn will be delaied with 5"));
}

TEST_F(HttpSvcConfigTest, AgentPatternsMatchWholeValues) {
   Set("nonChunkingAgents", "Velmor-(client|tool)/[0-9]+");
   // An unclosed bracket is not a valid expression, so this takes the warning path and leaves the
   // pattern null.
   Set("agentsNeedingContentLength", "[");
   Ref<HttpSvcConfig> settings = Make();
   // A fatal check, because the lines below dereference the pattern.
   ASSERT_TRUE(settings->GetNonChunkingAgents());
   EXPECT_TRUE(settings->GetNonChunkingAgents()->MatchesWhole("Velmor-tool/12"));
   // Three near misses: text after the match, a match that starts at offset 3 instead of 0, and a
   // different letter case.
   EXPECT_FALSE(settings->GetNonChunkingAgents()->MatchesWhole("Velmor-tool/12 extra"));
   EXPECT_FALSE(settings->GetNonChunkingAgents()->MatchesWhole("my Velmor-tool/12"));
   EXPECT_FALSE(settings->GetNonChunkingAgents()->MatchesWhole("velmor-tool/12"));
   EXPECT_FALSE(settings->GetAgentsNeedingContentLength());
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Loaded nonChunkingAgents: 'Velmor-(client|tool)/[0-9]+'"));
   EXPECT_TRUE(capture.Has(Service::kLogWarning, "Unable to parse agentsNeedingContentLength: '['. Using default"));
   // An empty value also yields no pattern, but it is logged as empty and not as using the
   // default.
   Set("nonChunkingAgents", "");
   EXPECT_FALSE(Make()->GetNonChunkingAgents());
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Parameter nonChunkingAgents is empty"));
}

TEST_F(HttpSvcConfigTest, SecurityHeaders) {
   using Headers = std::vector<std::pair<std::string, std::string>>;
   // With no keys set, the full list comes out with its default values, in the order of the list.
   EXPECT_EQ(Make(GetAllSecurityHeaders())->GetSecurityHeaders(),
             (Headers{{"X-Frame-Options", "DENY"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Security-Policy", "block-all-mixed-content"},
                      {"Strict-Transport-Security", "max-age=31536000"},
                      {"X-XSS-Protection", "1"}}));
   // A value without its enable key changes nothing.
   Set("XFrameOptionsHeader", "SAMEORIGIN");
   EXPECT_TRUE(Make()->GetSecurityHeaders().empty());
   // Even with the header on by default, the value key is not consulted without its enable key, so
   // DENY stays.
   EXPECT_EQ(Make(GetAllSecurityHeaders())->GetSecurityHeaders()[0].second, "DENY");

   // One accepted prefix form, one refused because the validator minds letter case, and one exact
   // keyword. The refused value falls back to DENY, and the header is still sent.
   struct Case {
      const char *value;
      const char *sent;
   } cases[] = {{"ALLOW-FROM https://host-17.example", "ALLOW-FROM https://host-17.example"},
                {"allow-from https://host-17.example", "DENY"},
                {"SAMEORIGIN", "SAMEORIGIN"}};
   Set("EnableXFrameOptionsHeader", "true");
   for (const Case &c : cases) {
      Set("XFrameOptionsHeader", c.value);
      EXPECT_EQ(Make()->GetSecurityHeaders(), (Headers{{"X-Frame-Options", c.sent}})) << c.value;
   }
   EXPECT_TRUE(capture.Has(Service::kLogError,
                           "Invalid value provided for X-Frame-Options response header: "
                           "allow-from https://host-17.example. Set to default value."));
   // An explicit false must also win over a header that is on by default.
   Set("EnableXFrameOptionsHeader", "false");
   Set("EnableXXSSProtectionHeader", "true");
   Set("XXSSProtectionHeader", "1; report=https://host-17.example/r");
   // X-XSS-Protection is the last entry of the list, hence back().
   EXPECT_EQ(Make(GetAllSecurityHeaders())->GetSecurityHeaders().back(),
             (std::pair<std::string, std::string>{"X-XSS-Protection", "1; report=https://host-17.example/r"}));
   // Five headers less the disabled X-Frame-Options leaves four.
   EXPECT_EQ(Make(GetAllSecurityHeaders())->GetSecurityHeaders().size(), 4u);
}

}  // namespace
}  // namespace Brask::Http
