// The FT partner from a pair's configuration paths, and the FT and configuration rules of the VM
// monitor.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/halVmMonitorTestSupport.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Vask::HalVmMonitor;
using Vask::Notifications::VmStateChange;
using Pu32 = Pektra::Optional<uint32_t>;

// The host path form of "[ds1] vm-42/vm-42.vmx", with the fixture's URL for ds1 in front. The
// expected partners and log lines are built around it.
const std::string kOwn = "/vmfs/volumes/ds1/vm-42/vm-42.vmx";

Ref<Pektra::Array<std::string>> Paths(const std::vector<std::string> &paths) {
   return Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(paths));
}

// Gives each test a datastore monitor that knows ds1 and ds2, and a capture of the "Invt" log. The
// monitor and the logger level are process-wide, so both are set up in the constructor and put
// back in the destructor.
class FtInfoTest : public ZarvTesting::AppTest {
protected:
   FtInfoTest() {
      Pektra::InitTypeSystem();
      // The expected lines include verbose ones, which LogIfEnabled writes only when the level
      // lets them through.
      Brask::Service::SetLoggerLevel("Invt", "trivia", false);
      Vask::HalDsMonitor &datastores = Vask::HalDsMonitor::GetInstance();
      // Starts from an empty table, so datastores left by an earlier test cannot decide a
      // conversion.
      datastores.Reset();
      Ref<Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>> pairs(
         new Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>());
      for (const char *name : {"ds1", "ds2"}) {
         Ref<Tamsk::Vm::ConfigInfo::DatastoreUrlPair> pair(new Tamsk::Vm::ConfigInfo::DatastoreUrlPair());
         pair->name = name;
         // Maps "[ds2] a/a.vmx" to "/vmfs/volumes/ds2/a/a.vmx". No other name is registered, which
         // lets the cases with ds9 show that no lookup happens.
         pair->url = std::string("/vmfs/volumes/") + name;
         pairs->Append(pair.GetPtr());
      }
      datastores.UpdateDatastoreUrls(pairs.GetPtr());
      // Drops whatever the setup itself logged, so a test sees only lines from the code it calls.
      capture_.Clear();
   }
   ~FtInfoTest() override {
      Vask::HalDsMonitor::GetInstance().Reset();
      Brask::Service::SetLoggerLevel("Invt", "info", false);
   }

   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Invt"); }

   // paths may be an empty reference, which stands for an ftInfo that came without configPaths.
   static Ref<Tamsk::Vm::FaultToleranceConfigInfo> Info(int32_t role, Ref<Pektra::Array<std::string>> paths) {
      Ref<Tamsk::Vm::FaultToleranceConfigInfo> info(new Tamsk::Vm::FaultToleranceConfigInfo());
      info->role = role;
      info->configPaths = paths;
      return info;
   }

   // As a member it exists before the constructor body runs, so the Clear() there is valid.
   Brask::Service::LogCapture capture_{{"Invt"}};
};

// Each case fixes the return value, the partner and the exact log lines, so a reworded message or
// an extra line fails as well. The cases follow the order of the checks in ComputeFtPairConfig:
// count, identical, empty, then one or two directories.
TEST_F(FtInfoTest, PartnerFromThePairsPaths) {
   struct Case {
      const char *name;
      Ref<Pektra::Array<std::string>> paths;
      bool result;
      std::string partner;
      std::vector<std::string> errors;
      std::vector<std::string> warnings;
   };
   const std::string fewer = "Invalid configPathArray: less than two elements. Return empty ftPairConfig.";
   const std::vector<Case> cases = {
      {"null", Ref<Pektra::Array<std::string>>(), false, "", {}, {fewer}},
      {"one", Paths({"[ds1] vm-42/vm-42.vmx"}), false, "", {}, {fewer}},
      {"three", Paths({"[ds1] a/a.vmx", "[ds1] b/b.vmx", "[ds1] c/c.vmx"}), false, "", {}, {fewer}},
      {"identical after trimming",
       Paths({" [ds1] vm-42/vm-42.vmx\t", "[ds1] vm-42/vm-42.vmx\r\n"}),
       false,
       "",
       {"Invalid configPathArray: identical path [ds1] vm-42/vm-42.vmx. Return empty ftPairConfig"},
       {}},
      {"one empty",
       Paths({" ", "[ds1] vm-42/vm-42.vmx"}),
       false,
       "",
       {"Invalid configPathArray with empty path: (, [ds1] vm-42/vm-42.vmx). Return empty ftPairConfig"},
       {}},
      // One directory: the own path's file name is swapped, without a datastore lookup.
      {"same directory, first is own",
       Paths({"[ds9] vm-42/vm-42.vmx", "[ds9] vm-42/vm-42-secondary.vmx"}),
       true,
       "/vmfs/volumes/ds1/vm-42/vm-42-secondary.vmx",
       {},
       {}},
      {"same directory, second is own",
       Paths({"[ds9] vm-42/vm-42-secondary.vmx", "[ds9] vm-42/vm-42.vmx"}),
       true,
       "/vmfs/volumes/ds1/vm-42/vm-42-secondary.vmx",
       {},
       {}},
      {"same directory, no match",
       Paths({"[ds1] vm-7/vm-7.vmx", "[ds1] vm-7/vm-8.vmx"}),
       false,
       "",
       {"Invalid configPathArray: no match for " + kOwn},
       {}},
      // Two directories: both converted, the one that is not own is the partner.
      {"two directories",
       Paths({"[ds2] vm-42-ft/vm-42.vmx", "[ds1] vm-42/vm-42.vmx"}),
       true,
       "/vmfs/volumes/ds2/vm-42-ft/vm-42.vmx",
       {},
       {}},
      {"two directories, neither own", Paths({"[ds2] a/a.vmx", "[ds2] b/b.vmx"}), false, "", {}, {}},
      {"malformed datastore path",
       Paths({"ds2 a/a.vmx", "[ds1] vm-42/vm-42.vmx"}),
       false,
       "",
       {"Invalid dsPath: ds2 a/a.vmx",
        "Exception parsing configPathArray for VM " + kOwn + ". Return empty ftPairConfig."},
       {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      capture_.Clear();
      // A leftover value proves that out is cleared on the failing paths too, where an empty
      // partner is expected.
      std::string partner = "stale";
      // For the "null" case GetPtr() gives a null pointer, which must be answered with the same
      // warning as a wrong count.
      EXPECT_EQ(HalVmMonitor::ComputeFtPairConfig(kOwn, c.paths.GetPtr(), partner), c.result);
      EXPECT_EQ(partner, c.partner);
      // The case where neither of two directories is own expects no line at all, in contrast to
      // the single-directory case, which reports an error.
      EXPECT_EQ(Lines(kLogError), c.errors);
      EXPECT_EQ(Lines(kLogWarning), c.warnings);
   }
}

TEST_F(FtInfoTest, RoleCheckpointKindAndPartner) {
   // A null ftInfo: not FT; the partner is left alone.
   Ref<VmStateChange> change(new VmStateChange());
   // Set beforehand to show that a null info does not touch the partner, unlike a null
   // "config.ftInfo" in HandleFtInfoChange, which sets it to null.
   change->_ftPaircfg.SetValue("kept");
   EXPECT_TRUE(HalVmMonitor::ParseFtInfo(kOwn, nullptr, *change));
   EXPECT_EQ(change->_type, Pu32(Vask::Inventory::Vm::kNonFt));
   EXPECT_FALSE(change->_isCptFt.IsSet());
   EXPECT_EQ(change->_ftPaircfg, Vask::TriState<std::string>("kept"));
   EXPECT_EQ(Lines(kLogWarning), std::vector<std::string>{"Missing ftInfo. ftInfo is null for " + kOwn});

   // One directory: a primary without checkpoints.
   change = new VmStateChange();
   EXPECT_TRUE(HalVmMonitor::ParseFtInfo(
      kOwn, Info(1, Paths({"[ds1] vm-42/vm-42.vmx", "[ds1] vm-42/vm-42-2.vmx"})).GetPtr(), *change));
   EXPECT_EQ(change->_type, Pu32(Vask::Inventory::Vm::kFtPrimary));
   // Both directories are "[ds1] vm-42", so the kind is known and false. Checking IsSet() first
   // tells that apart from the unset state, for which IsTrue() would not hold either.
   EXPECT_TRUE(change->_isCptFt.IsSet());
   EXPECT_FALSE(change->_isCptFt.IsTrue());
   // Only the file name is exchanged: own up to its last "/" plus "vm-42-2.vmx".
   EXPECT_EQ(change->_ftPaircfg, Vask::TriState<std::string>("/vmfs/volumes/ds1/vm-42/vm-42-2.vmx"));

   // Only a leading blank differs: the untrimmed directories differ, the trimmed paths do not.
   change = new VmStateChange();
   // Fails because the trimmed entries are equal. The checks below show what was already written
   // to change by then: the type and the checkpoint kind, but not the partner.
   EXPECT_FALSE(HalVmMonitor::ParseFtInfo(
      kOwn, Info(2, Paths({" [ds1] vm-42/vm-42.vmx", "[ds1] vm-42/vm-42.vmx"})).GetPtr(), *change));
   EXPECT_EQ(change->_type, Pu32(Vask::Inventory::Vm::kFtSecondary));
   EXPECT_TRUE(change->_isCptFt.IsTrue());
   EXPECT_FALSE(change->_ftPaircfg.IsSet());

   // No paths: two warnings, the checkpoint kind unset.
   capture_.Clear();
   change = new VmStateChange();
   EXPECT_FALSE(HalVmMonitor::ParseFtInfo(kOwn, Info(1, Ref<Pektra::Array<std::string>>()).GetPtr(), *change));
   EXPECT_FALSE(change->_isCptFt.IsSet());
   // The order matters: ParseFtInfo warns about the missing paths first, then ComputeFtPairConfig
   // warns about the count.
   EXPECT_EQ(Lines(kLogWarning),
             (std::vector<std::string>{"Invalid ftInfo. ftInfo.configPaths is null for " + kOwn,
                                       "Invalid configPathArray: less than two elements. Return empty ftPairConfig."}));
}

TEST_F(FtInfoTest, FtInfoChanges) {
   // The first entry converts to kOwn, so the partner is the second,
   // "/vmfs/volumes/ds2/vm-42-ft/vm-42.vmx". It serves both the whole ftInfo and the configPaths
   // case, which must agree on the partner.
   Ref<Tamsk::Vm::FaultToleranceConfigInfo> twoDirectories =
      Info(1, Paths({"[ds1] vm-42/vm-42.vmx", "[ds2] vm-42-ft/vm-42.vmx"}));
   // type and pair are the state of a fresh change after the call. Pu32() and {} mean that the
   // field must stay unset, which differs from the null partner expected when a VM leaves FT.
   struct Case {
      const char *name;
      std::string path;
      Ref<Pektra::Any> value;
      bool result;
      Pu32 type;
      Vask::TriState<std::string> pair;
      std::vector<std::string> verbose;
      std::vector<std::string> errors;
   };
   const std::vector<Case> cases = {
      {"leaves FT, any letter case",
       "Config.FTInfo",
       nullptr,
       true,
       Pu32(Vask::Inventory::Vm::kNonFt),
       Vask::TriState<std::string>::Null(),
       {"vm " + kOwn + " with host vmid(vm-7) become non-ft."},
       {}},
      {"not an FT information", "config.ftInfo", new Tamsk::Vm::ConfigInfo(), true, Pu32(), {}, {}, {}},
      {"becomes FT",
       "config.ftInfo",
       twoDirectories,
       true,
       Pu32(Vask::Inventory::Vm::kFtPrimary),
       Vask::TriState<std::string>("/vmfs/volumes/ds2/vm-42-ft/vm-42.vmx"),
       {"vm " + kOwn + " with host vmid(vm-7) become ft vm: type=0 pairCfg=/vmfs/volumes/ds2/vm-42-ft/vm-42.vmx."},
       {}},
      {"FT without a partner",
       "config.ftInfo",
       Info(2, Paths({"[ds1] a/a.vmx"})),
       false,
       Pu32(Vask::Inventory::Vm::kFtSecondary),
       {},
       {},
       {"Invalid ftInfo for vm " + kOwn + " with host vmid(vm-7), the change is ignored"}},
      {"role of a primary",
       "config.ftInfo.role",
       new Pektra::Primitive<int32_t>(1),
       true,
       Pu32(Vask::Inventory::Vm::kFtPrimary),
       {},
       {},
       {}},
      {"role of a secondary",
       "config.ftInfo.role",
       new Pektra::Primitive<int32_t>(3),
       true,
       Pu32(Vask::Inventory::Vm::kFtSecondary),
       {},
       {},
       {}},
      {"role without value", "config.ftInfo.role", nullptr, false, Pu32(), {}, {}, {}},
      {"paths",
       "config.ftInfo.configPaths",
       twoDirectories->configPaths,
       true,
       Pu32(),
       Vask::TriState<std::string>("/vmfs/volumes/ds2/vm-42-ft/vm-42.vmx"),
       {"vm " + kOwn + " pairCfg change to /vmfs/volumes/ds2/vm-42-ft/vm-42.vmx"},
       {}},
      {"no paths",
       "config.ftInfo.configPaths",
       nullptr,
       false,
       Pu32(),
       {},
       {},
       {"Invalid ftInfo for vm " + kOwn + " with host vmid(vm-7), the change is ignored."}},
      {"another sub-path", "config.ftInfo.instanceUuids", new Pektra::Array<std::string>(), true, Pu32(), {}, {}, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      capture_.Clear();
      // New for each case; a field set by the previous one would otherwise hide that this call
      // left it unset.
      VmStateChange change;
      EXPECT_EQ(HalVmMonitor::HandleFtInfoChange("vm-7", kOwn, c.path, c.value.GetPtr(), change), c.result);
      // Checked for failing cases too: "FT without a partner" returns false and still has the
      // secondary type, as the role is stored before the paths are examined.
      EXPECT_EQ(change._type, c.type);
      EXPECT_EQ(change._ftPaircfg, c.pair);
      EXPECT_EQ(Lines(kLogVerbose), c.verbose);
      EXPECT_EQ(Lines(kLogError), c.errors);
   }
   VmStateChange change;
   // A string "1" is not converted to a number. The mismatch surfaces as an exception, whereas a
   // wrong object under "config.ftInfo" is passed over with true.
   EXPECT_THROW(
      HalVmMonitor::HandleFtInfoChange("vm-7", kOwn, "config.ftInfo.role",
                                       Ref<Pektra::Any>(new Pektra::Primitive<std::string>("1")).GetPtr(), change),
      Brask::TypeMismatchException);
}

TEST_F(FtInfoTest, ConfigurationChanges) {
   Ref<Tamsk::Vm::ConfigInfo> config(new Tamsk::Vm::ConfigInfo());
   // The hardware has no devices, and the configuration has neither a CPU allocation nor an
   // ftInfo; the checks below rely on each of these gaps.
   config->hardware = new Tamsk::Vm::VirtualHardware();
   config->hardware->numCPU = 2;
   config->hardware->memoryMB = 2048;
   config->memoryAllocation = new Tamsk::ResourceAllocationInfo();
   config->memoryAllocation->reservation = int64_t{512};

   Ref<VmStateChange> change(new VmStateChange());
   {
      // Needed for the memory check: the configured memory is copied only while the feature is on.
      HostChangeTesting::ScopedRemotePlacement on(true);
      EXPECT_TRUE(HalVmMonitor::HandleConfigChange("vm-7", kOwn, "config", config.GetPtr(), *change));
   }
   EXPECT_EQ(change->_numCpu, Pektra::Optional<int32_t>(2));
   EXPECT_EQ(change->_configuredMemoryMB, Pektra::Optional<int32_t>(2048));
   EXPECT_EQ(change->_memRes, Vask::TriState<int64_t>(512));
   EXPECT_TRUE(change->_cpuRes.IsNull()) << "no allocation";
   EXPECT_FALSE(change->_type.isSet) << "no ftInfo: the FT fields stay unset";
   EXPECT_FALSE(change->_isCptFt.IsSet());
   EXPECT_FALSE(change->_ftPaircfg.IsSet());
   // Both network fields are set although there is no device, because the backings are loaded in
   // any case.
   EXPECT_TRUE(change->_dvsSwitchMap.isSet && change->_vnicResInfo.isSet);

   change = new VmStateChange();
   // A whole configuration without a value is refused before any field is written, hence the unset
   // CPU count.
   EXPECT_FALSE(HalVmMonitor::HandleConfigChange("vm-7", kOwn, "config", nullptr, *change));
   EXPECT_FALSE(change->_numCpu.isSet);
   // The path "config" requires a ConfigInfo; another data object throws and is not skipped.
   EXPECT_THROW(HalVmMonitor::HandleConfigChange("vm-7", kOwn, "config",
                                                 Ref<Pektra::Any>(new Tamsk::Vm::RuntimeInfo()).GetPtr(), *change),
                Brask::TypeMismatchException);

   // A sub-path: the whole configuration from the VM proxy's cache, when it has one.
   VmMonitorTesting::IgnoringMonitor ignoring;
   Ref<HalVm> proxy(new HalVm(&ignoring));
   HalVm::Set(proxy);
   // The proxy is installed but has received no update, so its cache has nothing for vm-7 and the
   // call returns false.
   EXPECT_FALSE(HalVmMonitor::HandleConfigChange("vm-7", kOwn, "config.hardware.numCPU", nullptr, *change));
   Ref<Pektra::Core::ObjectUpdate> update(new Pektra::Core::ObjectUpdate());
   // An enter update brings the object into the proxy's view, here with its whole "config" as a
   // single change.
   update->kind = Pektra::Core::ObjectUpdateKind::enter;
   // The same type and id that HandleConfigChange uses to build its reference; with another id the
   // cache lookup would find nothing for vm-7.
   Pektra::MoRef::Get(update->obj, Pektra::GetManagedType<Tamsk::VirtualMachine>(), "vm-7");
   Ref<Pektra::Core::Change> whole(new Pektra::Core::Change());
   whole->name = Pektra::PropertyPath("config");
   whole->val = config;
   update->GetChangeSet()->Append(whole.GetPtr());
   Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>> batch(new Pektra::DataArray<Pektra::Core::ObjectUpdate>());
   batch->Append(update.GetPtr());
   // From here on the cache can supply the configuration, and the call that has just failed
   // succeeds.
   proxy->ProcessUpdates(batch.GetPtr());
   {
      HostChangeTesting::ScopedRemotePlacement off(false);
      // The value is still null: the count of 2 checked below can come only from the cached
      // configuration, not from the change itself.
      EXPECT_TRUE(HalVmMonitor::HandleConfigChange("vm-7", kOwn, "config.hardware.numCPU", nullptr, *change));
   }
   // The proxy is shared through HalVm::Get(), and it was built on the local monitor ignoring, so
   // it is taken out before that object goes out of scope.
   HalVm::Set(Ref<HalVm>());
   EXPECT_EQ(change->_numCpu, Pektra::Optional<int32_t>(2));
   // The cached hardware does have 2048 MB, so only the switched-off feature can keep the field
   // unset.
   EXPECT_FALSE(change->_configuredMemoryMB.isSet) << "remote placement off";
}

}  // namespace
