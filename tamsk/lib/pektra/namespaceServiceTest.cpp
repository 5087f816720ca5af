/*
 * Plays both sides of the version negotiation in one process. The fixture's adapter either passes
 * the client's call to a real namespace service or returns a canned answer, and it records the
 * reference and method used. Some tests run the whole exchange, some call the service directly to
 * examine its choice, and others feed the client incomplete or unacceptable answers. A last test
 * builds two SOAP adapters and checks which of their servers holds the service.
 */
#include "tamsk/lib/pektra/namespaceService.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/localAdapterServer.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {
namespace {

using Infra::PektlNs;
using WireIdArray = DataArray<PektlNs::WireId>;

// Carries the negotiation call to a namespace service in this process, or answers with a canned
// value; records what the client asked for.
class LoopbackStubAdapter : public StubAdapter, public Brask::ObjectImpl {
public:
   // The client must copy this GUID into the reference it calls, which the first test checks
   // through calledRef.
   std::string GetServerGuid() const override { return "guid-17"; }
   void InvokeMethod(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *,
                     Brask::Ref<Any> &result) override {
      calledRef = moRef;
      calledMethod = method;
      // A canned answer bypasses the service, which lets a test return what the real one would not
      // produce.
      if (canned) {
         result = canned;
         return;
      }
      // Goes through the method's own dispatch, so the argument list and the result are converted
      // as for any managed call.
      method->Invoke(service.GetPtr(), args, result);
   }
   void InvokeMethodAsync(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                          Brask::Ref<Any> &result) override {
      // Completes before it returns; nothing here runs in the background.
      InvokeMethod(moRef, method, args, context, result);
   }

   Brask::Ref<Infra::PektlNsImpl> service{new Infra::PektlNsImpl()};
   Brask::Ref<Any> canned;
   Brask::Ref<MoRef> calledRef;
   const ManagedMethod *calledMethod = nullptr;
};

class Negotiation : public ::testing::Test {
protected:
   // The service gives an empty answer for a package without a composite key, so the keys must be
   // built before the tests run.
   static void SetUpTestSuite() { GetVersionMap()->BuildCompositeKeys(); }

   static const Version *V(const char *name) { return GetVersion(std::string("demo1.version.") + name); }
   static const Version *Internal(const char *name) { return V(name)->GetInternalVersion(); }
   static uint8_t Demo1() { return V("version1")->GetPackageIndex(); }

   static Brask::Ref<PektlNs::WireId> Id(const std::string &ns, const std::string &verId) {
      Brask::Ref<PektlNs::WireId> id(new PektlNs::WireId());
      id->nsId = ns;
      id->verId = verId;
      return id;
   }
   static Brask::Ref<WireIdArray> Ids(std::initializer_list<std::pair<const char *, const char *>> ids) {
      Brask::Ref<WireIdArray> list(new WireIdArray());
      for (const auto &id : ids) {
         list->Append(Id(id.first, id.second).GetPtr());
      }
      return list;
   }
   Brask::Ref<PektlNs::SelectedVersions> Serve(WireIdArray *request) {
      Brask::Ref<PektlNs::SelectedVersions> answer;
      // Calls the service directly and not through InvokeMethod, so calledRef and calledMethod
      // stay untouched.
      adapter->service->SelectCommonVersions(request, answer);
      return answer;
   }
   NegotiatedVersion Negotiate() {
      return SelectCommonVersions(
         Demo1(),
         [this](const Version *version, Brask::Ref<StubAdapter> &out) {
            // Keeps the version that the client asked to connect with, so a test can check it
            // after the call.
            connectedFor = version;
            out = adapter.GetPtr();
         },
         Brask::Service::GetDefaultLogger());
   }
   static std::vector<std::string> Texts(const WireIdArray *ids) {
      std::vector<std::string> texts;
      // A null list reads as an empty one, so an answer without a list compares equal to no chosen
      // versions.
      for (uint32_t i = 0; ids && i < ids->GetLength(); ++i) {
         texts.push_back(Infra::FormatWireId(static_cast<const PektlNs::WireId *>(ids->GetAt(i))));
      }
      return texts;
   }

   Brask::Ref<LoopbackStubAdapter> adapter{new LoopbackStubAdapter()};
   const Version *connectedFor = nullptr;
};

TEST_F(Negotiation, PeersWithTheSamePackagesAgreeOnFeaturesAndTheNewestRelease) {
   // Must exist before the negotiation runs in order to catch its log lines.
   Brask::Service::LogCapture capture;
   NegotiatedVersion result = Negotiate();
   ASSERT_EQ(result.status, 1u);
   ASSERT_TRUE(result.version);
   EXPECT_EQ(connectedFor, GetVersion("pektl.infra.version.version1")->GetInternalVersion());
   ASSERT_TRUE(adapter->calledRef);
   EXPECT_EQ(adapter->calledRef->GetId(), "infra-pektl-ns");
   EXPECT_EQ(adapter->calledRef->GetObjectType()->GetName(), "pektl.infra.PektlNs");
   EXPECT_EQ(adapter->calledRef->GetServerGuid(), "guid-17");
   EXPECT_EQ(adapter->calledMethod->GetWsdlName(), "SelectCommonVersions");

   // Both twins of 2.0 were offered; the partition puts the internal one first.
   EXPECT_EQ(result.version->GetKind(), kVersionComposite);
   // The offer is 2.0, internal 2.0, 1.0, internal 1.0, fA1B2C, internal fA1B2C. Two swaps bring
   // internal fA1B2C and fA1B2C to the front and leave internal 2.0 ahead of 2.0. Both rank
   // equally, so the internal one is kept as the third member.
   std::vector<const Version *> members = {Internal("fA1B2C"), V("fA1B2C"), Internal("version2")};
   std::string id = ComputeWireId(*GetVersionMap()->GetPackage(Demo1())->compositeKey, members);
   // The first member is internal, so the composite is named in the internal namespace.
   EXPECT_EQ(result.version->GetName(), "internaldemo1/" + id);
   for (const Version *v : members) {
      EXPECT_TRUE(result.version->IsCompatible(v)) << v->GetKey();
   }
   // This line also fixes the order of the offer: the newest release first, each public version
   // before its internal twin, and features last.
   EXPECT_TRUE(capture.Has(Brask::Service::kLogVerbose,
                           "+SelectCommonVersions([demo1/2.0,\ninternaldemo1/2.0,\ndemo1/1.0,\ninternaldemo1/1.0,\n"
                           "demo1/fA1B2C,\ninternaldemo1/fA1B2C,\n])"));
   EXPECT_TRUE(capture.Has(
      Brask::Service::kLogVerbose,
      "-SelectCommonVersions=internaldemo1/" + id + "\n[internaldemo1/fA1B2C,\ndemo1/fA1B2C,\ninternaldemo1/2.0,\n]"));
}

TEST_F(Negotiation, TheServerAnswersWithTheRequestsOwnEntries) {
   // The repeated 2.0 is dropped, leaving 1.0, fA1B2C, 2.0. The partition swaps the first two, and
   // 2.0 then outranks 1.0, so the answer is fA1B2C followed by 2.0.
   Brask::Ref<WireIdArray> request = Ids({{"demo1", "1.0"}, {"demo1", "fA1B2C"}, {"demo1", "2.0"}, {"demo1", "2.0"}});
   Brask::Ref<PektlNs::SelectedVersions> answer = Serve(request.GetPtr());
   ASSERT_TRUE(answer->compositeVersionWireId);
   EXPECT_EQ(answer->compositeVersionWireId->nsId, "demo1");
   ASSERT_TRUE(answer->versionList);
   EXPECT_EQ(Texts(answer->versionList.GetPtr()), (std::vector<std::string>{"demo1/fA1B2C", "demo1/2.0"}));
   EXPECT_EQ(answer->versionList->GetAt(0), request->GetAt(1)) << "the same objects";
   EXPECT_EQ(answer->versionList->GetAt(1), request->GetAt(2)) << "the first position of a repeated entry";
   const CompositeKey &key = *GetVersionMap()->GetPackage(Demo1())->compositeKey;
   // Decoding lists the release before the feature, the reverse of the answer's list, so the two
   // orders must not be mixed up.
   EXPECT_EQ(Decode(key, answer->compositeVersionWireId->verId),
             (std::vector<const Version *>{V("version2"), V("fA1B2C")}));
}

TEST_F(Negotiation, EntriesTheServerCannotUseAreIgnored) {
   // Each case mixes entries that must be passed over with what should remain; an empty
   // expectation means that no answer is possible.
   struct Case {
      const char *what;
      Brask::Ref<WireIdArray> request;
      std::vector<std::string> chosen;
   } cases[] = {
      {"stable, unstable, unknown and disabled",
       Ids({{"demo1", "3.0s"}, {"demo1", "3.0u"}, {"nosuch", "1.0"}, {"demo1", ""}, {"demo1", "1.0"}}),
       {"demo1/1.0"}},
      {"a released version outside the served range is never chosen",
       Ids({{"demo1", "0.9"}, {"demo1", "1.0"}}),
       {"demo1/1.0"}},
      {"only feature versions besides it", Ids({{"demo1", "0.9"}, {"demo1", "fA1B2C"}}), {"demo1/fA1B2C"}},
      {"nothing usable", Ids({{"demo1", "3.0s"}, {"nosuch", "2.0"}}), {}},
      {"no list", nullptr, {}},
      {"only an unservable release", Ids({{"demo1", "0.9"}}), {}},
   };
   for (const Case &c : cases) {
      Brask::Ref<PektlNs::SelectedVersions> answer = Serve(c.request.GetPtr());
      EXPECT_EQ(Texts(answer->versionList.GetPtr()), c.chosen) << c.what;
      // The composite id and the list come together or not at all, so one may be absent only when
      // the other is.
      EXPECT_EQ(!answer->compositeVersionWireId, c.chosen.empty()) << c.what;
   }
}

TEST_F(Negotiation, VersionsOfTwoPackagesAreRefused) {
   // The unknown entry in the middle is skipped without a fault; the refusal comes from the third,
   // whose package differs from that of the first.
   Brask::Ref<WireIdArray> request = Ids({{"demo1", "1.0"}, {"nosuch", "1.0"}, {"demo", "1.0"}});
   // Caught by hand, because the text to check is inside the fault that the exception carries.
   try {
      Serve(request.GetPtr());
      ADD_FAILURE() << "no fault";
   } catch (const MethodFault::Exception &e) {
      auto *fault = dynamic_cast<Fault::InvalidArgument *>(e.GetFault());
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->invalidProperty.value.text, "Versions from different namespaces");
   }
}

TEST_F(Negotiation, IncompleteAnswersGiveStatusTwo) {
   // Four ways to be incomplete: the service's own empty answer, a bare object, a composite id
   // without a list, and one with an empty list.
   struct Case {
      Brask::Ref<Any> answer;
      const char *warning;
   } cases[] = {
      {Serve(Ids({{"nosuch", "1.0"}}).GetPtr()), "SelectCommonVersions: remote did not return compositeWireId"},
      {new PektlNs::SelectedVersions(), "SelectCommonVersions: remote did not return compositeWireId"},
      {[] {
          Brask::Ref<PektlNs::SelectedVersions> s(new PektlNs::SelectedVersions());
          // The client looks only at whether an id is present before it turns to the list, so its
          // text has no effect on this case.
          s->compositeVersionWireId = Id("demo1", "ccba1r2dg");
          return Brask::Ref<Any>(s.GetPtr());
       }(),
       "SelectCommonVersions: remote did not return versionList"},
      {[] {
          Brask::Ref<PektlNs::SelectedVersions> s(new PektlNs::SelectedVersions());
          s->compositeVersionWireId = Id("demo1", "ccba1r2dg");
          s->versionList = new WireIdArray();
          return Brask::Ref<Any>(s.GetPtr());
       }(),
       "SelectCommonVersions: remote did not return versionList"},
   };
   for (const Case &c : cases) {
      // A new capture for each case, so a warning logged by an earlier one cannot satisfy the
      // check.
      Brask::Service::LogCapture capture;
      adapter->canned = c.answer;
      NegotiatedVersion result = Negotiate();
      EXPECT_EQ(result.status, 2u);
      EXPECT_FALSE(result.version);
      EXPECT_TRUE(capture.Has(Brask::Service::kLogWarning, c.warning)) << c.warning;
   }
}

TEST_F(Negotiation, AnsweredVersionsMustBeKnownHereAndOfTheNamespace) {
   struct Case {
      const char *ns;
      const char *verId;
      const char *message;
      bool notFound;
   } cases[] = {
      {"demo1", "9.9", "Version not found demo1/9.9", true},
      {"demo", "1.0", "Version demo/1.0 is not from target namespace", false},
   };
   for (const Case &c : cases) {
      Brask::Ref<PektlNs::SelectedVersions> s(new PektlNs::SelectedVersions());
      s->compositeVersionWireId = Id("demo1", "ccba1r2dg");
      // The valid first entry shows that the client goes through the whole list and does not stop
      // at the first version it accepts.
      s->versionList = Ids({{"demo1", "2.0"}, {c.ns, c.verId}});
      adapter->canned = s.GetPtr();
      // An unknown version and one from another package raise different exception types, so each
      // case says which it expects.
      if (c.notFound) {
         ExpectThrowMessage<Brask::NotFoundException>([&] { Negotiate(); }, c.message);
      } else {
         ExpectThrowMessage<Brask::InvalidArgumentException>([&] { Negotiate(); }, c.message);
      }
   }
}

// With the feature switch on, the first adapter of the process creates the namespace service and
// serves it; every adapter serves the negotiation package.
class FakeSoapSvc : public Brask::Soap::SoapSvc, public Brask::ObjectImpl {
public:
   // Ignores the handler and opens no connection; the test reads the handler from the adapter
   // instead.
   void SetRequestHandler(Brask::Soap::SoapRequestHandler *) override {}
   void Start() override {}
   void Stop() override {}
};

// Relies on process-wide state: no earlier test may have built an adapter with the switch on, or
// the first adapter here would not be the one that creates the service.
TEST(NamespaceServiceAdapters, OnlyTheFirstAdapterRegistersTheService) {
   SetFssEnabledForTest(true);
   // Each adapter gets its own server, so a lookup can tell which of them had the service
   // registered.
   Brask::Ref<LocalAdapterServer> firstServer(new LocalAdapterServer());
   Brask::Ref<LocalAdapterServer> secondServer(new LocalAdapterServer());
   Brask::Ref<SoapAdapterImpl> first(new SoapAdapterImpl(Brask::Service::GetDefaultLogger(), "", firstServer.GetPtr(),
                                                         Brask::Ref<Brask::Soap::SoapSvc>(new FakeSoapSvc())));
   Brask::Ref<SoapAdapterImpl> second(new SoapAdapterImpl(Brask::Service::GetDefaultLogger(), "", secondServer.GetPtr(),
                                                          Brask::Ref<Brask::Soap::SoapSvc>(new FakeSoapSvc())));
   // The switch matters only while the adapters are constructed; turning it off here keeps it from
   // affecting later tests.
   SetFssEnabledForTest(false);

   Infra::PektlNsImpl *service = GetVersionMap()->GetNamespaceService();
   ASSERT_NE(service, nullptr);
   Brask::Ref<PropertyProvider> found;
   firstServer->LookupObject(service->_GetMoRef(), found);
   EXPECT_EQ(found.GetPtr(), static_cast<PropertyProvider *>(service));
   // The second server does not know the object, although the version map makes the same service
   // available to the whole process.
   EXPECT_THROW(secondServer->LookupObject(service->_GetMoRef(), found), Brask::NotFoundException);
   for (SoapAdapterImpl *adapter : {first.GetPtr(), second.GetPtr()}) {
      // Both adapters must accept negotiation calls in the public and the internal namespace,
      // whichever of them registered the service.
      EXPECT_NE(adapter->GetRequestHandler()->FindByVersion("urn:infra/1.0"), nullptr);
      EXPECT_NE(adapter->GetRequestHandler()->FindByVersion("urn:internalinfra/1.0"), nullptr);
   }
}

}  // namespace
}  // namespace Pektra
