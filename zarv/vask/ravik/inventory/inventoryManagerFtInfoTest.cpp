// The FT partner from a pair's configuration paths, and the FT and configuration rules of the VM
// monitor.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogWarning;
using Vask::HalVmMonitor;

const std::string kOwn = "/vmfs/volumes/ds1/vm-42/vm-42.vmx";

Ref<Pektra::Array<std::string>> Paths(const std::vector<std::string> &paths) {
   return Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(paths));
}

class FtInfoTest : public ZarvTesting::AppTest {
protected:
   FtInfoTest() {
      Pektra::InitTypeSystem();
      Brask::Service::SetLoggerLevel("Invt", "trivia", false);
      Vask::HalDsMonitor &datastores = Vask::HalDsMonitor::GetInstance();
      datastores.Reset();
      Ref<Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>> pairs(
         new Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>());
      for (const char *name : {"ds1", "ds2"}) {
         Ref<Tamsk::Vm::ConfigInfo::DatastoreUrlPair> pair(new Tamsk::Vm::ConfigInfo::DatastoreUrlPair());
         pair->name = name;
         pair->url = std::string("/vmfs/volumes/") + name;
         pairs->Append(pair.GetPtr());
      }
      datastores.UpdateDatastoreUrls(pairs.GetPtr());
      capture_.Clear();
   }
   ~FtInfoTest() override {
      Vask::HalDsMonitor::GetInstance().Reset();
      Brask::Service::SetLoggerLevel("Invt", "info", false);
   }

   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Invt"); }

   Brask::Service::LogCapture capture_{{"Invt"}};
};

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
      {"identical after trimming", Paths({" [ds1] vm-42/vm-42.vmx\t", "[ds1] vm-42/vm-42.vmx\r\n"}), false, "",
       {"Invalid configPathArray: identical path [ds1] vm-42/vm-42.vmx. Return empty ftPairConfig"}, {}},
      {"one empty", Paths({" ", "[ds1] vm-42/vm-42.vmx"}), false, "",
       {"Invalid configPathArray with empty path: (, [ds1] vm-42/vm-42.vmx). Return empty ftPairConfig"}, {}},
      // One directory: the own path's file name is swapped, without a datastore lookup.
      {"same directory, first is own", Paths({"[ds9] vm-42/vm-42.vmx", "[ds9] vm-42/vm-42-secondary.vmx"}), true,
       "/vmfs/volumes/ds1/vm-42/vm-42-secondary.vmx", {}, {}},
      {"same directory, second is own", Paths({"[ds9] vm-42/vm-42-secondary.vmx", "[ds9] vm-42/vm-42.vmx"}), true,
       "/vmfs/volumes/ds1/vm-42/vm-42-secondary.vmx", {}, {}},
      {"same directory, no match", Paths({"[ds1] vm-7/vm-7.vmx", "[ds1] vm-7/vm-8.vmx"}), false, "",
       {"Invalid configPathArray: no match for " + kOwn}, {}},
      // Two directories: both converted, the one that is not own is the partner.
      {"two directories", Paths({"[ds2] vm-42-ft/vm-42.vmx", "[ds1] vm-42/vm-42.vmx"}), true,
       "/vmfs/volumes/ds2/vm-42-ft/vm-42.vmx", {}, {}},
      {"two directories, neither own", Paths({"[ds2] a/a.vmx", "[ds2] b/b.vmx"}), false, "", {}, {}},
      {"malformed datastore path", Paths({"ds2 a/a.vmx", "[ds1] vm-42/vm-42.vmx"}), false, "",
       {"Invalid dsPath: ds2 a/a.vmx", "Exception parsing configPathArray for VM " + kOwn + ". Return empty ftPairConfig."},
       {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      capture_.Clear();
      std::string partner = "stale";
      EXPECT_EQ(HalVmMonitor::ComputeFtPairConfig(kOwn, c.paths.GetPtr(), partner), c.result);
      EXPECT_EQ(partner, c.partner);
      EXPECT_EQ(Lines(kLogError), c.errors);
      EXPECT_EQ(Lines(kLogWarning), c.warnings);
   }
}

}  // namespace
