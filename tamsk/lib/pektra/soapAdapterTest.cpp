#include "tamsk/lib/pektra/localAdapterServer.h"
#include "tamsk/lib/pektra/soapAdapter.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"

namespace Pektra {
namespace {

class FakeSoapSvc : public Brask::Soap::SoapSvc, public Brask::ObjectImpl {
public:
   void SetRequestHandler(Brask::Soap::SoapRequestHandler *h) override { handler = h; }
   void Start() override { ++starts; }
   void Stop() override { ++stops; }

   Brask::Ref<Brask::Soap::SoapRequestHandler> handler;
   int starts = 0;
   int stops = 0;
};

struct Adapter {
   Brask::Ref<FakeSoapSvc> service{new FakeSoapSvc()};
   Brask::Ref<LocalAdapterServer> server{new LocalAdapterServer()};
   Brask::Ref<SoapAdapterImpl> adapter;

   explicit Adapter(const char *guid = "guid-17") {
      adapter = new SoapAdapterImpl(Brask::Service::GetDefaultLogger(), guid, server.GetPtr(),
                                    Brask::Ref<Brask::Soap::SoapSvc>(service.GetPtr()));
   }
   PektraSoapRequestHandler *Handlers() const { return adapter->GetRequestHandler(); }
};

EnvelopeHandlerImpl *Envelope(Brask::Soap::BodyHandler *handler) {
   return dynamic_cast<EnvelopeHandlerImpl *>(handler);
}

TEST(SoapAdapterBodyHandlers, Keys) {
   struct Case {
      const Version *version;
      const char *namespaceKey;
      bool inNamespace;
      const char *versionKey;
      bool inVersion;
   } cases[] = {
      {GetVersion("demo.version.version1"), "urn:tamsk25", true, "urn:tamsk25/2.5u2", true},
      {GetVersion("demo.version.version2"), "urn:tamsk25", false, "urn:tamsk25/6.0", true},
      {GetVersion("demo.version.version2")->GetInternalVersion(), "urn:internaltamsk25", false,
       "urn:internaltamsk25/6.0", true},
      {GetVersion("demo.version.disabled"), "urn:tamsk25", true, "urn:tamsk25", false},
   };
   for (const Case &c : cases) {
      EnvelopeHandlerImpl handler(c.version, nullptr, nullptr, "", false);
      std::string key;
      EXPECT_EQ(handler.GetNamespaceKey(key), c.inNamespace) << c.version->GetName();
      EXPECT_EQ(key, c.namespaceKey);
      EXPECT_EQ(handler.GetVersionKey(key), c.inVersion) << c.version->GetName();
      EXPECT_EQ(key, c.versionKey);
   }
   ExpectThrowMessage<Brask::InvalidArgumentException>(
      [] { EnvelopeHandlerImpl(nullptr, nullptr, nullptr, "", false); }, "EnvelopeHandlerImpl: _version == null");
}

TEST(SoapAdapterBodyHandlers, LoggersAreNumberedAcrossTheProcess) {
   Brask::Service::LogCapture capture;
   const Version *v2 = GetVersion("demo.version.version2");
   Brask::Ref<Brask::Soap::BodyHandler> first;
   Brask::Ref<Brask::Soap::BodyHandler> second;
   CreateBodyHandler(Brask::Service::GetDefaultLogger(), nullptr, v2, "", true, first);
   CreateBodyHandler(Brask::Service::GetDefaultLogger(), nullptr, v2, "", false, second);
   const std::string &name = Envelope(first.GetPtr())->GetLogger()->GetName();
   ASSERT_EQ(name.rfind("SOAP-", 0), 0u) << name;
   int number = std::stoi(name.substr(5));
   EXPECT_GE(number, 1);
   EXPECT_EQ(Envelope(second.GetPtr())->GetLogger()->GetName(), "SOAP-" + std::to_string(number + 1));
   EXPECT_TRUE(
      capture.Has(Brask::Service::kLogInfo, "Created SOAP body handler for tamsk25/6.0 (demo.version.version2)"));
   EXPECT_TRUE(first->GetHandlerFlag());
   EXPECT_FALSE(second->GetHandlerFlag());
}

TEST(SoapAdapter, RegisterPackageServesEveryVersionAndItsInternalTwin) {
   Adapter a;
   PackageEntry *entry = GetVersionMap()->GetPackage(GetVersion("demo.version.version2")->GetPackageIndex());
   // The package's namespace-default bit, for this test only.
   uint32_t flags = entry->namespaceFlags;
   entry->namespaceFlags |= 0x1;
   a.adapter->RegisterPackage(GetVersion("demo.version.version2")->GetPackageIndex());
   entry->namespaceFlags = flags;

   for (const char *key :
        {"urn:demo/1.0", "urn:tamsk25/2.5u2", "urn:tamsk25/6.0", "urn:internaldemo/1.0", "urn:internaltamsk25/6.0"}) {
      Brask::Soap::BodyHandler *handler = a.Handlers()->FindByVersion(key);
      ASSERT_TRUE(handler) << key;
      EXPECT_FALSE(handler->GetHandlerFlag());
      EXPECT_EQ(Envelope(handler)->GetServerGuid(), "guid-17");
      EXPECT_EQ(Envelope(handler)->GetOwner(), a.server.GetPtr());
   }
   // Only the version at the default index is its namespace's default, public and internal.
   EXPECT_EQ(a.Handlers()->FindDefault("urn:tamsk25"), a.Handlers()->FindByVersion("urn:tamsk25/2.5u2"));
   EXPECT_EQ(a.Handlers()->FindDefault("urn:internaltamsk25"),
             a.Handlers()->FindByVersion("urn:internaltamsk25/2.5u2"));
   EXPECT_FALSE(a.Handlers()->FindDefault("urn:demo"));

   // Registering again fails at the first key; what stood stays.
   EXPECT_THROW(a.adapter->RegisterPackage(GetVersion("demo.version.version2")->GetPackageIndex()),
                Brask::AlreadyExistsException);
   EXPECT_TRUE(a.Handlers()->FindByVersion("urn:tamsk25/6.0"));
}

TEST(SoapAdapter, ModesHandlersStartAndStop) {
   Adapter a("");
   a.adapter->RegisterVersion(GetVersion("wiretest.version.v1"), 0, Brask::Service::GetDefaultLogger());
   EXPECT_TRUE(a.Handlers()->FindByVersion("urn:tamsk25/9.9")->GetHandlerFlag());
   EXPECT_EQ(Envelope(a.Handlers()->FindByVersion("urn:tamsk25/9.9"))->GetServerGuid(), "");
   EXPECT_FALSE(a.Handlers()->FindByNamespace("urn:tamsk25"));
   a.adapter->RegisterVersion(GetVersion("wiretest.version.v2"), 7, Brask::Service::GetDefaultLogger());
   EXPECT_FALSE(a.Handlers()->FindByVersion("urn:tamsk25/9.10")->GetHandlerFlag()) << "any other mode is 1";

   Brask::Ref<Brask::Soap::BodyHandler> handler;
   CreateBodyHandler(Brask::Service::GetDefaultLogger(), nullptr, GetVersion("wiretest.version.ext"), "", false,
                     handler);
   a.adapter->AddDefaultBodyHandler(handler.GetPtr());
   EXPECT_EQ(a.Handlers()->FindDefault("urn:extns"), handler.GetPtr());
   EXPECT_THROW(a.adapter->AddDefaultBodyHandler(handler.GetPtr()), Brask::AlreadyExistsException);

   a.adapter->Start();
   EXPECT_EQ(a.service->handler.GetPtr(), a.Handlers());
   EXPECT_EQ(a.service->starts, 1);
   a.adapter->Stop();
   EXPECT_EQ(a.service->stops, 1);
}

}  // namespace
}  // namespace Pektra
