// The local engine's whole batch on clusters whose answers were recorded once: the recommendation
// (VM and host, in the order of the update) and the not-placed records must stay exactly as they
// were, so that work on the engine's cost cannot move a VM unnoticed.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "zarv/vask/ravik/placement/kaspRunTestSupport.h"

namespace {

using Brask::Ref;
using KaspRunTesting::KaspRunTest;
using Vask::Inventory::Vm;

struct GoldenCluster {
   const char *name;
   int hosts;
   int vms;
   bool failoverHosts;
   size_t placed;
   size_t notPlaced;
   uint64_t digest;
};

uint64_t Fnv1a(const std::string &text) {
   uint64_t hash = 14695981039346656037ull;
   for (unsigned char c : text) {
      hash = (hash ^ c) * 1099511628211ull;
   }
   return hash;
}

class KaspPlacementGoldenTest : public KaspRunTest, public testing::WithParamInterface<GoldenCluster> {
protected:
   static std::string HostId(int h) { return "host-" + std::to_string(h) + ".example"; }

   // Host 0 failed: its VMs are to be placed; the others run round-robin on survivors of varied
   // size. Some VMs may use only a few hosts, some avoid one, and one is too large for any host.
   std::vector<std::string> Build(const GoldenCluster &c) {
      for (int h = 1; h < c.hosts; ++h) {
         AddLiveHost(HostId(h), 20000 + 4000 * (h % 5), 65536 + 16384 * (h % 3));
      }
      std::vector<std::string> toPlace;
      for (int i = 0; i < c.vms; ++i) {
         const int host = i % c.hosts;
         const std::string id = "vm-" + std::to_string(i);
         const uint64_t cpu = i % 3 == 0 ? 250 * (1 + i % 4) : 0;
         const uint64_t mem = i % 5 == 0 ? 512 * (1 + i % 6) : 0;
         if (host != 0) {
            RunVm(id, HostId(host), cpu, mem)->numCpu = 1 + i % 4;
            continue;
         }
         Ref<Vm> vm = KnowVm(id, cpu, mem);
         vm->numCpu = 1 + i % 4;
         vm->memOverhead = static_cast<uint64_t>(30 + i % 50) * KaspSnapshotTesting::kMb;
         if (i % 7 == 0) {
            restartCompatible_[id] = {HostId(1 + i % (c.hosts - 1)), HostId(1 + (i / 7) % (c.hosts - 1))};
         }
         if (i % 11 == 0) {
            avoid_[id] = {HostId(1 + i % (c.hosts - 1))};
         }
         toPlace.push_back(id);
      }
      toPlace.push_back("vm-huge");
      KnowVm("vm-huge", 1000000, 1048576);
      if (c.failoverHosts) {
         failoverHosts_ = {HostId(2), HostId(3)};
      }
      return toPlace;
   }

   std::string AnswerText() {
      std::ostringstream out;
      auto updates = Updates();
      if (updates.empty()) {
         return out.str();
      }
      if (Vask::SimpleHostRecommendation *rec = updates[0]->recommendation.GetPtr()) {
         for (size_t i = 0; i < rec->GetVms()->GetValues().size(); ++i) {
            out << rec->GetVms()->GetValues()[i] << '>'
                << rec->GetHostIndex()->GetValues().at(rec->GetRecommendedHosts()->GetValues().at(i)) << '\n';
         }
      }
      if (updates[0]->notPlacedVms) {
         for (uint32_t i = 0; i < updates[0]->notPlacedVms->GetLength(); ++i) {
            Vask::NotPlacedVmInfo *info = updates[0]->notPlacedVms->Get(i);
            out << "not " << info->vm << ' ' << info->vmStatus << ' ' << info->placementType << ' '
                << (info->fault ? typeid(*info->fault).name() : "-") << '\n';
         }
      }
      return out.str();
   }
};

TEST_P(KaspPlacementGoldenTest, TheBatchAnswersAsRecorded) {
   const GoldenCluster &c = GetParam();
   Place(Build(c));
   ASSERT_EQ(Updates().size(), 1u);
   EXPECT_EQ(Updates()[0]->requestStatus, "RequestCompleted");
   EXPECT_EQ(Placed().size(), c.placed);
   EXPECT_EQ(NotPlaced().size(), c.notPlaced);
   const std::string text = AnswerText();
   EXPECT_EQ(Fnv1a(text), c.digest) << c.name << ":\n" << text.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Clusters, KaspPlacementGoldenTest,
                         testing::Values(GoldenCluster{"small", 8, 120, false, 15, 1, 17151652001294517934ull},
                                         GoldenCluster{"failoverHosts", 8, 120, true, 15, 1, 6536277072560204431ull},
                                         GoldenCluster{"large", 64, 4000, false, 63, 1, 14833298772460964826ull}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
