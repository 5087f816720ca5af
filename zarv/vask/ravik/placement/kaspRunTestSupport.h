#pragma once

// For tests of the local engine's runs: an engine over a mocked data source that answers from the
// test's tables of hosts, VMs, compatibility, failover hosts and hosts to avoid; a mocked cluster
// manager naming this host; a mocked placement manager holding the test's cluster options and
// configuration; the updates the engine reports; and the algorithm runs it made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/placement/mockPlacementDataSource.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/lodun/algo/kaspAction.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspRecommendation.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/placement/kaspSnapshotTestSupport.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"

namespace KaspRunTesting {

using Brask::Ref;
using KaspSnapshotTesting::Engine;
using KaspSnapshotTesting::kMb;
using KaspSnapshotTesting::MakeHost;
using KaspSnapshotTesting::MakeVm;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;

const std::string kOwnHost = "host-own.example";

// What one algorithm run was given: each model VM's name with its compatible and preferred hosts
// (by host id).
struct RunInput {
   std::map<std::string, std::set<std::string>> compatible;
   std::map<std::string, std::set<std::string>> preferred;
};

// The VMs of the run whose names `pick` takes, each placed on the first host it may use (a VM
// without one is left unnamed).
template <class Pick>
uint32_t PlaceOnFirstHost(KaspRebalanceModule &module, const KaspRebalanceModule::Groups &groups,
                          Engine::Recommendations &recommendations, Pick pick) {
   Ref<KaspRecommendation> recommendation(new KaspRecommendation(0, 0));
   for (const auto &group : groups) {
      const Ref<KaspVm> &vm = group->GetVms().front()->_vm;
      if (vm->_compatibleHosts.empty() || !pick(Engine::GetReportedVmName(*vm, *module.GetDomain()))) {
         continue;
      }
      const uint64_t host = *vm->_compatibleHosts.begin();
      const uint64_t estimate[4] = {0, 0, 0, 0};
      recommendation->AddActionUnique(Ref<KaspActionBase>(new KaspActionInitPlace(
         vm->GetId(), host, Ref<KaspHost>(module.GetDomain()->FindHost(host)), false, estimate, 7)));
   }
   recommendations.push_back(recommendation);
   return 0;
}

// Every VM of the run placed on the first host it may use.
inline uint32_t PlaceAllOnFirstHost(KaspRebalanceModule &module, const KaspRebalanceModule::Groups &groups,
                                    Engine::Recommendations &recommendations, KaspFaultMap &) {
   return PlaceOnFirstHost(module, groups, recommendations, [](const std::string &) { return true; });
}

// On a base that provides the log capture: the inventory's fixture, or another that brings its own
// inventory.
template <class Base>
class KaspRunTestOn : public Base {
protected:
   KaspRunTestOn() {
      using testing::_;
      using testing::Return;
      ON_CALL(*source_, GetRequiredAgentVmCount()).WillByDefault(Return(0));
      ON_CALL(*source_, GetClusterOptions(_)).WillByDefault([this](Vask::ClusterOptions &out) { out = options_; });
      ON_CALL(*source_, GetVm(_, _, _)).WillByDefault([this](const std::string &id, Ref<Vm> &out, bool &) {
         auto vm = vms_.find(id);
         if (vm == vms_.end()) {
            return false;
         }
         out = vm->second->Copy();
         return true;
      });
      ON_CALL(*source_, GetAllState(_, _, _)).WillByDefault([this](auto &hosts, auto &vmsByHost, auto &) {
         hosts = hosts_;
         vmsByHost = vmsByHost_;
      });
      ON_CALL(*source_, GetCompatibleHosts(_, _, _)).WillByDefault([this](const auto &ids, bool restart, auto &out) {
         for (const std::string &id : ids) {
            auto &table = restart ? restartCompatible_ : glimovCompatible_;
            auto listed = table.find(id);
            Ref<Pektra::Array<std::string>> hosts(new Pektra::Array<std::string>());
            if (listed != table.end()) {
               hosts->GetValues().assign(listed->second.begin(), listed->second.end());
            } else {
               for (const auto &host : hosts_) {
                  hosts->Append(host.first);
               }
            }
            out[id] = hosts;
         }
      });
      ON_CALL(*source_, GetFailoverHosts(_)).WillByDefault([this](auto &out) { out = failoverHosts_; });
      ON_CALL(*source_, GetNotPreferredHosts(_, _, _)).WillByDefault([this](const auto &ids, const auto &, auto &out) {
         for (const std::string &id : ids) {
            auto avoid = avoid_.find(id);
            if (avoid != avoid_.end()) {
               out[id] = avoid->second;
            }
         }
      });
      ON_CALL(*cluster_, GetHostId(_)).WillByDefault(testing::SetArgReferee<0>(kOwnHost));
      ON_CALL(*cluster_, GetHostInfo(_, _)).WillByDefault([this](const std::string &id, auto &) {
         return hosts_.count(id) != 0 || id == kOwnHost;
      });
      ON_CALL(*cluster_, IsPelvoEnabled()).WillByDefault(Return(false));
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster_.GetPtr()));
      ON_CALL(*manager_, GetPolicySettings()).WillByDefault([this] { return options_; });
      ON_CALL(*manager_, GetClusterConfig()).WillByDefault([this] { return config_; });
      Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(manager_.GetPtr()));
      std::filesystem::create_directories(dumpDirectory_);
      Wire(*engine_);
      // The engine is made with the placement logger at info, so the library stays quiet.
      Brask::Service::SetLoggerLevel("Placement", "trivia", false);
   }
   ~KaspRunTestOn() override {
      Brask::Service::SetLoggerLevel("Placement", "info", false);
      Vask::Placement::PlacementManager::Publish({});
      Vask::Cluster::ClusterManager::PublishForTest({});
      std::error_code ignored;
      std::filesystem::remove_all(scratch_, ignored);
   }

   // Reports into updates_ and runs the algorithm through the test's wrapper.
   void Wire(Engine &engine) {
      engine.SetResultCallback([this](int, Vask::PlacementUpdate *update) {
         std::lock_guard<std::mutex> hold(mutex_);
         updates_.emplace_back(update);
         return true;
      });
      // Wraps the module's run: counts it, keeps what it was given and, when set, answers for it.
      engine.mapVm = [this](KaspRebalanceModule &module, const KaspRebalanceModule::Groups &groups, uint32_t mode,
                            Engine::Recommendations &recommendations, KaspFaultMap &faults) {
         RunInput input;
         KaspDomainConfig &domain = *module.GetDomain();
         for (const auto &group : groups) {
            for (const auto &member : group->GetVms()) {
               const KaspVm &vm = *member->_vm;
               const std::string name = Engine::GetReportedVmName(vm, domain);
               for (uint64_t id : vm._compatibleHosts) {
                  input.compatible[name].insert(HostName(domain, id));
               }
               for (uint64_t id : vm._preferredHosts) {
                  input.preferred[name].insert(HostName(domain, id));
               }
            }
         }
         runs_.push_back(input);
         if (answer_) {
            return answer_(module, groups, recommendations, faults);
         }
         return Engine::ModuleMapVm(module, groups, mode, recommendations, faults);
      };
   }

   static std::string HostName(const KaspDomainConfig &domain, uint64_t id) {
      KaspHost *host = domain.FindHost(id);
      // Appended, not added: the compiler warns falsely about "#" + a temporary where this inlines.
      return host != nullptr ? host->GetName() : std::string("#").append(std::to_string(id));
   }

   Ref<Host> AddLiveHost(const std::string &id, int64_t cpuMhz = 20000, int64_t memMb = 16384) {
      Ref<Host> host = MakeHost(id, cpuMhz, memMb * kMb);
      hosts_[id] = host;
      return host;
   }
   // A powered-off VM the inventory knows, with reservations.
   Ref<Vm> KnowVm(const std::string &id, uint64_t cpuMhz = 0, uint64_t memMb = 0, uint32_t type = Vm::kNonFt) {
      Ref<Vm> vm = MakeVm(id, Vm::kPoweredOff, cpuMhz, memMb, type);
      vms_[id] = vm;
      return vm;
   }
   Ref<Vm> RunVm(const std::string &id, const std::string &hostId, uint64_t cpuMhz = 0, uint64_t memMb = 0) {
      Ref<Vm> vm = KnowVm(id, cpuMhz, memMb);
      vm->powerState = Vm::kPoweredOn;
      vm->hostMoIds[hostId] = "moid-" + id;
      vmsByHost_[hostId].push_back(vm);
      return vm;
   }

   // The inventory knows the VM in a fault domain of these hosts (cluster ids).
   void PutInFaultDomain(const std::string &vm, const std::string &domain,
                         const std::unordered_set<std::string> &hosts) {
      Ref<Vm> known = this->AddVm(vm, "host-elsewhere.example");
      ZarvMutexHold hold(this->inventory_->GetLock());
      known->faultDomainId = domain;
      known->hasFaultDomainId = true;
      this->VmFaultDomains()[domain] = hosts;
   }

   // No host of the placement takes more CPU or memory than it had unreserved.
   void ExpectWithinCapacity(const std::map<std::string, std::string> &placed) {
      std::map<std::string, std::pair<int64_t, int64_t>> used;
      for (const auto &[vm, host] : placed) {
         used[host].first += static_cast<int64_t>(vms_.at(vm)->cpuReservation);
         used[host].second += static_cast<int64_t>(vms_.at(vm)->memReservation);
      }
      for (const auto &[host, cpuAndMb] : used) {
         ASSERT_EQ(hosts_.count(host), 1u) << host;
         EXPECT_LE(cpuAndMb.first, hosts_.at(host)->unreservedCpu) << host;
         EXPECT_LE(cpuAndMb.second * kMb, hosts_.at(host)->unreservedMem) << host;
      }
   }

   static Ref<Vask::PlacementRequest> Request(int32_t id,
                                              const std::vector<std::pair<std::string, std::string>> &entries) {
      Ref<Vask::PlacementRequest> request(new Vask::PlacementRequest());
      request->requestId = id;
      for (const auto &[vm, type] : entries) {
         Ref<Vask::PlacementRequestEntry> entry(new Vask::PlacementRequestEntry());
         entry->vmCfgPath = vm;
         entry->type = type;
         request->GetEntries()->Append(entry.GetPtr());
      }
      return request;
   }
   // One batch of one request of VmFailover entries, run on this thread.
   void Place(const std::vector<std::string> &vms, const std::string &type = "VmFailover") {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const std::string &vm : vms) {
         entries.emplace_back(vm, type);
      }
      engine_->RunBatch({Request(1, entries)});
   }

   std::vector<Ref<Vask::PlacementUpdate>> Updates() {
      std::lock_guard<std::mutex> hold(mutex_);
      return updates_;
   }
   // VM -> host of the first update's recommendation.
   std::map<std::string, std::string> Placed() {
      std::map<std::string, std::string> placed;
      auto updates = Updates();
      if (updates.empty() || !updates[0]->recommendation) {
         return placed;
      }
      Vask::SimpleHostRecommendation &rec = *updates[0]->recommendation;
      for (size_t i = 0; i < rec.GetVms()->GetValues().size(); ++i) {
         placed[rec.GetVms()->GetValues()[i]] =
            rec.GetHostIndex()->GetValues().at(rec.GetRecommendedHosts()->GetValues().at(i));
      }
      return placed;
   }
   // The first update's not-placed records by VM.
   std::map<std::string, Ref<Vask::NotPlacedVmInfo>> NotPlaced() {
      std::map<std::string, Ref<Vask::NotPlacedVmInfo>> out;
      auto updates = Updates();
      if (!updates.empty() && updates[0]->notPlacedVms) {
         for (uint32_t i = 0; i < updates[0]->notPlacedVms->GetLength(); ++i) {
            Vask::NotPlacedVmInfo *info = updates[0]->notPlacedVms->Get(i);
            out[info->vm] = info;
         }
      }
      return out;
   }

   std::vector<std::string> Lines(int level) const { return ZarvTesting::Texts(this->capture_, level, "Placement"); }
   int CountLines(int level, const std::string &text) const {
      int n = 0;
      for (const std::string &line : Lines(level)) {
         n += line == text ? 1 : 0;
      }
      return n;
   }
   bool LoggedPlacement(int level, const std::string &text) const { return CountLines(level, text) > 0; }

   std::filesystem::path scratch_ =
      std::filesystem::temp_directory_path() /
      ("kaspRun-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
   std::filesystem::path dumpDirectory_ = scratch_ / "dumps";
   std::unique_ptr<ZarvTesting::ScopedSetting> dumpSetting_ =
      std::make_unique<ZarvTesting::ScopedSetting>("ravik.kaspDumpDirectory", dumpDirectory_.string());

   Vask::ClusterOptions options_;
   Ref<Vask::ConfigInfoEx> config_;
   Engine::InventoryHostTable hosts_;
   Engine::VmsByHost vmsByHost_;
   std::map<std::string, Ref<Vm>> vms_;
   std::map<std::string, std::vector<std::string>> restartCompatible_;
   std::map<std::string, std::vector<std::string>> glimovCompatible_;
   std::unordered_set<std::string> failoverHosts_;
   std::unordered_map<std::string, std::unordered_set<std::string>> avoid_;
   // Answers for the algorithm when set; the module's own run otherwise.
   std::function<uint32_t(KaspRebalanceModule &, const KaspRebalanceModule::Groups &, Engine::Recommendations &,
                          KaspFaultMap &)>
      answer_;
   std::vector<RunInput> runs_;

   Ref<testing::NiceMock<PlacementMocks::MockPlacementDataSource>> source_{
      new testing::NiceMock<PlacementMocks::MockPlacementDataSource>()};
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster_{
      new testing::NiceMock<ClusterMocks::MockClusterManager>()};
   Ref<testing::NiceMock<PlacementMocks::MockPlacementManager>> manager_{
      new testing::NiceMock<PlacementMocks::MockPlacementManager>()};
   Ref<Engine> engine_{new Engine(source_)};
   std::mutex mutex_;
   std::vector<Ref<Vask::PlacementUpdate>> updates_;
};

using KaspRunTest = KaspRunTestOn<InventoryTesting::InventoryFixture>;

}  // namespace KaspRunTesting
