/*
 * Sets up a placement engine whose inventory and cluster options come from a mock, so a test
 * controls what the engine sees. SnapshotTest installs default answers first: no required agent
 * VMs, the current options_, and no VM found. A test then builds hosts and VMs, registers VMs
 * through Know where the engine must look them up, and calls the engine directly. Results are read
 * from the returned model objects and from the captured log through Logged. The fixture's members
 * depend on their declaration order, since the engine is built last from the others.
 */
#pragma once

// For tests of the local engine's snapshot: an engine over a mocked data source, a scratch dump
// directory, captured placement log lines, and builders of inventory hosts and VMs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspObject.h"
#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspVm.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "testing/mocks/placement/mockPlacementDataSource.h"

namespace KaspSnapshotTesting {

using Engine = Vask::Placement::LocalKaspWrapperPlacementEngine;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;

constexpr int64_t kMb = 1048576;

// The defaults describe a host the engine accepts; an empty version makes CreateKaspHost refuse
// it. Memory is given in bytes here, whereas MakeVm takes its reservation in megabytes.
inline Brask::Ref<Host> MakeHost(const std::string &id, int64_t cpuMhz, int64_t memBytes,
                                 const std::string &version = "7.0.3") {
   Brask::Ref<Host> host(new Host(id));
   host->unreservedCpu = cpuMhz;
   host->unreservedMem = memBytes;
   host->version = version;
   host->inMaintenanceMode = false;
   return host;
}

inline Brask::Ref<Vm> MakeVm(const std::string &id, uint32_t powerState = Vm::kPoweredOff, uint64_t cpuRes = 0,
                             uint64_t memResMb = 0, uint32_t type = Vm::kNonFt) {
   Brask::Ref<Vm> vm(new Vm());
   vm->id = id;
   vm->powerState = powerState;
   vm->cpuReservation = cpuRes;
   vm->memReservation = memResMb;
   vm->type = type;
   return vm;
}

inline int32_t IntOption(const KaspOptions &options, const std::string &name) {
   for (uint32_t i = 0; i < KaspOptions::kNumIntOptions; ++i) {
      if (name == KaspOptions::IntSpec(i).name) {
         return options.IntOption(i);
      }
   }
   // Records a failure without stopping, since gtest's fatal macros can't be used in a function
   // that returns a value. The 0 is only a filler, and the test fails even if it matches what the
   // caller expected.
   ADD_FAILURE() << "no integer option " << name;
   return 0;
}

inline bool BoolOption(const KaspOptions &options, const std::string &name) {
   for (uint32_t i = 0; i < KaspOptions::kNumBoolOptions; ++i) {
      if (name == KaspOptions::BoolSpec(i).name) {
         return options.BoolOption(i);
      }
   }
   ADD_FAILURE() << "no boolean option " << name;
   return false;
}

class SnapshotTest : public ZarvTesting::AppTest {
protected:
   SnapshotTest() {
      using testing::_;
      using testing::Return;
      ON_CALL(*source_, GetRequiredAgentVmCount()).WillByDefault(Return(0));
      // Copies options_ at the time of the call, so a test may change them after the engine has
      // been built.
      ON_CALL(*source_, GetClusterOptions(_)).WillByDefault([this](Vask::ClusterOptions &out) { out = options_; });
      ON_CALL(*source_, GetVm(_, _, _)).WillByDefault(Return(false));
      std::filesystem::create_directories(dumpDirectory_);
   }
   ~SnapshotTest() override {
      // The error_code overload doesn't throw on a failed removal; an exception leaving the
      // destructor would end the whole test run.
      std::error_code ignored;
      std::filesystem::remove_all(scratch_, ignored);
   }

   // Makes the inventory answer for the VM with a copy of it.
   void Know(const Brask::Ref<Vm> &vm) {
      using testing::_;
      // gmock prefers the newest matching ON_CALL, so this overrides the not-found default for
      // this id. Copying on each call lets later edits to the test's VM show up, while changes the
      // engine makes to its copy stay out of it.
      ON_CALL(*source_, GetVm(vm->id, _, _)).WillByDefault([vm](const std::string &, Brask::Ref<Vm> &out, bool &) {
         out = vm->Copy();
         return true;
      });
   }

   // A model host table of fresh model hosts for these inventory hosts, numbered in table order.
   Engine::KaspHostTable ModelHosts(const std::vector<Brask::Ref<Host>> &hosts) {
      Engine::KaspHostTable table;
      uint64_t id = 0;
      for (const auto &host : hosts) {
         // Ids follow the position in the vector, starting at 0. A refused host still uses its
         // number and leaves an empty entry; a repeated host id replaces the earlier entry.
         table[host->id] = engine_->CreateKaspHost(host.GetPtr(), id++);
      }
      return table;
   }

   std::vector<std::string> Lines(int level) const { return ZarvTesting::Texts(capture_, level, "Placement"); }
   bool Logged(int level, const std::string &text) const {
      for (const std::string &line : Lines(level)) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }

   // Process id and test name keep the directories of tests running in parallel apart.
   std::filesystem::path scratch_ =
      std::filesystem::temp_directory_path() / ("kaspSnapshot-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
   std::filesystem::path dumpDirectory_ = scratch_ / "dumps";
   // Declared before engine_, so the dump directory setting is in place when the engine is
   // constructed.
   std::unique_ptr<ZarvTesting::ScopedSetting> dumpSetting_ =
      std::make_unique<ZarvTesting::ScopedSetting>("ravik.kaspDumpDirectory", dumpDirectory_.string());
   Vask::ClusterOptions options_;
   Brask::Ref<testing::NiceMock<PlacementMocks::MockPlacementDataSource>> source_{
      new testing::NiceMock<PlacementMocks::MockPlacementDataSource>()};
   Brask::Service::LogCapture capture_{{"Placement"}};
   Brask::Ref<Engine> engine_{new Engine(source_)};
};

}  // namespace KaspSnapshotTesting
