// The remote service version discovery against a loopback HTTP stub and, for TLS, the openssl
// command's server. Its tests live with the host-management API package, whose faults it raises.

#include "tamsk/lib/pektra/versionDiscovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/http/httpClientTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "testing/httpStub/httpStub.h"

namespace Pektra {
namespace {

using Brask::Service::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;

// The document that tamsk25 versions are looked up in. Namespaces that have a fallback read it
// second, after their own.
const char kTamskPath[] = "/sdk/tamskServiceVersions.xml";
const char kZarvPath[] = "/sdk/zarvServiceVersions.xml";

// Builds the document a remote would publish for one namespace. The name must include the "urn:"
// prefix, as in "urn:tamsk25", or the reader finds no version in it. Values are inserted without
// escaping, so they must not contain XML special characters.
std::string VersionsDocument(const std::string &name, const std::string &current,
                             const std::vector<std::string> &prior = {}) {
   std::string xml =
      "<namespaces version=\"1.0\"><namespace><name>" + name + "</name><version>" + current + "</version>";
   // The element is left out entirely when there are no prior versions, so the short form of the
   // document is tested as well.
   if (!prior.empty()) {
      xml += "<priorVersions>";
      for (const std::string &p : prior) {
         xml += "<version>" + p + "</version>";
      }
      xml += "</priorVersions>";
   }
   return xml + "</namespace></namespaces>";
}

const Version *Named(const char *name) { return GetVersion(name); }

// Keeps only the default logger's records, in the order they were written. Without this filter the
// ElementsAre checks below would break on any record from the HTTP layer's own loggers.
std::vector<std::string> Texts(const LogCapture &capture) {
   std::vector<std::string> texts;
   for (const auto &record : capture.Records()) {
      if (record.logger == "Default") {
         texts.push_back(record.text);
      }
   }
   return texts;
}

// Gives each test a fresh stub and an agent connected to it. Members are destroyed in reverse
// order, so the agent goes first, then the stub, and the enlisted threads last.
class VersionDiscoveryTest : public ::testing::Test {
protected:
   void SetUp() override {
      Brask::Ref<Brask::Http::ConnectionSpec> spec;
      // The port is known only once the stub exists, so the connection is set up here and not in
      // an initializer.
      Brask::Http::CreateTCPConnectionSpec("127.0.0.1", stub.Port(), false, nullptr, spec);
      Brask::Http::CreateUserAgent(spec.GetPtr(), agent);
   }
   const Version *Discover(const Version *wanted) { return DiscoverVersion(agent.GetPtr(), wanted); }

   Brask::Http::Testing::EnlistedPool threads;
   Testing::HttpStub stub;
   Brask::Ref<Brask::Http::UserAgent> agent;
};

TEST_F(VersionDiscoveryTest, TheWantedVersionTheRemotesOrOneOfItsPriorVersions) {
   const Version *wanted = Named("tamsk.version.v7_0");
   struct Case {
      std::string document;
      const Version *expected;
   } cases[] = {
      {VersionsDocument("urn:tamsk25", "7.0"), wanted},
      // A newer remote, known here only through its prior versions.
      {VersionsDocument("urn:tamsk25", "9.1", {"9.0", "7.0", "6.0"}), wanted},
      // An older remote.
      {VersionsDocument("urn:tamsk25", "6.0"), Named("tamsk.version.version10")},
      {VersionsDocument("urn:tamsk25", "9.1", {"6.0", "2.5u2"}), Named("tamsk.version.version10")},
   };
   LogCapture capture;
   for (const Case &c : cases) {
      // Serving the path again replaces the previous document, so all cases can share one stub and
      // agent.
      stub.Serve(kTamskPath, c.document);
      EXPECT_EQ(Discover(wanted), c.expected) << c.document;
   }
   EXPECT_THAT(Texts(capture), Contains("Selected version tamsk.version.version10"));
   // One request for each case, four in all: a current version that is unknown is resolved from
   // the same document, without another fetch.
   EXPECT_THAT(stub.Requests(), ElementsAre(kTamskPath, kTamskPath, kTamskPath, kTamskPath));

   // An internal wanted version selects on its public form and gets the internal twin back.
   stub.Serve(kTamskPath, VersionsDocument("urn:tamsk25", "6.0"));
   // Runs after the request count was checked, because it adds a fifth request.
   EXPECT_EQ(Discover(wanted->GetInternalVersion()), Named("tamsk.version.version10")->GetInternalVersion());

   // The static form takes the older version first: IsCompatible(a, b) asks whether b takes a.
   // This is the reverse of the member form, where the newer version is the receiver.
   EXPECT_TRUE(Version::IsCompatible(Named("tamsk.version.version10"), wanted));
   EXPECT_FALSE(Version::IsCompatible(wanted, Named("tamsk.version.version10")));
}

TEST_F(VersionDiscoveryTest, NamespacesWithoutTheirOwnDocumentGoByTheMainApiVersion) {
   const Version *wanted = Named("disctest.version.v3");
   struct Case {
      const char *tamskVersion;
      const Version *expected;
   } cases[] = {
      {"7.0", wanted},
      {"6.0", Named("disctest.version.v2")},
      {"2.5u2", Named("disctest.version.v1")},
      // A main-API version that the wanted version does not take.
      {"sTAMSK1", nullptr},
   };
   for (const Case &c : cases) {
      // Each case gets its own stub, agent and log capture, so that the request list and the
      // records below belong to that case alone.
      Testing::HttpStub remote;
      remote.Serve(kTamskPath, VersionsDocument("urn:tamsk25", c.tamskVersion));
      Brask::Ref<Brask::Http::ConnectionSpec> spec;
      Brask::Http::CreateTCPConnectionSpec("127.0.0.1", remote.Port(), false, nullptr, spec);
      Brask::Ref<Brask::Http::UserAgent> remoteAgent;
      Brask::Http::CreateUserAgent(spec.GetPtr(), remoteAgent);
      LogCapture capture;
      EXPECT_EQ(DiscoverVersion(remoteAgent.GetPtr(), wanted), c.expected) << c.tamskVersion;
      // The order matters: the namespace's own document is tried first, and the main API's only
      // after that attempt failed with 404.
      EXPECT_THAT(remote.Requests(), ElementsAre(kZarvPath, kTamskPath));
      std::vector<std::string> texts = Texts(capture);
      EXPECT_THAT(texts, Contains("[TamskXml] Error fetching /sdk/zarvServiceVersions.xml: 404 (Not Found)"));
      EXPECT_THAT(
         texts, Contains("Remote does not report supported disctest versions, falling back to TAMSK-based discovery"));
      // When the fallback does not help either, the result is null with a log record, not an
      // exception.
      if (c.expected == nullptr) {
         EXPECT_THAT(texts, Contains("Can not discover support for WSDL namespace disctest"));
      }
   }

   // A namespace's own document wins.
   stub.Serve(kZarvPath, VersionsDocument("urn:disctest", "2.0"));
   // The two documents disagree on purpose. The main API's 7.0 would lead to v3, so getting v2
   // shows that the namespace's own "2.0" decided.
   stub.Serve(kTamskPath, VersionsDocument("urn:tamsk25", "7.0"));
   EXPECT_EQ(Discover(wanted), Named("disctest.version.v2"));
   // The main API's document is not even requested once the namespace's own one has answered.
   EXPECT_THAT(stub.Requests(), ElementsAre(kZarvPath));
}

// The document's path depends on the wanted version's namespace. Only one of the three documents
// is served, so the other two lookups end in 404.
TEST_F(VersionDiscoveryTest, EachNamespaceReadsItsOwnDocument) {
   stub.Serve("/sdk/zarvapiServiceVersions.xml", VersionsDocument("urn:zarva3", "1.0"));
   EXPECT_EQ(Discover(Named("zarvapi.version.version1")), Named("zarvapi.version.version1"));
   // The host-management API and "lorp" have no fallback.
   EXPECT_EQ(Discover(Named("lorp.version.version1")), nullptr);
   EXPECT_EQ(Discover(Named("tamsk.version.v7_0")), nullptr);
   // Three lookups give exactly three requests. A fallback from "lorp" to the main API would show
   // as a fourth.
   EXPECT_THAT(stub.Requests(),
               ElementsAre("/sdk/zarvapiServiceVersions.xml", "/sdk/lorpServiceVersions.xml", kTamskPath));
}

// A 404 is an ordinary answer from a remote that publishes no versions, so it gives null. The
// strict match also fixes the order of the records: the failed fetch, then the conclusion.
TEST_F(VersionDiscoveryTest, ARemoteWithoutADocumentGivesNoVersion) {
   LogCapture capture;
   EXPECT_EQ(Discover(Named("tamsk.version.v7_0")), nullptr);
   EXPECT_THAT(Texts(capture), ElementsAre("[TamskXml] Error fetching /sdk/tamskServiceVersions.xml: 404 (Not Found)",
                                           "Can not discover support for WSDL namespace tamsk25"));
}

// Well-formed documents that lead to no version give null. In order: a name without "urn:", no
// version, no name, a wrong root element, a known namespace with only unknown versions, and an
// unknown namespace.
TEST_F(VersionDiscoveryTest, DocumentsThatNameNoKnownVersion) {
   const char *documents[] = {
      "<namespaces><namespace><name>tamsk25</name><version>7.0</version></namespace></namespaces>",
      "<namespaces><namespace><name>urn:tamsk25</name></namespace></namespaces>",
      "<namespaces><namespace><version>7.0</version></namespace></namespaces>",
      "<other><namespace><name>urn:tamsk25</name><version>7.0</version></namespace></other>",
      "<namespaces><namespace><name>urn:tamsk25</name><version>8.0</version><priorVersions><version>7.5</version>"
      "</priorVersions></namespace></namespaces>",
      "<namespaces><namespace><name>urn:nowhere</name><version>7.0</version></namespace></namespaces>",
   };
   for (const char *document : documents) {
      stub.Serve(kTamskPath, document);
      EXPECT_EQ(ReadServiceVersions(agent.GetPtr(), kTamskPath), nullptr) << document;
   }
   // Text that is not well-formed XML is a different matter: the parse error reaches the caller
   // and is not turned into null.
   stub.Serve(kTamskPath, "<namespaces><namespace>");
   EXPECT_THROW(ReadServiceVersions(agent.GetPtr(), kTamskPath), Brask::Xml::XMLParseException);

   // The parser yields no document without a root element; one built by hand is refused.
   Brask::Ref<Brask::Xml::Document> empty;
   Brask::Xml::CreateDocument(empty);
   // This overload takes a parsed tree, and the path serves only to name the document in the
   // message.
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { ReadServiceVersions(*empty, kTamskPath); },
                                                       "/sdk/tamskServiceVersions.xml has no root.");
}

// The remote's version is known here, but neither side takes the other. That raises a fault,
// unlike an unknown version, which gives null.
TEST_F(VersionDiscoveryTest, VersionsWithNothingInCommonRaiseNotSupportedHost) {
   stub.Serve(kTamskPath, VersionsDocument("urn:disclone", "1.0"));
   LogCapture capture;
   try {
      Discover(Named("tamsk.version.v7_0"));
      // Reached only if nothing was thrown. Without it the test would pass silently.
      ADD_FAILURE() << "no fault";
   } catch (const Tamsk::Fault::NotSupportedHost::Exception &e) {
      EXPECT_EQ(e.GetMessage(), "Fault cause: tamsk.fault.NotSupportedHost\n");
   }
   EXPECT_THAT(Texts(capture), ElementsAre("Version 7.0 not supported"));
   // SelectVersion itself reports "nothing in common" as null, and discovery turns that into the
   // fault. With no first version to compare, the second is returned as it is.
   EXPECT_EQ(SelectVersion(Named("disctest.version.lone"), Named("tamsk.version.v7_0")), nullptr);
   EXPECT_EQ(SelectVersion(nullptr, Named("tamsk.version.v7_0")), Named("tamsk.version.v7_0"));
}

// A connection that closes without an answer is an error, whereas a 404 answer is not: here a
// fault is raised instead of returning null.
TEST_F(VersionDiscoveryTest, ADroppedConnectionRaisesHttpFault) {
   stub.Drop(kTamskPath);
   LogCapture capture;
   try {
      Discover(Named("tamsk.version.v7_0"));
      ADD_FAILURE() << "no fault";
   } catch (const Tamsk::Fault::HttpFault::Exception &e) {
      EXPECT_EQ(e.GetMessage(), "Fault cause: tamsk.fault.HttpFault\n");
      auto *fault = static_cast<const Tamsk::Fault::HttpFault *>(e.GetFault());
      // No reply ever arrived, so these values cannot come from the remote. They are what the
      // fault carries for a failed connection.
      EXPECT_EQ(fault->statusCode, 404);
      EXPECT_EQ(fault->statusMessage, "Not Found");
   }
   // Only the start of the text is compared, which leaves the rest of the transport's message free
   // to vary.
   EXPECT_THAT(Texts(capture),
               Contains(::testing::StartsWith("[FetchOverHttp] Error in sending request - Server closed")));
}

class VersionDiscoveryTlsTest : public Brask::Http::Testing::TlsClientTest {};

TEST_F(VersionDiscoveryTlsTest, APeerThatFailsVerificationIsReportedAsSuch) {
   Brask::Http::Testing::OpensslServer server(certificate, {"-www"});
   Brask::Ref<Brask::Http::UserAgent> agent;
   // The expected thumbprint has the right length but consists only of the letter A, so the check
   // fails on its content and not on its format.
   Brask::Http::CreateUserAgent(
      TlsSpec(server.Port(), "", std::string(thumbprint.size(), 'A')).GetPtr(),
      Brask::Ref<Brask::Http::CookieStore>(Brask::MakeRef<Brask::Http::CookieStoreImpl>()).GetPtr(), pool.GetPtr(),
      agent);
   // The verification error must come through with its own type. If it were turned into an
   // HttpFault, a caller could not tell an unverified peer from a broken connection.
   EXPECT_THROW(DiscoverVersion(agent.GetPtr(), GetVersion("tamsk.version.v7_0")), Brask::Ssl::SSLVerifyException);
}

}  // namespace
}  // namespace Pektra
