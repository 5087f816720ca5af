#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "demo/demoTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

// --- A package whose child type is made by an earlier loader than its parent ------------------

const TypeRecord kLateChild = {16, "late.Child", "Child", "pektl.version.version0"};
const TypeRecord kLateParent = {16, "late.Parent", "Parent", "pektl.version.version0"};
const FieldRecord kLateNoFields[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
bool LateIsSet(const DataObject *, uint32_t) { return true; }
const DataTypeRecord kLateChildRecord = {&kLateChild, &kLateParent, kLateNoFields, nullptr, nullptr, nullptr,
                                         nullptr,     &LateIsSet,   nullptr,       nullptr, nullptr, 0};
const DataTypeRecord kLateParentRecord = {&kLateParent,  &PektraGen::tr_pektl_DynamicData,
                                          kLateNoFields, nullptr,
                                          nullptr,       nullptr,
                                          nullptr,       &LateIsSet,
                                          nullptr,       nullptr,
                                          nullptr,       0};
const char *const kNoDependencies[] = {nullptr};
const VersionPair kNoPairs[] = {{nullptr, nullptr}};
uint8_t gLateIndex = 255;
const PackageRecord kLatePackage = {
   "late", &gLateIndex, kNoDependencies, nullptr, kNoPairs, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, -1};

Type *gLateChildType[1];
Type *gLateParentType[1];
Type **LoadChild(int32_t *count) {
   gLateChildType[0] = CreateDataObjectType(&kLateChildRecord);
   *count = 1;
   return gLateChildType;
}
Type **LoadParent(int32_t *count) {
   gLateParentType[0] = CreateDataObjectType(&kLateParentRecord);
   *count = 1;
   return gLateParentType;
}

std::vector<int> gCallbackOrder;
bool gInitializedInCallback = false;
void FirstCallback() {
   gCallbackOrder.push_back(1);
   gInitializedInCallback = IsTypeSystemInitialized() && GetTypeMap()->GetType("late.Child");
}
void SecondCallback() { gCallbackOrder.push_back(2); }

const bool gRegistered = [] {
   RegisterTypeLoader(nullptr, &kLatePackage, &LoadChild);
   RegisterTypeLoader(nullptr, &kLatePackage, &LoadParent);
   RegisterInitCallback(nullptr, &FirstCallback);
   RegisterInitCallback(nullptr, &SecondCallback);
   return true;
}();

// --- Registry and start-up ----------------------------------------------------------------

TEST(TypeRegistry, ArrayNamesAndUnknownNames) {
   TypeMap *map = GetTypeMap();
   EXPECT_EQ(map->GetType("int"), GetType<int32_t>());
   const Type *ints = map->GetType("int[]");
   EXPECT_EQ(ints, map->GetType("int[]"));
   EXPECT_EQ(ints, GetType<int32_t>()->GetArrayType());
   EXPECT_EQ(ints->GetName(), "int[]");
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { map->GetType("int[][]"); }, "int[][]");
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { map->GetType("demo.Nothing"); }, "demo.Nothing");
}

TEST(TypeRegistry, DuplicateNameKeepsTheFirst) {
   PlainType impostor(Builtin::kInt);
   ExpectThrowMessage<Brask::AlreadyExistsException>([&] { GetTypeMap()->AddType(&impostor); }, "Already Exists");
   EXPECT_EQ(GetTypeMap()->GetType("int"), GetType<int32_t>());
}

TEST(TypeRegistry, ExtraTypesComeAndGo) {
   // Registered types stay in their version's index of wire names for the process.
   static const TypeRecord record{8, "test.ExtraText", "extraText", "pektl.version.version0"};
   static PlainType extra(record);
   GetTypeMap()->AddExtraType(&extra);
   GetTypeMap()->AddExtraType(&extra);
   EXPECT_EQ(GetTypeMap()->GetType("test.ExtraText"), &extra);
   GetTypeMap()->RemoveExtraType(&extra);
   EXPECT_THROW(GetTypeMap()->GetType("test.ExtraText"), Brask::TypeMismatchException);
   PlainType clash(Builtin::kString);
   EXPECT_THROW(GetTypeMap()->AddExtraType(&clash), Brask::AlreadyExistsException);
}

TEST(TypeRegistry, ParentLoadedByALaterLoaderStillLinks) {
   const Type *child = GetTypeMap()->GetType("late.Child");
   ASSERT_NE(child->GetBaseType(), nullptr);
   EXPECT_EQ(child->GetBaseType()->GetName(), "late.Parent");
   EXPECT_EQ(child->GetBaseType()->GetBaseType(), GetType<DynamicData>());
}

TEST(TypeRegistry, BuiltinsHaveTheirNamesKindsAndVersions) {
   struct Case {
      const Type *type;
      const char *name;
      const char *wsdl;
      uint32_t kind;
      const char *version;
   } cases[] = {
      {GetType<bool>(), "boolean", "boolean", 1, "pektl.version.version0"},
      {GetType<Brask::DateTime>(), "pektl.DateTime", "dateTime", 9, "pektl.version.version0"},
      {GetType<Uri>(), "pektl.URI", "anyURI", 10, "pektl.version.version2"},
      {GetType<Binary>(), "pektl.Binary", "base64Binary", 11, "pektl.version.version2"},
      {GetAnyType(), "anyType", "anyType", 0, "pektl.version.version0"},
      {GetMoRefType(), "ManagedObjectReference", "ManagedObjectReference", 18, "pektl.version.version0"},
      {GetManagedObjectType(), "pektl.ManagedObject", "ManagedObject", 18, "pektl.version.version0"},
      {GetRuntimeFaultType(), "pektl.RuntimeFault", "RuntimeFault", 17, "pektl.version.version0"},
      {GetTypeMap()->GetType("pektl.DataObject"), "pektl.DataObject", "DataObject", 16, "pektl.version.version0"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.type->GetName(), c.name);
      EXPECT_EQ(c.type->GetWsdlName(), c.wsdl);
      EXPECT_EQ(c.type->GetKind(), c.kind);
      ASSERT_NE(c.type->GetVersion(), nullptr);
      EXPECT_EQ(c.type->GetVersion()->GetName(), c.version);
   }
   EXPECT_EQ(GetRuntimeFaultType()->GetBaseType(), GetMethodFaultType());
   EXPECT_EQ(GetMethodFaultType()->GetBaseType(), GetType<DynamicData>());
}

TEST(TypeRegistry, ConcurrentFirstArrayTypeIsOneObject) {
   PlainType fresh(TypeRecord{4, "test.Count", "count", "pektl.version.version0"});
   const ArrayType *seen[4] = {};
   std::vector<std::thread> threads;
   for (auto &slot : seen) {
      threads.emplace_back([&fresh, &slot] { slot = fresh.GetArrayType(); });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (auto *s : seen) {
      EXPECT_EQ(s, seen[0]);
   }
   EXPECT_EQ(seen[0]->GetWsdlName(), "ArrayOfCount");
}

TEST(TypeSystemStartUp, CallbacksRunInOrderAtTheEndAndAtOnceAfterwards) {
   EXPECT_THAT(gCallbackOrder, ::testing::ElementsAre(1, 2));
   EXPECT_TRUE(gInitializedInCallback);
   InitTypeSystem();
   EXPECT_THAT(gCallbackOrder, ::testing::ElementsAre(1, 2));
   static bool ranAtOnce = false;
   RegisterInitCallback(nullptr, [] { ranAtOnce = true; });
   EXPECT_TRUE(ranAtOnce);
   EXPECT_FALSE(GetFssEnabled());
}

TEST(TypeSystemStartUp, FindAncestor) {
   const Type *gadget = GetType<Demo::Gadget>();
   const Version *v0 = GetVersion("demo.version.version0");
   const Version *v2 = GetVersion("demo.version.version2");
   EXPECT_EQ(Type::FindAncestor(gadget, nullptr), gadget);
   EXPECT_EQ(Type::FindAncestor(nullptr, v2), nullptr);
   EXPECT_EQ(Type::FindAncestor(gadget, v2), gadget);
   // Gadget came with version1; version0 knows only its parent.
   EXPECT_EQ(Type::FindAncestor(gadget, v0), GetType<Demo::Widget>());
   EXPECT_EQ(Type::FindAncestor(gadget, GetVersion("pektl.version.version0")), GetType<DynamicData>());
   PublicVersion stranger("test.version.none", "none", "1", "", "", 0, 0);
   EXPECT_EQ(Type::FindAncestor(gadget, &stranger), nullptr);
}

// --- Values -------------------------------------------------------------------------------

std::atomic<int> gLive{0};
std::atomic<int> gDestroyed{0};

class Counted : public DynamicData {
public:
   Counted() { ++gLive; }
   Counted(const Counted &other) : DynamicData(other) { ++gLive; }
   ~Counted() override {
      --gLive;
      ++gDestroyed;
   }
   Any *Clone() const override { return new Counted(*this); }
};

class CloneFails : public DynamicData {
public:
   Any *Clone() const override { throw Brask::InvalidStateException("no copy"); }
};

TEST(Values, ReferenceCounting) {
   Any::IncRef(nullptr);
   Any::DecRef(nullptr);
   auto *value = new Counted();
   EXPECT_EQ(value->GetRefCount(), 0u);
   {
      Brask::Ref<Any> a(value);
      Brask::Ref<Any> b(a);
      EXPECT_EQ(value->GetRefCount(), 2u);
   }
   EXPECT_EQ(gLive, 0);
}

TEST(Values, RacingLastReferencesDestroyOnce) {
   gDestroyed = 0;
   constexpr int kRounds = 100;
   for (int i = 0; i < kRounds; ++i) {
      Brask::Ref<Any> first(new Counted());
      Brask::Ref<Any> second(first);
      std::atomic<bool> go{false};
      std::thread t1([&] {
         while (!go) {
         }
         first.Reset();
      });
      std::thread t2([&] {
         while (!go) {
         }
         second.Reset();
      });
      go = true;
      t1.join();
      t2.join();
   }
   EXPECT_EQ(gDestroyed, kRounds);
   EXPECT_EQ(gLive, 0);
}

TEST(Values, CloneOfArraysAndPrimitives) {
   Brask::Ref<Primitive<int32_t>> seven(new Primitive<int32_t>(7));
   EXPECT_EQ(seven->Clone(), seven.GetPtr());

   Brask::Ref<DataArray<Demo::Key>> keys(new DataArray<Demo::Key>());
   auto *a = new Demo::Key();
   a->key = "a";
   auto *b = new Demo::Key();
   b->key = "b";
   keys->Append(a);
   keys->Append(nullptr);
   keys->Append(b);
   Brask::Ref<DataArray<Demo::Key>> copy(static_cast<DataArray<Demo::Key> *>(keys->Clone()));
   ASSERT_EQ(copy->GetLength(), 3u);
   EXPECT_NE(copy->Get(0), a);
   EXPECT_EQ(copy->Get(0)->key, "a");
   EXPECT_EQ(copy->Get(1), nullptr);
   EXPECT_NE(copy->Get(2), b);
   EXPECT_EQ(copy->Get(2)->key, "b");
   EXPECT_TRUE(AreEqual2(keys.GetPtr(), copy.GetPtr()));
   EXPECT_EQ(copy->GetType(), GetType<Demo::Key>()->GetArrayType());
}

TEST(Values, FailingElementCloneReleasesThePartialCopy) {
   Brask::Ref<DataArray<Any>> mixed(new DataArray<Any>());
   mixed->Append(new Counted());
   mixed->Append(new CloneFails());
   EXPECT_EQ(gLive, 1);
   EXPECT_THROW(mixed->Clone(), Brask::InvalidStateException);
   EXPECT_EQ(gLive, 1);
}

TEST(Values, TextForm) {
   Brask::Ref<Any> value(new Demo::Key());
   EXPECT_TRUE(std::regex_match(value->ToString(), std::regex(R"(\[N4Demo3KeyE:0x[0-9a-f]{16}\])")))
      << value->ToString();
}

TEST(Values, AsFormatterArguments) {
   Brask::Ref<MoRef> ref;
   MoRef::Get(ref, GetManagedType<Demo::HostSystem>(), "vm-42");
   EXPECT_EQ(Brask::FormatToString("value %1 and %2", ValueArg(ref.GetPtr()), ValueArg(nullptr)),
             "value 'demo.HostSystem:vm-42' and (null)");
}

TEST(Faults, MessageArrayIsMadeOnFirstGetButNotSet) {
   Brask::Ref<MethodFault> fault(new MethodFault());
   const DataProperty *messages = GetMethodFaultType()->FindProperty("faultMessage");
   ASSERT_NE(messages, nullptr);
   EXPECT_TRUE(messages->IsArray());
   EXPECT_TRUE(messages->IsOptional());
   Brask::Ref<Any> out;
   messages->GetAny(fault.GetPtr(), out);
   ASSERT_NE(out, nullptr);
   EXPECT_EQ(out.GetPtr(), fault->faultMessage.GetPtr());
   EXPECT_EQ(static_cast<Collection *>(out.GetPtr())->GetLength(), 0u);
   EXPECT_FALSE(messages->IsSet(fault.GetPtr()));
   EXPECT_EQ(messages->GetPointer(fault.GetPtr()), nullptr);

   fault->faultMessage->Append(new LocalizableMessage());
   EXPECT_TRUE(messages->IsSet(fault.GetPtr()));
   messages->SetAny(fault.GetPtr(), nullptr);
   EXPECT_EQ(out.GetPtr(), fault->faultMessage.GetPtr()) << "emptied, not dropped";
   EXPECT_EQ(fault->faultMessage->GetLength(), 0u);

   Brask::Ref<Any> wrong(new Demo::Key());
   EXPECT_THROW(messages->SetAny(fault.GetPtr(), wrong.GetPtr()), Brask::TypeMismatchException);
   const DataProperty *cause = GetMethodFaultType()->FindProperty("faultCause");
   EXPECT_THROW(cause->SetAny(fault.GetPtr(), wrong.GetPtr()), Brask::TypeMismatchException);
}

TEST(Faults, CloneIsDeep) {
   Brask::Ref<MethodFault> top(new RuntimeFault());
   top->msg = "top";
   top->faultCause = new Fault::SystemError();
   top->faultCause->faultCause = new MethodFault();
   Brask::Ref<MethodFault> copy(static_cast<MethodFault *>(top->Clone()));
   EXPECT_NE(copy.GetPtr(), top.GetPtr());
   EXPECT_NE(copy->faultCause.GetPtr(), top->faultCause.GetPtr());
   EXPECT_NE(copy->faultCause->faultCause.GetPtr(), top->faultCause->faultCause.GetPtr());
   EXPECT_EQ(copy->GetType(), GetRuntimeFaultType());
   EXPECT_EQ(copy->faultCause->GetType(), GetType<Fault::SystemError>());
   EXPECT_TRUE(AreEqual2(top.GetPtr(), copy.GetPtr()));

   Brask::Ref<MethodFault> bare(new MethodFault());
   Brask::Ref<MethodFault> bareCopy(static_cast<MethodFault *>(bare->Clone()));
   EXPECT_EQ(bareCopy->faultCause, nullptr);
   EXPECT_EQ(bareCopy->faultMessage, nullptr);
}

TEST(Faults, ExceptionsFollowTheFaultChain) {
   Brask::Ref<RuntimeFault> runtime(new RuntimeFault());
   try {
      runtime->Throw();
   } catch (const MethodFault::Exception &e) {
      EXPECT_EQ(e.GetMessage(), "Fault cause: pektl.RuntimeFault\n");
      EXPECT_EQ(e.GetFault(), runtime.GetPtr());
      EXPECT_NE(dynamic_cast<const RuntimeFault::Exception *>(&e), nullptr);
   }
   auto *derived = new Demo::Fault::Derived();
   derived->code = 7;
   Brask::Ref<MethodFault> held(derived);
   std::unique_ptr<Brask::Exception> made(held->CreateException());
   EXPECT_EQ(made->GetMessage(), "Fault cause: demo.fault.Derived\n");
   try {
      made->Throw();
   } catch (const Demo::Fault::Base::Exception &e) {
      EXPECT_EQ(static_cast<const Demo::Fault::Derived::Exception &>(e).GetFault()->code, 7);
   }
   EXPECT_THROW(held->ThrowFault(), RuntimeFault::Exception);
}

// --- Versions -----------------------------------------------------------------------------

TEST(Versions, LookupsByNamespaceAndKey) {
   const Version *byUri = FindVersionByUri("tamsk25");
   ASSERT_NE(byUri, nullptr);
   EXPECT_EQ(byUri->GetVersionId(), "2.5u2");
   EXPECT_TRUE(byUri->IsNamespaceDefault());
   const Version *internal = FindVersionByUri("internaltamsk25");
   ASSERT_NE(internal, nullptr);
   EXPECT_TRUE(internal->IsNotPublic());
   EXPECT_EQ(internal->GetPublicVersion(), byUri);
   EXPECT_EQ(byUri->GetInternalVersion(), internal);

   const Version *v6 = FindVersion("tamsk25", "6.0");
   ASSERT_NE(v6, nullptr);
   EXPECT_EQ(v6->GetName(), "demo.version.version2");
   EXPECT_EQ(FindVersion("internaltamsk25", "6.0"), v6->GetInternalVersion());
   EXPECT_EQ(FindVersion("tamsk25", ""), nullptr) << "the disabled version has no key";
   EXPECT_EQ(FindVersionByUri("nowhere"), nullptr);

   EXPECT_EQ(Version::GetWireNamespace(GetVersion("pektl.version.version0")), "tamsk25");
   EXPECT_EQ(v6->GetKey(), "tamsk25/6.0");
   EXPECT_EQ(v6->GetInternalVersion()->GetKey(), "internaltamsk25/6.0");
}

TEST(Versions, CompatibilityIsTransitiveAndSeenThroughTwins) {
   const Version *v0 = GetVersion("demo.version.version0");
   const Version *v2 = GetVersion("demo.version.version2");
   const Version *p0 = GetVersion("pektl.version.version0");
   EXPECT_TRUE(v2->IsCompatible(v0));
   EXPECT_TRUE(v2->IsCompatible(p0));
   EXPECT_FALSE(v0->IsCompatible(v2));
   EXPECT_TRUE(v2->GetInternalVersion()->IsCompatible(v0->GetInternalVersion()));
   std::vector<const Version *> list = v2->GetCompatibleVersions();
   ASSERT_FALSE(list.empty());
   EXPECT_EQ(list.front(), v2);
   EXPECT_EQ(v2->GetInternalVersion()->GetCompatibleVersions().front(), v2->GetInternalVersion());
   EXPECT_TRUE(v2->HasFlagBit1());
   EXPECT_EQ(v2->GetTaskType(), GetType<Demo::Task>());
   EXPECT_EQ(v0->GetTaskType(), nullptr);
}

TEST(Versions, TypesByWireName) {
   const Version *v2 = GetVersion("demo.version.version2");
   EXPECT_EQ(v2->FindType("Widget"), GetType<Demo::Widget>());
   EXPECT_EQ(v2->FindType("ArrayOfWidget"), GetType<Demo::Widget>()->GetArrayType());
   EXPECT_EQ(v2->FindType("DateTime"), GetType<Brask::DateTime>());
   EXPECT_EQ(v2->FindType("ArrayOfDateTime"), GetType<Brask::DateTime>()->GetArrayType());
   ExpectThrowMessage<Brask::NotFoundException>([&] { v2->FindType("Nothing"); }, "Object not found");
   EXPECT_EQ(v2->FindMethod("CloneVM_Task")->GetName(), "cloneVM");
   EXPECT_THROW(GetVersion("demo.version.version0")->FindMethod("CloneVM_Task"), Brask::NotFoundException);
}

TEST(Versions, UnknownNamesAfterLoading) {
   ExpectThrowMessage<Brask::NotFoundException>([] { GetVersion("demo.version.version9"); },
                                                "_GetPublicVersion: versionName = demo.version.version9");
   Brask::Ref<VersionMap> map(new VersionMap());
   EXPECT_EQ(map->GetVersionLocked("x.version.none"), nullptr);
   map->SetLoaded();
   EXPECT_THROW(map->GetVersionLocked("x.version.none"), Brask::NotFoundException);
}

TEST(Versions, NamespaceDefaults) {
   Brask::Ref<VersionMap> map(new VersionMap());
   map->AddVersion("x.version.v0", "x", "", "", "", kVersionReleased, 0);
   const PublicVersion *d1 = map->AddVersion("x.version.v1", "x", "1.0", "", "", 0, kVersionNamespaceDefault);
   map->AddVersion("x.version.v2", "x", "2.0", "", "", 0, 0);
   EXPECT_EQ(map->FindByUri("x"), d1) << "the default takes the namespace over";
   EXPECT_EQ(map->AddVersion("x.version.v1", "y", "9", "", "", 0, 0), d1) << "a known name is kept";
   ExpectThrowMessage<Brask::AlreadyExistsException>(
      [&] { map->AddVersion("x.version.v3", "x", "3.0", "", "", 0, kVersionNamespaceDefault); }, "Already Exists");
   map->RegisterVersionKeys();
   EXPECT_EQ(map->FindByKey("x", "2.0")->GetName(), "x.version.v2");
}

bool OnlyBeta(const std::string &name) { return name == "beta"; }

TEST(Versions, PruningMapsSwitchedOffFeaturesToTheDisabledVersion) {
   const VersionRecord versions[] = {
      {"f.version.v1", "f", "1.0", "", "", kVersionReleased, 0},
      {"f.version.alpha", "f", "1.1", "", "", kVersionFeature, 0},
      {"f.version.beta", "f", "1.2", "", "", kVersionFeature, 0},
      {"f.version.gamma", "f", "1.3", "", "", kVersionFeature, 0},
      {"f.version.disabled", "f", "", "", "", kVersionDisabled, 0},
   };
   PublicVersion *pub[5];
   InternalVersion *internal[5];
   const PackageRecord record = {"f", nullptr, kNoDependencies, versions, kNoPairs, pub, internal, 0, 5, 0, 0, 0, 0,
                                 0,   -1};
   Brask::Ref<VersionMap> map(new VersionMap());
   map->AddPackage(record);
   // beta is switched on but rests on alpha, which is off; gamma is off.
   map->AddCompatible("f.version.alpha", "f.version.v1", true);
   map->AddCompatible("f.version.beta", "f.version.beta", false);
   map->AddCompatible("f.version.beta", "f.version.alpha", true);
   map->AddCompatible("f.version.gamma", "f.version.v1", true);
   SetFeatureQuery(&OnlyBeta);
   map->PruneFeatureVersions();
   SetFeatureQuery(nullptr);
   EXPECT_THROW(QueryFeature("beta"), std::bad_function_call);
   SetFeatureQuery([](const std::string &) { return false; });
   const PublicVersion *disabled = map->GetVersionLocked("f.version.disabled");
   EXPECT_EQ(map->GetVersionLocked("f.version.alpha"), disabled);
   EXPECT_EQ(map->GetVersionLocked("f.version.beta"), disabled) << "through the chain";
   EXPECT_EQ(map->GetVersionLocked("f.version.gamma"), disabled);
   EXPECT_NE(map->GetVersionLocked("f.version.v1"), disabled);
   EXPECT_TRUE(disabled->IsCompatible(map->GetVersionLocked("f.version.v1")));
   const PackageEntry *entry = map->GetPackage(0);
   EXPECT_EQ(entry->featureEnd, entry->featureBegin);
   EXPECT_EQ(map->GetPackageIndex(entry), 0);
   EXPECT_EQ(map->GetPackageIndex(nullptr), 255);
}

}  // namespace
}  // namespace Pektra
