// The host-management API subset and the version-only packages as generated from their
// descriptions: versions on the shared wire namespace, types of every kind, fault families, nested
// types, links and a dispatcher.

#include <gtest/gtest.h>

#include "lorp/lorpTypes.h"
#include "pektlReflect/pektlReflectTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/tamskTypes.h"
#include "zarvapi/zarvapiTypes.h"

using namespace Pektra;

namespace {

// Both packages of versions are looked up in three ways here: by URI alone, by URI and version id,
// and by full name. The URI alone is ambiguous, since several versions share "tamsk25", so that
// lookup has to settle on the namespace default, which is version1 with the id "2.5u2".
TEST(TamskVersions, OnTheSharedWireNamespace) {
   const Version *byUri = FindVersionByUri("tamsk25");
   ASSERT_NE(byUri, nullptr);
   EXPECT_EQ(byUri->GetName(), "tamsk.version.version1");
   EXPECT_EQ(byUri->GetVersionId(), "2.5u2");
   EXPECT_TRUE(byUri->IsNamespaceDefault());
   const Version *six = FindVersion("tamsk25", "6.0");
   // ASSERT rather than EXPECT, because the lines after it dereference the pointer.
   ASSERT_NE(six, nullptr);
   EXPECT_EQ(six->GetName(), "tamsk.version.version10");
   // The internal twin has the same id under the namespace with "internal" in front, and the
   // comparison is by pointer: the lookup must return the same object that the public version
   // links to.
   EXPECT_EQ(FindVersion("internaltamsk25", "6.0"), six->GetInternalVersion());
   // These versions must agree on the flag and on the task type. The name is streamed into each
   // check because a failure in a loop would not tell which version broke it.
   for (const char *name : {"tamsk.version.version1", "tamsk.version.version10", "tamsk.version.v7_0",
                            "tamsk.version.stable", "tamsk.version.unstable", "tamsk.version.disabled"}) {
      const Version *v = GetVersion(name);
      EXPECT_TRUE(v->HasFlagBit1()) << name;
      EXPECT_EQ(v->GetTaskType(), GetType<Tamsk::Task>()) << name;
   }
   const Version *v7 = GetVersion("tamsk.version.v7_0");
   EXPECT_EQ(v7->GetVersionId(), "7.0");
   // Compatibility runs one way. The receiver is the newer side: 7.0 takes 6.0 and the base
   // package's version2, while 6.0 does not take 7.0.
   EXPECT_TRUE(v7->IsCompatible(six));
   EXPECT_TRUE(v7->IsCompatible(GetVersion("pektl.version.version2")));
   EXPECT_FALSE(six->IsCompatible(v7));
   // The task suffix: a task method is found by its wire name with and without "_Task".
   ManagedMethod *powerOn = v7->FindMethod("PowerOnVM_Task");
   // This lookup used the name with the suffix. The one on the virtual machine type below uses it
   // without, and both must end at the same ManagedMethod object.
   EXPECT_TRUE(powerOn->IsTask());
   EXPECT_EQ(powerOn->GetQualifiedName(), "tamsk.VirtualMachine.powerOnVM");
   EXPECT_EQ(GetManagedType<Tamsk::VirtualMachine>()->FindMethodByWsdlName("PowerOnVM"), powerOn);
   EXPECT_EQ(GetManagedType<Tamsk::HostSystem>()->FindMethodByWsdlName("QueryMemoryOverheadEx")->GetName(),
             "queryMemoryOverheadEx");
}

// Packages that bring versions of their own but are not pulled in by the host API still have to
// resolve by namespace and id.
TEST(TamskVersions, VersionOnlyPackages) {
   // The version-only packages register only when linked; reading their records links them (the
   // agent's API links the ones it imports by itself).
   EXPECT_STREQ(PektraGen::package_lorp.name, "lorp");
   EXPECT_STREQ(PektraGen::package_zarvapi.name, "zarvapi");
   EXPECT_STREQ(PektraGen::package_pektl_reflect.name, "pektl.reflect");
   struct Case {
      const char *uri;
      const char *id;
      const char *name;
   } cases[] = {{"lorp", "1.0", "lorp.version.version1"},
                {"zarva3", "1.0", "zarvapi.version.version1"},
                {"reflect", "1.0", "pektl.reflect.version.version1"}};
   // Each version must be reachable by its wire namespace and id, carry the expected full name,
   // and build on the base package's version2.
   for (const Case &c : cases) {
      const Version *v = FindVersion(c.uri, c.id);
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(v->GetName(), c.name);
      EXPECT_TRUE(v->IsCompatible(GetVersion("pektl.version.version2"))) << c.name;
   }
   // Within a package the unstable version takes everything the stable one has, so the receiver is
   // again the wider of the two.
   EXPECT_TRUE(GetVersion("lorp.version.unstable")->IsCompatible(GetVersion("lorp.version.stable")));
   // The wire namespace can differ from the package name: "pektl.reflect" travels as plain
   // "reflect".
   EXPECT_EQ(Version::GetWireNamespace(GetVersion("pektl.reflect.version.version1")), "reflect");
}

// The table ties three views of a type together: its dotted name, its kind, and the C++ class it
// was generated for. A type that is renamed, changes kind or moves to another class in the
// descriptions fails here.
TEST(TamskTypes, WireNamesKindsAndClasses) {
   struct Case {
      const char *name;
      uint32_t kind;
      const Type *type;
   } cases[] = {
      {"tamsk.AboutInfo", kKindDataObject, GetType<Tamsk::AboutInfo>()},
      {"tamsk.event.Event", kKindDataObject, GetType<Tamsk::Event::Event>()},
      {"tamsk.Task", kKindManagedObject, GetType<Tamsk::Task>()},
      {"tamsk.TaskManager", kKindManagedObject, GetType<Tamsk::TaskManager>()},
      {"tamsk.VirtualMachine", kKindManagedObject, GetType<Tamsk::VirtualMachine>()},
      {"tamsk.cluster.ConfigInfoEx", kKindDataObject, GetType<Tamsk::Cluster::ConfigInfoEx>()},
      {"tamsk.cluster.TeskVmConfigInfo", kKindDataObject, GetType<Tamsk::Cluster::TeskVmConfigInfo>()},
      {"tamsk.cluster.VmOrchestrationInfo", kKindDataObject, GetType<Tamsk::Cluster::VmOrchestrationInfo>()},
      {"tamsk.fault.InvalidLogin", kKindFault, GetType<Tamsk::Fault::InvalidLogin>()},
      {"tamsk.fault.QuiesceDatastoreIOForHAFailed", kKindFault, GetType<Tamsk::Fault::QuiesceDatastoreIOForHAFailed>()},
      {"tamsk.fault.Timedout", kKindFault, GetType<Tamsk::Fault::Timedout>()},
      {"tamsk.option.OptionValue", kKindDataObject, GetType<Tamsk::Option::OptionValue>()},
      {"tamsk.ProxyService.AccessMode", kKindEnum, GetType<Tamsk::ProxyService::AccessMode>()},
      {"tamsk.DiagnosticManager", kKindManagedObject, GetType<Tamsk::DiagnosticManager>()},
      {"tamsk.datastore.Info", kKindDataObject, GetType<Tamsk::Datastore::Info>()},
      {"tamsk.VirtualMachine.PowerState", kKindEnum, GetType<Tamsk::VirtualMachine::PowerState>()},
   };
   for (const Case &c : cases) {
      // Equality is by pointer, so the lookup by name and the lookup by C++ class must give one
      // shared Type object and not two equal descriptions.
      const Type *t = GetTypeMap()->GetType(c.name);
      EXPECT_EQ(t, c.type) << c.name;
      EXPECT_EQ(t->GetKind(), c.kind) << c.name;
      // All types in the table belong to the first version. A row for a type introduced later
      // would need its own expected version.
      EXPECT_EQ(t->GetVersion(), GetVersion("tamsk.version.version1")) << c.name;
   }
   EXPECT_EQ(GetManagedType<Tamsk::DiagnosticManager>()->FindMethod("browse")->GetQualifiedName(),
             "tamsk.DiagnosticManager.browse");
   // Wire names are unique within the version, nested types named with their scope.
   const Version *v1 = GetVersion("tamsk.version.version1");
   // The scope becomes part of the wire name without a dot, so tamsk.VirtualMachine.PowerState is
   // found as "VirtualMachinePowerState". A plain package is not added: tamsk.option.OptionValue
   // stays "OptionValue".
   EXPECT_EQ(v1->FindType("DatastoreInfo"), GetType<Tamsk::Datastore::Info>());
   EXPECT_EQ(v1->FindType("VirtualMachinePowerState"), GetType<Tamsk::VirtualMachine::PowerState>());
   EXPECT_EQ(v1->FindType("OptionValue"), GetType<Tamsk::Option::OptionValue>());
}

// Handlers that catch a family of faults depend on these ancestors. The ancestor is given by name
// and looked up in the type map, which also proves that the base type itself is registered.
TEST(TamskTypes, FaultFamilies) {
   struct Case {
      const DataObjectType *fault;
      const char *ancestor;
   } cases[] = {
      {GetDataObjectType<Tamsk::Fault::InsufficientCpuResourcesFault>(), "tamsk.fault.InsufficientResourcesFault"},
      {GetDataObjectType<Tamsk::Fault::NumVirtualCpusExceedsLimit>(), "tamsk.fault.InsufficientResourcesFault"},
      {GetDataObjectType<Tamsk::Fault::InvalidPowerState>(), "tamsk.fault.InvalidState"},
      {GetDataObjectType<Tamsk::Fault::TaskInProgress>(), "tamsk.fault.InvalidState"},
      {GetDataObjectType<Tamsk::Fault::QuiesceDatastoreIOForHAFailed>(), "tamsk.fault.ResourceInUse"},
      {GetDataObjectType<Tamsk::Fault::NoPermission>(), "pektl.fault.SecurityError"},
      {GetDataObjectType<Tamsk::Fault::CannotAccessVmConfig>(), "tamsk.fault.CannotAccessVmComponent"},
      {GetDataObjectType<Tamsk::Fault::AlreadyExists>(), "pektl.MethodFault"},
   };
   for (const Case &c : cases) {
      EXPECT_TRUE(c.fault->IsA(GetTypeMap()->GetType(c.ancestor))) << c.fault->GetName();
   }
   // The negative case keeps the two branches apart: an InvalidState is a declared method fault
   // and must not pass for a runtime fault.
   EXPECT_FALSE(GetDataObjectType<Tamsk::Fault::InvalidState>()->IsA(GetTypeMap()->GetType("pektl.RuntimeFault")));

   // Throwing a fault raises the Exception class nested in that fault's own class, so a handler
   // can select one fault type and reach its fields.
   Brask::Ref<Tamsk::Fault::InvalidKey> fault(new Tamsk::Fault::InvalidKey());
   fault->name = "vm-42";
   try {
      fault->Throw();
   } catch (const Tamsk::Fault::InvalidKey::Exception &e) {
      // The exception refers to the thrown object itself, which is why the field set before the
      // throw can be read from it.
      EXPECT_EQ(e.GetFault(), fault.GetPtr());
      EXPECT_EQ(e.GetFault()->name, "vm-42");
      // The text is built from the type's dotted name and ends in a line break. The field value
      // "vm-42" does not appear in it.
      EXPECT_EQ(e.GetMessage(), "Fault cause: tamsk.fault.InvalidKey\n");
   }
   Brask::Ref<Tamsk::Fault::InvalidPowerState> power(new Tamsk::Fault::InvalidPowerState());
   // A fresh fault must tell "not given" from a real power state, so the field starts unset and
   // the plain assignment below has to mark it as set.
   EXPECT_FALSE(power->existingState.isSet);
   power->existingState = Tamsk::VirtualMachine::PowerState::poweredOn;
   const DataProperty *existing = GetDataObjectType<Tamsk::Fault::InvalidPowerState>()->FindProperty("existingState");
   // Reflection returns an enum field as its wire name, not as its number.
   EXPECT_EQ(existing->GetEnum(power.GetPtr()), "poweredOn");
}

// Inheritance is checked across more than one level: the shutdown event is a power-off event and,
// through it, an Event.
TEST(TamskTypes, EventsAndTheirFields) {
   const DataObjectType *shutdown = GetDataObjectType<Tamsk::Event::VmShutdownOnIsolationEvent>();
   EXPECT_TRUE(shutdown->IsA(GetDataObjectType<Tamsk::Event::VmPowerOffOnIsolationEvent>()));
   EXPECT_TRUE(shutdown->IsA(GetDataObjectType<Tamsk::Event::Event>()));
   const auto &fields = shutdown->GetPropertyList();
   // The property list fixes the order in which fields are read and written, so both ends are
   // pinned: "key" first and the event's own "shutdownResult" last.
   EXPECT_EQ(fields[0]->GetName(), "key");
   EXPECT_EQ(fields.back()->GetName(), "shutdownResult");
   // A wire name that is a C++ keyword keeps its wire name and gets a member of its own.
   Brask::Ref<Tamsk::Event::VmEvent> event(new Tamsk::Event::VmEvent());
   // The value is set through the C++ member and read back through the field's wire name, which
   // proves that both reach the same storage.
   event->isTemplate = true;
   const DataProperty *templateField = GetDataObjectType<Tamsk::Event::VmEvent>()->FindProperty("template");
   ASSERT_NE(templateField, nullptr);
   EXPECT_TRUE(templateField->GetBool(event.GetPtr()));
   // These checks pin a value's position to its wire name. Inserting or reordering values in a
   // description shifts the positions and shows up here.
   EXPECT_EQ(GetEnumType<Tamsk::Event::VmTeskBeingResetEvent::ReasonCode>()->GetValueName(4), "guestOsCrashFailure");
   EXPECT_EQ(GetEnumType<Tamsk::ManagedEntity::Status>()->GetValueName(3), "red");
   EXPECT_EQ(GetEnumType<Tamsk::VirtualMachine::AppHeartbeatStatusType>()->GetValueName(2), "appStatusRed");
}

// The setters are static and take a plain Event pointer, so one EventEx is enough to test them
// all. Each call stores a new argument whose reference carries the given id and the entity's
// managed type.
TEST(TamskTypes, EventArgumentSetters) {
   Brask::Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
   Tamsk::Event::Event::SetHostArgument(event.GetPtr(), "host-17");
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), "vm-42");
   Tamsk::Event::Event::SetDatastoreArgument(event.GetPtr(), "ds-1");
   ASSERT_NE(event->host.GetPtr(), nullptr);
   // The first "host" is the event's argument, the second is the reference inside that argument.
   EXPECT_EQ(event->host->host->GetId(), "host-17");
   EXPECT_EQ(event->host->host->GetObjectType(), GetType<Tamsk::HostSystem>());
   // Only the reference is filled. The display name stays empty, and a caller that wants one has
   // to set it.
   EXPECT_TRUE(event->host->name.empty());
   EXPECT_EQ(event->vm->vm->GetObjectType(), GetType<Tamsk::VirtualMachine>());
   EXPECT_EQ(event->ds->datastore->GetId(), "ds-1");
   // The raw pointer is kept for the comparison below and stays valid as long as the event holds
   // this argument. Comparing pointers is stricter than comparing ids, since a setter that rebuilt
   // the argument would give a new object.
   Tamsk::Event::VmEventArgument *vm = event->vm.GetPtr();
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), "");
   EXPECT_EQ(event->vm.GetPtr(), vm) << "an empty id leaves the VM argument in place";
   // A nonempty id replaces the whole argument, so the pointer saved above must not be used after
   // this call.
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), "vm-43");
   EXPECT_EQ(event->vm->vm->GetId(), "vm-43");
}

// A linkable field holds the objects themselves, while a link field holds only their keys. Both
// are called "pnic" here, on different types, so the flags have to come from the field and not
// from its name.
TEST(TamskTypes, LinksAndSecrets) {
   const DataProperty *pnics = GetDataObjectType<Tamsk::Host::NetworkInfo>()->FindProperty("pnic");
   EXPECT_TRUE(pnics->IsLinkable());
   const DataProperty *switchPnics = GetDataObjectType<Tamsk::Host::OpaqueSwitch>()->FindProperty("pnic");
   EXPECT_TRUE(switchPnics->IsLink());
   EXPECT_TRUE(switchPnics->IsArray());
   Brask::Ref<Tamsk::Host::OpaqueSwitch> sw(new Tamsk::Host::OpaqueSwitch());
   // The getter must hand out a usable array even on a new object, and what is appended to it must
   // show up in the field itself.
   sw->GetPnic()->Append("key-vmnic0");
   EXPECT_EQ(sw->pnic->GetLength(), 1u);
   ManagedMethod *login = GetManagedType<Tamsk::SessionManager>()->FindMethod("login");
   // The size is asserted first because the next lines index parameters 1 and 2.
   ASSERT_EQ(login->GetParameters().size(), 3u);
   EXPECT_TRUE(login->GetParameters()[1]->IsSecret());
   EXPECT_TRUE(login->GetParameters()[2]->IsOptional());
}

// A task that records what the dispatcher passes to it. The starting values differ from what the
// tests send, so a call that never arrives is noticed: progress starts at -1, state at queued, and
// cancels at 0.
class FakeTask : public Tamsk::Task, public Brask::ObjectImpl {
public:
   MoRef *_GetMoRef() override { return nullptr; }
   // The same info object is handed out on each call, which lets a test recognise it by pointer.
   void GetInfo(Brask::Ref<Tamsk::TaskInfo> &result) override { result = info; }
   void Cancel() override { ++cancels; }
   void UpdateProgress(int32_t percentDone) override { progress = percentDone; }
   void SetState(Tamsk::TaskInfo::State s, Any *, MethodFault *fault) override {
      state = s;
      // Stored in a counted reference, since the argument list that owns the fault may be gone
      // when the test looks at it.
      lastFault = fault;
   }
   void UpdateDescription(LocalizableMessage *) override {}

   Brask::Ref<Tamsk::TaskInfo> info{new Tamsk::TaskInfo()};
   int cancels = 0;
   int32_t progress = -1;
   Tamsk::TaskInfo::State state = Tamsk::TaskInfo::State::queued;
   Brask::Ref<MethodFault> lastFault;
};

// The property provider tells task objects by the host API's task types.
TEST(TamskTypes, TasksAndTheTaskManagerAreTaskObjects) {
   InitTypeSystem();
   // One reference variable serves all three cases, each Get replacing what it held before.
   Brask::Ref<MoRef> ref;
   MoRef::Get(ref, GetManagedType<Tamsk::Task>(), "task-1");
   EXPECT_TRUE(IsTaskObject(ref.GetPtr()));
   MoRef::Get(ref, GetManagedType<Tamsk::TaskManager>(), "taskManager");
   EXPECT_TRUE(IsTaskObject(ref.GetPtr()));
   // The folder is the counterexample: being a managed object of the host API is not enough to
   // count as a task object.
   MoRef::Get(ref, GetManagedType<Tamsk::Folder>(), "folder-1");
   EXPECT_FALSE(IsTaskObject(ref.GetPtr()));
}

// Methods are invoked through their descriptions, by API name and with boxed arguments, and must
// arrive at the matching C++ member: "cancelTask" at Cancel, "setTaskState" at SetState.
TEST(TamskDispatch, TaskMethodsAndItsInfo) {
   Brask::Ref<FakeTask> task(new FakeTask());
   const ManagedObjectType *type = GetManagedType<Tamsk::Task>();
   MethodArgs args;
   Brask::Ref<Any> result;
   type->FindMethod("cancelTask")->Invoke(task.GetPtr(), args, result);
   EXPECT_EQ(task->cancels, 1);
   // The argument is boxed as int32_t because UpdateProgress takes that exact type. The explicit
   // conversion keeps the choice visible.
   MethodArgs progress{Box(int32_t(40))};
   type->FindMethod("updateProgress")->Invoke(task.GetPtr(), progress, result);
   EXPECT_EQ(task->progress, 40);
   // Arguments are matched by position: the new state, no result, then the fault. A null entry has
   // to hold the place of the absent result, or the fault would land in the wrong parameter.
   MethodArgs state{Brask::Ref<Any>(new Primitive<Tamsk::TaskInfo::State>(Tamsk::TaskInfo::State::error)), nullptr,
                    new Tamsk::Fault::Timedout()};
   type->FindMethod("setTaskState")->Invoke(task.GetPtr(), state, result);
   EXPECT_EQ(task->state, Tamsk::TaskInfo::State::error);
   ASSERT_NE(task->lastFault.GetPtr(), nullptr);
   EXPECT_EQ(task->lastFault->GetType(), GetType<Tamsk::Fault::Timedout>());
   // Goes straight to the generated dispatcher. Index 4 must end in GetInfo, which is proved by
   // getting back the very object that the fake task holds.
   PektraGen::mt_tamsk_Task.dispatcher(task.GetPtr(), 4, args, result, nullptr);
   EXPECT_EQ(result.GetPtr(), task->info.GetPtr());
   EXPECT_EQ(PektraGen::mt_tamsk_Task.nameLookup("info", 4), 0);
   EXPECT_EQ(GetEnumType<Tamsk::TaskInfo::State>()->GetValueName(2), "success");
}

}  // namespace
