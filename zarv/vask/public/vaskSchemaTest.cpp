// The agent's API package as generated from vask.json: registration, versions, data members,
// enumerations, faults, dispatchers and property lookup.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"

using namespace Pektra;

namespace {

// The dotted name that GetVersion takes. FindVersion takes the wire namespace and the id instead,
// which for this version is 1.0.
const char *const kVersion1 = "vask.version.version1";

// --- Registration and versions -------------------------------------------------------------

TEST(VaskSchema, LoadsFortyTypesAndTwoFaultsInRegistrationOrder) {
   // Positions matter, not just names: data objects stand at 0 to 26, enumerations at 27 to 33 and
   // managed types at 34 to 39. A type inserted in the middle shifts the fixed indexes used
   // further down in this test.
   const char *const order[] = {"vask.AgentVmInfo",
                                "vask.ClusterInfo",
                                "vask.ConfigInfoEx",
                                "vask.TeskVmConfigInfo",
                                "vask.DebugData",
                                "vask.DictionaryEntry",
                                "vask.HostInfo",
                                "vask.HostList",
                                "vask.HostVmDictionary",
                                "vask.KeyValue",
                                "vask.KvStore",
                                "vask.LockedDatastoreInfo",
                                "vask.LogsvcManager.LogInfo",
                                "vask.NotPlacedVmInfo",
                                "vask.PlacementRequest",
                                "vask.PlacementRequestEntry",
                                "vask.PlacementUpdate",
                                "vask.SimpleHostRecommendation",
                                "vask.SlaveInfo",
                                "vask.VirtualMachineMetadata",
                                "vask.VirtualMachineMetadataUpdate",
                                "vask.VmCompatMatrix",
                                "vask.VmCompatibility",
                                "vask.VmOrchestrationInfo",
                                "vask.VmProtectionList",
                                "vask.ClusterFileIODebugData",
                                "vask.DatastoreDebugData",
                                "vask.ClusterInfo.ClusterState",
                                "vask.DebugData.tags",
                                "vask.HostInfo.HostInfoState",
                                "vask.NotPlacedVmInfo.VmStatus",
                                "vask.PlacementType",
                                "vask.PlacementUpdate.PlacementRequestStatus",
                                "vask.SlaveInfo.SlaveState",
                                "vask.DebugManager",
                                "vask.RavikService",
                                "vask.HaService",
                                "vask.LogsvcManager",
                                "vask.ProfileManager",
                                "vask.ServiceInstance"};
   // Ties the list to the loop bound of 40, so that a name added here without changing the bound
   // stops the build instead of going unchecked.
   static_assert(sizeof(order) / sizeof(order[0]) == 40);
   ASSERT_EQ(sizeof(PektraGen::types_vask) / sizeof(PektraGen::types_vask[0]), 40u);
   for (size_t i = 0; i < 40; ++i) {
      // Stops the test at an empty slot, because the next line would read through the null
      // pointer.
      ASSERT_NE(PektraGen::types_vask[i], nullptr) << i;
      EXPECT_EQ(PektraGen::types_vask[i]->GetName(), order[i]) << i;
      // Compares addresses: the type map has to hand out the very object in the table, not an
      // equal one.
      EXPECT_EQ(GetTypeMap()->GetType(order[i]), PektraGen::types_vask[i]) << order[i];
   }
   ASSERT_EQ(sizeof(PektraGen::faultTypes_vask) / sizeof(PektraGen::faultTypes_vask[0]), 2u);
   EXPECT_EQ(PektraGen::faultTypes_vask[0]->GetName(), "vask.fault.FailoverAbort");
   EXPECT_EQ(PektraGen::faultTypes_vask[1]->GetName(), "vask.fault.NotAuthenticated");
   // The template lookups must lead to the same objects as the tables. Counting from 0,
   // RavikService is 35, LogInfo 12 and SlaveState 33.
   EXPECT_EQ(GetType<Vask::Fault::NotAuthenticated>(), PektraGen::faultTypes_vask[1]);
   EXPECT_EQ(GetType<Vask::RavikService>(), PektraGen::types_vask[35]);
   EXPECT_EQ(GetDataObjectType<Vask::LogsvcManager::LogInfo>(), PektraGen::types_vask[12]);
   EXPECT_EQ(GetEnumType<Vask::SlaveInfo::SlaveState>(), PektraGen::types_vask[33]);

   // One namespace entry for both loaders.
   VersionMap *map = GetVersionMap();
   PackageEntry *entry = map->FindPackageByWireNamespace("vask");
   ASSERT_NE(entry, nullptr);
   EXPECT_EQ(entry->name, "vask");
   // The package's own index slot and the search by wire namespace have to end at one entry; a
   // second entry for the same namespace would show up as a different address.
   EXPECT_EQ(map->GetPackage(*PektraGen::package_vask.indexSlot), entry);
}

TEST(VaskSchema, VersionsAndTheirParents) {
   struct Case {
      const char *name;
      const char *id;
   } cases[] = {{"vask.version.unstable", "u2FCC9"},
                {"vask.version.stable", "s49CCA"},
                {"vask.version.version1", "1.0"},
                {"vask.version.version0", "0.0"}};
   // Looks each version up by id and checks the dotted name it reports, so a swapped id is caught:
   // 1.0 must give version1 and 0.0 must give version0.
   for (const Case &c : cases) {
      const Version *v = FindVersion("vask", c.id);
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(v->GetName(), c.name);
      EXPECT_EQ(v->GetTaskType(), GetTypeMap()->GetType("tamsk.Task")) << c.name;
   }
   const Version *v1 = GetVersion(kVersion1);
   // Compatibility is asked of the newer version with the older one as argument. Version1 accepts
   // version0 and the two v7_0 versions of other packages, but not stable.
   EXPECT_TRUE(v1->IsCompatible(GetVersion("vask.version.version0")));
   EXPECT_TRUE(v1->IsCompatible(GetVersion("zarv.version.v7_0")));
   EXPECT_TRUE(v1->IsCompatible(GetVersion("tamsk.version.v7_0")));
   EXPECT_FALSE(v1->IsCompatible(GetVersion("vask.version.stable")));
   const Version *unstable = GetVersion("vask.version.unstable");
   for (const char *parent :
        {"lorp.version.stable", "lorp.version.unstable", "tamsk.version.stable", "tamsk.version.unstable",
         "zarv.version.stable", "zarv.version.unstable", "vask.version.version0"}) {
      EXPECT_TRUE(unstable->IsCompatible(GetVersion(parent))) << parent;
   }
   EXPECT_TRUE(GetVersion("vask.version.disabled")->IsDisabled());
   // Version 0.0 carries none of the package's types.
   EXPECT_NO_THROW(v1->FindType("VaskHostInfo"));
   // The same wire name that version1 resolves must raise NotFoundException in version0, rather
   // than give a null type.
   EXPECT_THROW(GetVersion("vask.version.version0")->FindType("VaskHostInfo"), Brask::NotFoundException);
   // FindMethod takes the wire name, in which the interface name is joined to the method name; the
   // qualified name keeps the dots and the lower-case method.
   EXPECT_EQ(v1->FindMethod("RavikServiceLogin")->GetQualifiedName(), "vask.RavikService.login");
}

TEST(VaskSchema, EveryTypeFieldParameterAndMethodIsOfVersion1) {
   const Version *v1 = GetVersion(kVersion1);
   // Joins the 40 types and 2 faults into one list of 42. Both bounds are written out, so they
   // have to change together with the tables.
   std::vector<const Type *> all(PektraGen::types_vask, PektraGen::types_vask + 40);
   all.insert(all.end(), PektraGen::faultTypes_vask, PektraGen::faultTypes_vask + 2);
   for (const Type *t : all) {
      EXPECT_EQ(t->GetVersion(), v1) << t->GetName();
      // The casts pick the further checks by kind: data objects have their fields checked, managed
      // types their methods. An enumeration matches neither and has just its own version checked.
      if (auto *data = dynamic_cast<const DataObjectType *>(t)) {
         std::vector<const DataProperty *> own;
         // Only a type's own fields are asked for. Inherited ones can come from another package,
         // as those of ConfigInfoEx do, and need not be of version1.
         data->GetOwnProperties(own);
         for (const DataProperty *f : own) {
            EXPECT_EQ(f->GetVersion(), v1) << t->GetName() << "." << f->GetName();
         }
      }
      if (auto *managed = dynamic_cast<const ManagedObjectType *>(t)) {
         std::vector<ManagedMethod *> methods;
         managed->GetMethods(methods, false);
         for (ManagedMethod *m : methods) {
            EXPECT_EQ(m->GetVersion(), v1) << m->GetQualifiedName();
            EXPECT_FALSE(m->IsTask()) << m->GetQualifiedName();
            for (const DataField *p : m->GetParameters()) {
               EXPECT_EQ(p->GetVersion(), v1) << m->GetQualifiedName() << " " << p->GetName();
            }
            // A method without a result has nothing to check here; the loop over the raw method
            // records below covers that case.
            if (m->GetResult()) {
               EXPECT_EQ(m->GetResult()->GetVersion(), v1) << m->GetQualifiedName();
            }
         }
      }
   }
   // The result record of a method without a result is of the framework's first version.
   for (const MethodRecord *methods :
        {PektraGen::methods_vask_DebugManager, PektraGen::methods_vask_RavikService, PektraGen::methods_vask_HaService,
         PektraGen::methods_vask_LogsvcManager, PektraGen::methods_vask_ProfileManager,
         PektraGen::methods_vask_ServiceInstance}) {
      // The record tables carry no count; a record with a null name ends each of them.
      for (const MethodRecord *m = methods; m->name; ++m) {
         EXPECT_STREQ(m->result.name, "result") << m->name;
         // A null result type marks a method that returns nothing, and its version name is then
         // the framework's. With a type present, as for a boolean answer, the name must be that of
         // version1.
         EXPECT_STREQ(m->result.versionName, m->result.type ? kVersion1 : "pektl.version.version0") << m->name;
      }
   }
}

TEST(VaskSchema, FieldFlagsAndWireNames) {
   // The parameters of login are the user, the password and the port, in that order. Only the
   // secret flag on index 1 tells the password from the user name, which is a plain string as
   // well.
   ManagedMethod *login = GetManagedType<Vask::RavikService>()->FindMethod("login");
   ASSERT_EQ(login->GetParameters().size(), 3u);
   EXPECT_FALSE(login->GetParameters()[0]->IsSecret());
   EXPECT_TRUE(login->GetParameters()[1]->IsSecret());
   EXPECT_EQ(login->GetParameters()[1]->GetName(), "password");
   EXPECT_TRUE(GetManagedType<Vask::HaService>()->FindMethod("login")->GetParameters()[1]->IsSecret());
   std::vector<const DataObjectType *> faults;
   login->GetFaults(faults);
   ASSERT_EQ(faults.size(), 1u);
   EXPECT_EQ(faults[0]->GetName(), "tamsk.fault.InvalidLogin");
   // This method's wire name equals its schema name, unlike login, whose wire name is
   // RavikServiceLogin.
   EXPECT_EQ(GetManagedType<Vask::RavikService>()->FindMethod("SetKvStore")->GetWsdlName(), "SetKvStore");
   EXPECT_TRUE(GetManagedType<Vask::RavikService>()->FindProperty("event")->IsReadOnly());
   // Wire names drop the dots and start each part with a capital: vask.LogsvcManager.LogInfo
   // becomes VaskLogsvcManagerLogInfo, and vask.DebugData.tags becomes VaskDebugDataTags although
   // tags is written in lower case.
   EXPECT_EQ(GetDataObjectType<Vask::LogsvcManager::LogInfo>()->GetWsdlName(), "VaskLogsvcManagerLogInfo");
   EXPECT_EQ(GetEnumType<Vask::DebugData::tags>()->GetWsdlName(), "VaskDebugDataTags");
   EXPECT_EQ(GetType<Vask::Fault::FailoverAbort>()->GetWsdlName(), "VaskFaultFailoverAbort");
   EXPECT_EQ(GetType<Vask::DebugManager>()->GetWsdlName(), "VaskDebugManager");
}

// --- Data objects ----------------------------------------------------------------------------

TEST(VaskData, HostInfoDefaultsAndTheMacArray) {
   Brask::Ref<Vask::HostInfo> host(new Vask::HostInfo());
   EXPECT_TRUE(host->hostId.empty());
   EXPECT_EQ(host->mac.GetPtr(), nullptr);
   EXPECT_FALSE(host->hostInfoState.isSet);
   EXPECT_EQ(host->calydPort, 0);
   const DataProperty *mac = GetDataObjectType<Vask::HostInfo>()->FindProperty("mac");
   // Has to come before GetMac, since the getter installs an array and the field would no longer
   // be null.
   EXPECT_FALSE(mac->IsSet(host.GetPtr()));
   Array<std::string> *array = host->GetMac();
   ASSERT_NE(array, nullptr);
   EXPECT_EQ(array->GetLength(), 0u);
   // The getter stores the array it makes in the field, so a second call returns the same one and
   // elements appended through either pointer end up in the object.
   EXPECT_EQ(host->mac.GetPtr(), array);
   EXPECT_EQ(host->GetMac(), array);
}

// Only the first call on an object creates the array, so each round takes a fresh host and lets
// four threads compete for that one creation. Twenty rounds give the race more chances to happen.
TEST(VaskData, RacingArrayGettersInstallOneArray) {
   for (int round = 0; round < 20; ++round) {
      Brask::Ref<Vask::HostInfo> host(new Vask::HostInfo());
      Array<std::string> *seen[4] = {};
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) {
         // The index is captured by value because the loop goes on changing it. Each thread writes
         // its own slot of seen, so the slots need no lock.
         threads.emplace_back([&, i] { seen[i] = host->GetMac(); });
      }
      for (std::thread &t : threads) {
         // The slots may be read only after all the threads are joined.
         t.join();
      }
      for (Array<std::string> *a : seen) {
         // A thread that loses the race must return the installed array, not one it made itself;
         // otherwise values appended through its pointer would be missing from the host.
         EXPECT_EQ(a, host->mac.GetPtr());
      }
   }
}

TEST(VaskData, AddressAndIsSetOfAHostArray) {
   Brask::Ref<Vask::HostList> list(new Vask::HostList());
   const DataObjectType *type = GetDataObjectType<Vask::HostList>();
   // The record's functions take a field index, where FindProperty takes a name. Index 2 is the
   // host array.
   const DataTypeRecord &record = PektraGen::dt_vask_HostList;
   list->GetHost();
   // An array that exists but is empty counts as unset and gives a null address, so calling the
   // getter alone does not make the field appear set.
   EXPECT_EQ(record.getPointer(list.GetPtr(), 2), nullptr);
   EXPECT_FALSE(record.isSet(list.GetPtr(), 2));
   list->GetHost()->Append(new Vask::HostInfo());
   EXPECT_EQ(record.getPointer(list.GetPtr(), 2), static_cast<const Any *>(list->host.GetPtr()));
   EXPECT_TRUE(type->FindProperty("host")->IsSet(list.GetPtr()));
   // Field 0 was not assigned in this test and still reports as set, unlike the array.
   EXPECT_TRUE(record.isSet(list.GetPtr(), 0));
}

// Fills nested objects two levels deep, clones the whole and then changes only the clone. Any
// object shared between the two would let a change reach the source.
TEST(VaskData, CopiesAreDeep) {
   Brask::Ref<Vask::VirtualMachineMetadata> source(new Vask::VirtualMachineMetadata());
   source->faultDomainId = "domain-1";
   source->dictionary = new Vask::HostVmDictionary();
   auto *entry = new Vask::DictionaryEntry();
   entry->index = 3;
   entry->name = "vm-42";
   source->dictionary->GetVms()->Append(entry);
   source->compatMatrix = new Vask::VmCompatMatrix();
   source->protectionList = new Vask::VmProtectionList();
   source->protectionList->GetVms()->Append(3);

   Brask::Ref<Vask::VirtualMachineMetadata> copy(static_cast<Vask::VirtualMachineMetadata *>(source->Clone()));
   EXPECT_NE(copy->dictionary.GetPtr(), source->dictionary.GetPtr());
   EXPECT_NE(copy->compatMatrix.GetPtr(), source->compatMatrix.GetPtr());
   EXPECT_NE(copy->protectionList.GetPtr(), source->protectionList.GetPtr());
   // The nested objects have different addresses by now, so equality must come from comparing
   // their contents.
   EXPECT_TRUE(copy->_IsEqual(source.GetPtr(), false));
   copy->dictionary->GetVms()->Get(0)->name = "vm-43";
   // GetHosts creates the array in the copy's dictionary. The source's hosts field must remain
   // null, which shows that the dictionaries are separate even for fields that were unset when
   // cloned.
   copy->dictionary->GetHosts()->Append(new Vask::DictionaryEntry());
   EXPECT_EQ(source->dictionary->GetVms()->Get(0)->name, "vm-42");
   EXPECT_EQ(source->dictionary->hosts.GetPtr(), nullptr);
   EXPECT_FALSE(copy->_IsEqual(source.GetPtr(), false));
}

TEST(VaskData, MetadataUpdateIsAMetadataWithItsListsLast) {
   const DataObjectType *update = GetDataObjectType<Vask::VirtualMachineMetadataUpdate>();
   EXPECT_TRUE(update->IsA(GetDataObjectType<Vask::VirtualMachineMetadata>()));
   const auto &fields = update->GetPropertyList();
   // The seven fields keep the inherited ones in front: protectionList is still at 4, and the two
   // lists of deleted entries follow at 5 and 6.
   ASSERT_EQ(fields.size(), 7u);
   EXPECT_EQ(fields[4]->GetName(), "protectionList");
   EXPECT_EQ(fields[5]->GetName(), "deletedHosts");
   EXPECT_EQ(fields[6]->GetName(), "deletedVms");
   Brask::Ref<Vask::VirtualMachineMetadata> base(new Vask::VirtualMachineMetadataUpdate());
   // The reference is of the base class, yet the object reports the derived type, so code that
   // holds a metadata record can tell an update from a full one.
   EXPECT_EQ(base->GetDataType(), update);
}

TEST(VaskData, ConfigInfoExPutsTheHostManagementFieldsFirst) {
   const auto &fields = GetDataObjectType<Vask::ConfigInfoEx>()->GetPropertyList();
   std::vector<const DataProperty *> base = GetDataObjectType<Tamsk::Cluster::ConfigInfoEx>()->GetPropertyList();
   // With an empty base list the loop below would check nothing and the size check would still
   // look plausible.
   ASSERT_GT(base.size(), 0u);
   // The base type's fields come first in their own order, and the five added here follow. The
   // first added one therefore sits at index base.size() and the last at base.size() + 4.
   ASSERT_EQ(fields.size(), base.size() + 5);
   for (size_t i = 0; i < base.size(); ++i) {
      EXPECT_EQ(fields[i]->GetName(), base[i]->GetName());
   }
   EXPECT_EQ(fields[base.size()]->GetName(), "faultDomainId");
   EXPECT_EQ(fields.back()->GetName(), "lodunFlattenSharesEnabled");
   EXPECT_TRUE(GetDataObjectType<Vask::ConfigInfoEx>()->IsA(GetDataObjectType<Tamsk::Cluster::ConfigInfoEx>()));
}

// Loose comparison is one-sided. A field that is set in the receiver and unset in the argument is
// skipped, so a equals b; the other way round, unset in the receiver and set in the argument, it
// counts as a difference.
TEST(VaskData, LooseEqualityIgnoresAnUnsetHostInfoState) {
   Brask::Ref<Vask::HostInfo> a(new Vask::HostInfo()), b(new Vask::HostInfo());
   a->hostId = b->hostId = "host-17";
   a->hostInfoState = "KNOWN";
   EXPECT_TRUE(a->_IsEqual(b.GetPtr(), true));
   EXPECT_FALSE(a->_IsEqual(b.GetPtr(), false));
   EXPECT_FALSE(b->_IsEqual(a.GetPtr(), true));
}

TEST(VaskData, DifferencesFollowTheFieldOrder) {
   Brask::Ref<Vask::HostInfo> a(new Vask::HostInfo()), b(new Vask::HostInfo());
   // Build is assigned before calydPort on purpose of the check: the report must list calydPort
   // first, following the type's field order and not the order of assignment.
   b->build = "build-2";
   b->calydPort = 902;
   ChangeCollector changes;
   a->_DiffProperties(b.GetPtr(), "host", changes);
   // Fields that are equal on both sides are left out. Each entry is the given prefix, a dot and
   // the field name.
   ASSERT_EQ(changes.changed.size(), 2u);
   EXPECT_EQ(changes.changed[0], "host.calydPort");
   EXPECT_EQ(changes.changed[1], "host.build");
}

TEST(VaskData, CompatMaskBitsAreCountedFromTheLeastSignificantBit) {
   Brask::Ref<Vask::VmCompatibility> c(new Vask::VmCompatibility());
   c->compatMask = Binary{0x00, 0x02};
   const Binary &mask = c->compatMask;
   // The host index picks byte host / 8 and bit host % 8. Host 9 gives byte 1, bit 1, and 0x02 >>
   // 1 is 1. Host 8 reads bit 0 of the same byte, which is 0, and host 1 reads byte 0, so swapped
   // bytes would be noticed. Two bytes cover hosts 0 to 15.
   auto compatible = [&](size_t host) { return (mask[host / 8] >> (host % 8)) & 1; };
   EXPECT_TRUE(compatible(9));
   EXPECT_FALSE(compatible(8));
   EXPECT_FALSE(compatible(1));
}

// --- Enumerations and faults -------------------------------------------------------------

TEST(VaskEnums, NamesAndNumbers) {
   const EnumType *slave = GetEnumType<Vask::SlaveInfo::SlaveState>();
   EXPECT_EQ(slave->GetValueName(1), "RAVIKUnreachable");
   EXPECT_EQ(slave->GetOrdinal("Dead"), 2);
   const EnumType *state = GetEnumType<Vask::HostInfo::HostInfoState>();
   EXPECT_EQ(state->GetValueName(1), "KNOWN");
   // Value names are case-sensitive, so text has to match the schema's spelling exactly.
   EXPECT_FALSE(state->IsValidName("Known"));
   EXPECT_TRUE(state->IsValidName("UNKNOWN"));
   // The enumeration type can also name a value it receives as an untyped box, reading the number
   // from the Primitive inside.
   Brask::Ref<Any> boxed(new Primitive<Vask::ClusterInfo::ClusterState>(Vask::ClusterInfo::ClusterState::Master));
   EXPECT_EQ(GetEnumType<Vask::ClusterInfo::ClusterState>()->GetValueNameOf(boxed.GetPtr()), "Master");
   // Fixes the number behind the name: inserting a value ahead of this one would change it.
   EXPECT_EQ(static_cast<int32_t>(Vask::PlacementType::FtReserveFailover), 4);
   EXPECT_EQ(GetEnumType<Vask::DebugData::tags>()->GetOrdinal("ClusterFileIO_ReadsFail"), 1);
}

TEST(VaskFaults, AThrownFaultCarriesTheSameObject) {
   Brask::Ref<Vask::Fault::FailoverAbort> fault(new Vask::Fault::FailoverAbort());
   // The fault's own msg does not show in the exception's text, which is built from the fault's
   // type name. A handler that wants msg has to go through GetFault.
   fault->msg = "user powered the VM off";
   try {
      fault->Throw();
   } catch (const Vask::Fault::FailoverAbort::Exception &e) {
      EXPECT_EQ(e.GetFault(), fault.GetPtr());
      EXPECT_EQ(e.GetMessage(), "Fault cause: vask.fault.FailoverAbort\n");
   }
   // CreateException gives the caller an exception to own without throwing it; it refers to the
   // same fault object, not to a copy.
   std::unique_ptr<Brask::Exception> made(fault->CreateException());
   EXPECT_EQ(static_cast<MethodFault::Exception *>(made.get())->GetFault(), fault.GetPtr());
   Brask::Ref<Vask::Fault::NotAuthenticated> denied(new Vask::Fault::NotAuthenticated());
   EXPECT_TRUE(denied->GetDataType()->IsA(GetTypeMap()->GetType("pektl.fault.SecurityError")));
   // The exception classes follow the inheritance of the faults, so a handler for SecurityError
   // also catches NotAuthenticated.
   EXPECT_THROW(denied->Throw(), Pektra::Fault::SecurityError::Exception);
}

// --- Dispatchers and property lookup -------------------------------------------------------

class FakeService : public Vask::RavikService, public Brask::ObjectImpl {
public:
   // Builds the reference on first use and keeps it in _ref, so the bare pointer returned stays
   // valid as long as the fake holds it.
   MoRef *_GetMoRef() override {
      if (!_ref) {
         MoRef::Get(_ref, GetManagedType(), "ravikService");
      }
      return _ref.GetPtr();
   }
   void GetDebugManager(Brask::Ref<MoRef> &result) override {
      calls.push_back("debugManager");
      // The namespace is spelled out because the class has a GetManagedType member of its own,
      // used in _GetMoRef, which hides the free template of that name.
      MoRef::Get(result, Pektra::GetManagedType<Vask::DebugManager>(), "debugManager");
   }
   void GetAbout(Brask::Ref<Tamsk::AboutInfo> &) override { calls.push_back("about"); }
   void GetServerTime(Brask::DateTime &) override { calls.push_back("serverTime"); }
   void GetSlave(Brask::Ref<DataArray<Vask::SlaveInfo>> &) override { calls.push_back("slave"); }
   void GetClusterState(std::string &result) override { result = "Master"; }
   void GetProtectedVm(Brask::Ref<Array<std::string>> &) override {}
   void GetVmUnprotectRequest(Brask::Ref<Array<std::string>> &) override {}
   void GetLockedDatastore(Brask::Ref<DataArray<Vask::LockedDatastoreInfo>> &) override {}
   void GetEvent(Brask::Ref<DataArray<Tamsk::Event::Event>> &) override {}
   void GetVmPlacementRequest(Brask::Ref<Vask::PlacementRequest> &) override {}
   void GetProfileManager(Brask::Ref<MoRef> &) override {}
   void GetProfiler(Brask::Ref<MoRef> &) override { calls.push_back("profiler"); }
   // Records the user and the port and leaves the password unnamed, so the call list shows that
   // arguments arrive in their places: "login zarvuser 902".
   void RavikServiceLogin(const std::string &user, const std::string &, int32_t port) override {
      calls.push_back("login " + user + " " + std::to_string(port));
   }
   void RavikServiceLogout() override {}
   // A null host list is a legal argument and gets its own entry, which lets a test tell it from a
   // real list. The optional id is kept for checking afterwards.
   void SetHostList(Vask::HostList *hostList, const Optional<std::string> &hostId) override {
      calls.push_back(hostList ? "setHostList" : "setHostList null");
      lastHostId = hostId;
   }
   void RetrieveHostList(Brask::Ref<Vask::HostList> &) override {}
   void SetVmMetadata(Vask::VirtualMachineMetadata *) override {}
   void SetPlacementUpdate(Vask::PlacementUpdate *) override {}
   void SetHeartBeat() override {}
   void SetClusterViewMismatch() override {}
   void SetClusterConfig(Vask::ConfigInfoEx *) override {}
   void RetrieveClusterInfo(Brask::Ref<Vask::ClusterInfo> &result) override { result = new Vask::ClusterInfo(); }
   void SetKvStore(Vask::KvStore *, bool) override {}
   void DumpDebugInfo(const Optional<std::string> &filename) override {
      calls.push_back("dumpDebugInfo");
      lastFilename = filename;
   }
   void MarkFT(const std::string &) override {}
   void MarkFTDone(const std::string &) override {}
   void SetDatastoreDisabled(const std::string &) override {}
   void UnsetDatastoreDisabled(const std::string &) override {}
   void MarkSGlimov(const std::string &) override {}
   void MarkSGlimovDone(const std::string &) override {}
   void RavikServiceShutdown() override {}

   std::vector<std::string> calls;
   // Both optionals start with a value. Finding one unset after a call therefore proves that the
   // dispatcher passed an unset optional, and not merely that nothing was written.
   Optional<std::string> lastHostId{"unchanged"};
   Optional<std::string> lastFilename{"unchanged"};

private:
   Brask::Ref<MoRef> _ref;
};

class FakeDebugManager : public Vask::DebugManager, public Brask::ObjectImpl {
public:
   // The tests hand this object straight to a dispatcher, so it gets by without a reference.
   MoRef *_GetMoRef() override { return nullptr; }
   void EnableTag(const std::string &, Vask::DebugData *) override {}
   void DisableTag(const std::string &) override {}
   // True for one tag and false for the rest, so that both boolean answers can be produced.
   bool IsTagEnabled(const std::string &tag) override { return tag == "ClusterFileIO_ReadsFail"; }
   void GetTagData(const std::string &, Brask::Ref<Vask::DebugData> &) override {}
   void Reset() override {}
};

// Calls a type's dispatcher directly, with a null last argument. The arguments are taken by value
// so that tests can write them as a braced list, while the dispatcher still receives a named
// variable.
void Dispatch(const ManagedTypeRecord &record, ManagedObject *target, uint32_t index, MethodArgs args,
              Brask::Ref<Any> &result) {
   record.dispatcher(target, index, args, result, nullptr);
}

// One numbering covers all members: the 19 methods of RavikService take 0 to 18 and its 12
// properties 19 to 30. Property number 4, clusterState, is therefore 19 + 4 = 23.
TEST(VaskDispatch, NumbersCountMethodsThenProperties) {
   Brask::Ref<FakeService> service(new FakeService());
   Brask::Ref<Any> result;
   Dispatch(PektraGen::mt_vask_RavikService, service.GetPtr(), 19, {}, result);
   ASSERT_EQ(service->calls.size(), 1u);
   EXPECT_EQ(service->calls[0], "debugManager");
   auto *ref = dynamic_cast<MoRef *>(result.GetPtr());
   ASSERT_NE(ref, nullptr);
   EXPECT_EQ(ref->GetId(), "debugManager");
   Dispatch(PektraGen::mt_vask_RavikService, service.GetPtr(), 30, {}, result);
   EXPECT_EQ(service->calls.back(), "profiler");
   Dispatch(PektraGen::mt_vask_RavikService, service.GetPtr(), 0,
            {Box(std::string("zarvuser")), Box(std::string("secret")), Box(int32_t(902))}, result);
   EXPECT_EQ(service->calls.back(), "login zarvuser 902");
   // A method that returns nothing leaves the result null.
   EXPECT_EQ(result.GetPtr(), nullptr);
   Dispatch(PektraGen::mt_vask_RavikService, service.GetPtr(), 23, {}, result);
   EXPECT_EQ(NarrowValue<Primitive<std::string>>(result.GetPtr())->GetValue(), "Master");

   // The member table names what each number dispatches to.
   EXPECT_EQ(PektraGen::mt_vask_RavikService.memberTable[19]->GetProperty()->GetName(), "debugManager");
   EXPECT_EQ(PektraGen::mt_vask_RavikService.memberTable[18]->GetName(), "shutdown");
   // ServiceInstance has logsvcManager at 2, and its property lookup gives 0 for the same name, so
   // two methods come before it.
   EXPECT_EQ(PektraGen::mt_vask_ServiceInstance.memberTable[2]->GetProperty()->GetName(), "logsvcManager");
}

TEST(VaskDispatch, ArgumentsAreCheckedBeforeTheCall) {
   Brask::Ref<FakeService> service(new FakeService());
   Brask::Ref<Any> result;
   try {
      // Number 2 is SetHostList, which takes a HostList first. The wrong object must be refused
      // before the service is entered, hence the empty call list checked after the handler.
      Dispatch(PektraGen::mt_vask_RavikService, service.GetPtr(), 2, {new Vask::KvStore()}, result);
      ADD_FAILURE() << "no type mismatch";
   } catch (const Brask::TypeMismatchException &e) {
      EXPECT_NE(e.GetMessage().find("HostList"), std::string::npos) << e.GetMessage();
   }
   EXPECT_TRUE(service->calls.empty());
   // Null passes the type check for an object argument, and the optional id that was left off the
   // end arrives unset instead of causing an error.
   Dispatch(PektraGen::mt_vask_RavikService, service.GetPtr(), 2, {nullptr}, result);
   EXPECT_EQ(service->calls.back(), "setHostList null");
   EXPECT_FALSE(service->lastHostId.isSet);
   Dispatch(PektraGen::mt_vask_RavikService, service.GetPtr(), 2, {new Vask::HostList(), Box(std::string("host-17"))},
            result);
   EXPECT_EQ(service->calls.back(), "setHostList");
   EXPECT_EQ(service->lastHostId.value, "host-17");
   // Number 11 has a single parameter, an optional one, so an empty argument list is enough.
   Dispatch(PektraGen::mt_vask_RavikService, service.GetPtr(), 11, {}, result);
   EXPECT_EQ(service->calls.back(), "dumpDebugInfo");
   EXPECT_FALSE(service->lastFilename.isSet);

   // A served object of another interface is refused naming the dispatcher's.
   Brask::Ref<FakeDebugManager> debug(new FakeDebugManager());
   try {
      // The target is checked as well as the arguments: number 1 takes none, so the mismatch can
      // come only from the object, which does not implement RavikService.
      Dispatch(PektraGen::mt_vask_RavikService, debug.GetPtr(), 1, {}, result);
      ADD_FAILURE() << "no type mismatch";
   } catch (const Brask::TypeMismatchException &e) {
      EXPECT_NE(e.GetMessage().find("RavikService"), std::string::npos) << e.GetMessage();
   }
}

TEST(VaskDispatch, BooleanResultsAreTheSharedBoxes) {
   Brask::Ref<FakeDebugManager> debug(new FakeDebugManager());
   Brask::Ref<Any> result;
   Dispatch(PektraGen::mt_vask_DebugManager, debug.GetPtr(), 2, {Box(std::string("ClusterFileIO_ReadsFail"))}, result);
   // Compares addresses, not values: the dispatcher must return the shared box for true or false
   // and not allocate a new one for each answer.
   EXPECT_EQ(result.GetPtr(), GetBoxedBool(true));
   Dispatch(PektraGen::mt_vask_DebugManager, debug.GetPtr(), 2, {Box(std::string("other"))}, result);
   EXPECT_EQ(result.GetPtr(), GetBoxedBool(false));
}

// A stub over an adapter that answers every call with one boxed boolean, recording the calls.
class BoolAnswerAdapter : public StubAdapter, public Brask::ObjectImpl {
public:
   explicit BoolAnswerAdapter(bool answer) : answer(answer) {}
   // Notes the object id, the method name and the first argument. The argument is cast to a string
   // without a check, so this adapter suits only methods whose first parameter is a string; with
   // no arguments, at(0) throws.
   void InvokeMethod(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *,
                     Brask::Ref<Any> &result) override {
      calls.push_back(moRef->GetId() + " " + method->GetName() + " " +
                      static_cast<Primitive<std::string> *>(args.at(0).GetPtr())->GetValue());
      result = GetBoxedBool(answer);
   }
   // Answers at once through the synchronous path, so the result is ready on return.
   void InvokeMethodAsync(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                          Brask::Ref<Any> &result) override {
      InvokeMethod(moRef, method, args, context, result);
   }
   std::string GetServerGuid() const override { return ""; }
   bool answer;
   std::vector<std::string> calls;
};

TEST(VaskStubs, IsTagEnabledUnboxesTheAnswer) {
   // Both answers are tried, because a stub that returned a constant would pass with just one of
   // them.
   for (bool answer : {true, false}) {
      Brask::Ref<BoolAnswerAdapter> adapter(new BoolAnswerAdapter(answer));
      Brask::Ref<ManagedObject> stub;
      // The stub is made from the type record and comes back as a plain ManagedObject; the cast
      // that follows shows that it implements the DebugManager interface.
      GetManagedType<Vask::DebugManager>()->CreateStub("debug-1", adapter.GetPtr(), nullptr, stub);
      auto *debug = dynamic_cast<Vask::DebugManager *>(stub.GetPtr());
      ASSERT_NE(debug, nullptr);
      EXPECT_EQ(debug->IsTagEnabled("ClusterFileIO_ReadsFail"), answer);
      ASSERT_EQ(adapter->calls.size(), 1u);
      // The stub must send the schema's method name, isTagEnabled with a small i, and not the C++
      // name, along with the object id it was created for.
      EXPECT_EQ(adapter->calls[0], "debug-1 isTagEnabled ClusterFileIO_ReadsFail");
   }
}

TEST(VaskDispatch, PropertyLookupIsExact) {
   // Lookup counts properties alone, from 0, without the methods in front: profiler is 11 here,
   // while its dispatch number is 19 + 11 = 30.
   PropertyLookupFn lookup = PektraGen::mt_vask_RavikService.nameLookup;
   ASSERT_NE(lookup, nullptr);
   const char *const names[] = {"debugManager",
                                "about",
                                "serverTime",
                                "slave",
                                "clusterState",
                                "protectedVm",
                                "vmUnprotectRequest",
                                "lockedDatastore",
                                "event",
                                "vmPlacementRequest",
                                "profileManager",
                                "profiler"};
   for (int32_t i = 0; i < 12; ++i) {
      // The length is passed separately, and it has to be the exact length of the name.
      EXPECT_EQ(lookup(names[i], static_cast<uint32_t>(strlen(names[i]))), i) << names[i];
   }
   // Near misses: a different first letter case, one letter too many, and a mere beginning of
   // profileManager. Matching by prefix or without regard to case would accept one of them.
   struct Miss {
      const char *name;
   } misses[] = {{"DebugManager"}, {"debugManagers"}, {"profile"}, {""}};
   for (const Miss &m : misses) {
      // A miss is -1 in the signed result, which reads as 0xffffffff once cast to unsigned. It has
      // to be tested for before the result is used as an index.
      EXPECT_EQ(static_cast<uint32_t>(lookup(m.name, static_cast<uint32_t>(strlen(m.name)))), 0xffffffffu) << m.name;
   }
   EXPECT_EQ(PektraGen::mt_vask_ServiceInstance.nameLookup("logsvcManager", 13), 0);
   // The lookup pointer can be null, as it is for DebugManager, so a caller has to check it before
   // calling.
   EXPECT_EQ(PektraGen::mt_vask_DebugManager.nameLookup, nullptr);
}

}  // namespace
