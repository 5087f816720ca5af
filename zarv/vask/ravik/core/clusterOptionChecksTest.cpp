// The advanced-option checks: matching against the table, bounds, families and their limits, the
// record's defaults, the VM-monitoring options and their fault, and the component-protection
// defaults.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/core/clusterOptionChecks.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Vask::BadClusterOptions;
using Vask::ClusterOptionArray;
using Vask::ClusterOptions;

Ref<ClusterOptionArray> Options(const std::vector<std::pair<std::string, std::string>> &pairs) {
   Ref<ClusterOptionArray> options(new ClusterOptionArray());
   for (const auto &[key, value] : pairs) {
      Ref<Tamsk::Option::OptionValue> option(new Tamsk::Option::OptionValue());
      option->key = key;
      option->value = Ref<Pektra::Any>(new Pektra::Primitive<std::string>(value));
      options->Append(option.GetPtr());
   }
   return options;
}

class ClusterOptionChecksTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Errors() { return ZarvTesting::Texts(capture_, kLogError, "zarvTesk"); }
   bool Logged(const std::string &text) {
      std::vector<std::string> lines = Errors();
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   Brask::Service::LogCapture capture_{{"zarvTesk"}};
};

TEST_F(ClusterOptionChecksTest, TheTableHasItsRowsAndEndRow) {
   const auto &table = Vask::GetClusterOptionTable();
   ASSERT_EQ(table.size(), 62u);
   EXPECT_TRUE(table.back().key.empty());
   EXPECT_EQ(table.back().id, 61u);
   std::vector<bool> seen(61, false);
   for (size_t i = 0; i + 1 < table.size(); ++i) {
      ASSERT_LT(table[i].id, 61u);
      EXPECT_FALSE(seen[table[i].id]) << table[i].key;
      seen[table[i].id] = true;
      EXPECT_TRUE(table[i].prefix == 0 || table[i].prefix == table[i].key.size()) << table[i].key;
   }
}

TEST_F(ClusterOptionChecksTest, OptionsFillTheRecordAndBadOnesAreCollected) {
   ClusterOptions record;
   record.heartbeatDsPerHost = 99;  // reset by the parse
   BadClusterOptions bad;
   Vask::ParseClusterOptions(Options({{"TESK.ISOLATIONADDRESS7", "10.0.0.1"},
                                      {"tesk.isolationAddress1", "10.0.0.1"},
                                      {"tesk.isolationAddress2", "not-an-address"},
                                      {"tesk.heartbeatDsPerHost", "6"},
                                      {"tesk.maxvmrestartcount", "-1"},
                                      {"tesk.maxftvmrestartcount", "-2"},
                                      {"tesk.restartPriority", "HIGH"},
                                      {"tesk.placement.DumpSpace", "10"},
                                      {"tesk.maxFtVcpusPerHost", "16"},
                                      {"tesk.config.ravik.NodeGoodness", "5"},
                                      {"tesk.config.ravik.NodeGoodness", "6"},
                                      {"tesk.allowNetwork1", "net-a"},
                                      {"tesk.allowNetwork2", "net-a"},
                                      {"tesk.isolationShutdownTimeout", "100"},
                                      {"tesk.isolationShutdownTimeout", "200"},
                                      {"tesk.useDefaultIsolationAddress", "FALSE"},
                                      {"tesk.perHostVMLimit", "12x"},
                                      {"tesk.noSuchOption", "1"}})
                                .GetPtr(),
                             record, bad);
   EXPECT_EQ(record.isolationAddresses, std::set<std::string>{"10.0.0.1"});
   EXPECT_EQ(record.heartbeatDsPerHost, 2);
   EXPECT_EQ(record.maxVmRestartCount, -1);
   EXPECT_EQ(record.maxFtVmRestartCount, 6);
   EXPECT_EQ(record.placementOptions,
             (std::unordered_map<std::string, std::string>{{"DumpSpace", "10"}, {"MaxFtVcpusPerHost", "16"}}));
   EXPECT_EQ(record.configParameters, (std::map<std::string, std::string>{{"ravik.NodeGoodness", "5"}}));
   EXPECT_EQ(record.allowedNetworks, (std::vector<std::string>{"net-a", "net-a"}));
   EXPECT_EQ(record.isolationShutdownTimeout, 200);
   EXPECT_EQ(record.useDefaultIsolationAddress, 0);
   EXPECT_EQ(record.perHostVMLimit, -1);
   EXPECT_EQ(bad, (BadClusterOptions{{"tesk.config.ravik.NodeGoodness", "6"},
                                     {"tesk.heartbeatDsPerHost", "6"},
                                     {"tesk.isolationAddress1", "10.0.0.1"},
                                     {"tesk.isolationAddress2", "not-an-address"},
                                     {"tesk.maxftvmrestartcount", "-2"},
                                     {"tesk.noSuchOption", "1"},
                                     {"tesk.perHostVMLimit", "12x"}}));
   EXPECT_TRUE(Logged("Invalid int value for tesk.heartbeatDsPerHost: 6"));
   EXPECT_TRUE(Logged("Duplicate isolation address: 10.0.0.1"));
   EXPECT_TRUE(Logged("Invalid isolation address: not-an-address"));
   EXPECT_TRUE(Logged("Duplicate config parameter: tesk.config.ravik.NodeGoodness"));

   Vask::ParsedClusterOption parsed;
   Pektra::Primitive<std::string> high("HIGH");
   ASSERT_TRUE(Vask::ParseClusterOption("tesk.restartPriority", &high, parsed));
   EXPECT_EQ(parsed.value, "high");
   Pektra::Primitive<std::string> zero("0");
   ASSERT_TRUE(Vask::ParseClusterOption("tesk.heartbeatDsPerHost", &zero, parsed));
   EXPECT_EQ(parsed.integer, 0);
}

TEST_F(ClusterOptionChecksTest, FamiliesStopAtTenAndAValueThatIsNoStringIsRefused) {
   std::vector<std::pair<std::string, std::string>> pairs;
   for (int i = 0; i < 11; ++i) {
      pairs.push_back({"tesk.isolationAddress" + std::to_string(i), "10.0.0." + std::to_string(i + 1)});
      pairs.push_back({"tesk.config.p" + std::to_string(i), "v"});
   }
   Ref<ClusterOptionArray> options = Options(pairs);
   Ref<Tamsk::Option::OptionValue> number(new Tamsk::Option::OptionValue());
   number->key = "tesk.maxFailures";
   number->value = Ref<Pektra::Any>(new Pektra::Primitive<int32_t>(3));
   options->Append(number.GetPtr());
   ClusterOptions record;
   BadClusterOptions bad;
   Vask::ParseClusterOptions(options.GetPtr(), record, bad);
   EXPECT_EQ(record.isolationAddresses.size(), 10u);
   EXPECT_EQ(record.isolationAddresses.count("10.0.0.11"), 0u);
   EXPECT_EQ(record.configParameters.size(), 10u);
   EXPECT_EQ(bad.size(), 3u);
   EXPECT_EQ(bad.count("tesk.isolationAddress10"), 1u);
   EXPECT_EQ(bad.count("tesk.config.p10"), 1u);
   EXPECT_EQ(bad.count("tesk.maxFailures"), 1u);
   EXPECT_TRUE(Logged("Too many config parameters (max = 10)"));
   EXPECT_TRUE(Logged("Too many isolation addresses (max = 10)"));

   // The single check itself raises for it.
   Vask::ParsedClusterOption parsed;
   EXPECT_THROW(Vask::ParseClusterOption("tesk.maxFailures", number->value.GetPtr(), parsed), Brask::Exception);
}

// The text of the fault's one argument, after checking its message key.
std::string BadKeyVals(const Pektra::Fault::InvalidArgument::Exception &e) {
   auto *fault = dynamic_cast<Pektra::Fault::InvalidArgument *>(e.GetFault());
   EXPECT_NE(fault, nullptr);
   EXPECT_EQ(fault->faultMessage->GetLength(), 1u);
   Pektra::LocalizableMessage *message = fault->faultMessage->Get(0);
   EXPECT_EQ(message->key, "com.velmor.tamsk.zarvd.zarvdTesk.badAdvancedOptionValue");
   Pektra::KeyAnyValue *argument = message->arg->Get(0);
   EXPECT_EQ(argument->key, "badKeyVals");
   return static_cast<Pektra::Primitive<std::string> *>(argument->value.GetPtr())->GetValue();
}

TEST_F(ClusterOptionChecksTest, BadOptionsBecomeOneFaultInKeyOrder) {
   EXPECT_NO_THROW(Vask::ThrowIfBadOptions({}));
   try {
      Vask::ThrowIfBadOptions({{"b", "2"}, {"a", "1"}});
      FAIL() << "no fault";
   } catch (const Pektra::Fault::InvalidArgument::Exception &e) {
      EXPECT_EQ(BadKeyVals(e), "a: 1\nb: 2\n");
   }
}

TEST_F(ClusterOptionChecksTest, VmMonitoringOptionsFillTheirOutputsOrRaise) {
   bool enabled = false;
   Pektra::Optional<int32_t> failureInterval, appMon, maxFailures, window, uptime, iostats;
   Vask::ParseVmMonitoringOptions(Options({{"tesk.vmFailoverEnabled", "true"},
                                           {"tesk.failureInterval", "40"},
                                           {"tesk.appMonFailureInterval", "41"},
                                           {"tesk.maxFailures", "3"},
                                           {"tesk.maxFailureWindow", "-1"},
                                           {"tesk.minUptime", "120"},
                                           {"tesk.iostatsInterval", "0"},
                                           {"tesk.maxvmrestartcount", "4"}})
                                     .GetPtr(),
                                  enabled, failureInterval, appMon, maxFailures, window, uptime, iostats);
   EXPECT_TRUE(enabled);
   EXPECT_EQ(failureInterval, Pektra::Optional<int32_t>(40));
   EXPECT_EQ(appMon, Pektra::Optional<int32_t>(41));
   EXPECT_EQ(maxFailures, Pektra::Optional<int32_t>(3));
   EXPECT_EQ(window, Pektra::Optional<int32_t>(-1));
   EXPECT_EQ(uptime, Pektra::Optional<int32_t>(120));
   EXPECT_EQ(iostats, Pektra::Optional<int32_t>(0));
   try {
      Vask::ParseVmMonitoringOptions(Options({{"tesk.failureInterval", "10"}, {"tesk.unknown", "x"}}).GetPtr(), enabled,
                                     failureInterval, appMon, maxFailures, window, uptime, iostats);
      FAIL() << "no fault";
   } catch (const Pektra::Fault::InvalidArgument::Exception &e) {
      EXPECT_EQ(BadKeyVals(e), "tesk.failureInterval: 10\ntesk.unknown: x\n");
   }
}

TEST_F(ClusterOptionChecksTest, ComponentProtectionDefaults) {
   Ref<Tamsk::Cluster::VmComponentProtectionSettings> settings;
   Vask::FillVmcpSettingsDefaults(false, settings);
   ASSERT_TRUE(settings);
   EXPECT_EQ(settings->vmStorageProtectionForAPD, Pektra::Optional<std::string>("restartConservative"));
   EXPECT_EQ(settings->vmStorageProtectionForPDL, Pektra::Optional<std::string>("restartAggressive"));
   EXPECT_EQ(settings->vmReactionOnAPDCleared, Pektra::Optional<std::string>("none"));
   EXPECT_EQ(settings->vmTerminateDelayForAPDSec, Pektra::Optional<int32_t>(180));
   EXPECT_EQ(settings->enableAPDTimeoutForHosts, Pektra::Optional<bool>(true));

   Ref<Tamsk::Cluster::VmComponentProtectionSettings> disabled(new Tamsk::Cluster::VmComponentProtectionSettings());
   disabled->vmStorageProtectionForAPD = std::string("restartAggressive");
   disabled->vmStorageProtectionForPDL = std::string("disabled");
   Vask::FillVmcpSettingsDefaults(true, disabled);
   EXPECT_EQ(disabled->vmStorageProtectionForAPD, Pektra::Optional<std::string>("warning"));
   EXPECT_EQ(disabled->vmStorageProtectionForPDL, Pektra::Optional<std::string>("restartAggressive"));
   EXPECT_EQ(disabled->vmReactionOnAPDCleared, Pektra::Optional<std::string>("none"));
   EXPECT_FALSE(disabled->vmTerminateDelayForAPDSec.isSet);
   EXPECT_FALSE(disabled->enableAPDTimeoutForHosts.isSet);
}

}  // namespace

namespace {

using Tamsk::Host::SystemResourceInfo;

// A pool with a memory limit (none when limit is below -1) and its children.
Ref<SystemResourceInfo> Pool(const std::string &key, int64_t limit, std::vector<Ref<SystemResourceInfo>> children = {},
                             bool withConfig = true) {
   Ref<SystemResourceInfo> pool(new SystemResourceInfo());
   pool->key = key;
   if (withConfig) {
      pool->config = Ref<Tamsk::ResourceConfigSpec>(new Tamsk::ResourceConfigSpec());
      pool->config->memoryAllocation = Ref<Tamsk::ResourceAllocationInfo>(new Tamsk::ResourceAllocationInfo());
      if (limit >= -1) {
         pool->config->memoryAllocation->limit = limit;
      }
   }
   for (const auto &child : children) {
      pool->GetChild()->Append(child.GetPtr());
   }
   return pool;
}

std::string Reason(const std::function<void()> &call) {
   try {
      call();
   } catch (const Pektra::Fault::SystemError::Exception &e) {
      return static_cast<Pektra::Fault::SystemError *>(e.GetFault())->reason;
   }
   return "no fault";
}

TEST_F(ClusterOptionChecksTest, TheAgentPoolsMemoryIsRaisedGrandparentFirst) {
   Ref<SystemResourceInfo> agent = Pool("host/tamsk/hekvar/pranc", 200);
   Ref<SystemResourceInfo> parent = Pool("host/tamsk/hekvar", 500, {Pool("host/tamsk/hekvar/other", 1), agent});
   Ref<SystemResourceInfo> grandparent = Pool("host/tamsk", 1000, {parent});
   Ref<SystemResourceInfo> root = Pool("host", -2, {Pool("host/vim", 1), grandparent});
   std::vector<std::string> applied;
   auto apply = [&](SystemResourceInfo *pool) { applied.push_back(pool->key); };

   Vask::ComputeResourcePoolMemory(root.GetPtr(), 200, apply);
   EXPECT_TRUE(applied.empty()) << "the limit suffices";

   Vask::ComputeResourcePoolMemory(root.GetPtr(), 300, apply);
   EXPECT_EQ(applied, (std::vector<std::string>{"host/tamsk", "host/tamsk/hekvar", "host/tamsk/hekvar/pranc"}));
   EXPECT_EQ(grandparent->config->memoryAllocation->limit.value, -1);
   EXPECT_EQ(parent->config->memoryAllocation->limit.value, 600);
   EXPECT_EQ(parent->config->memoryAllocation->reservation.value, 600);
   EXPECT_EQ(agent->config->memoryAllocation->limit.value, 300);

   // A failed apply is raised with its text filled in, after what was applied before it.
   applied.clear();
   auto failAgent = [&](SystemResourceInfo *pool) {
      applied.push_back(pool->key);
      if (pool == agent.GetPtr()) {
         throw Brask::Exception("host refused");
      }
   };
   EXPECT_EQ(Reason([&] { Vask::ComputeResourcePoolMemory(root.GetPtr(), 350, failAgent); }),
             "Cannot increase memory limit for host/tamsk/hekvar/pranc from 300 to 350");
   EXPECT_EQ(applied, (std::vector<std::string>{"host/tamsk/hekvar", "host/tamsk/hekvar/pranc"}));
   EXPECT_TRUE(
      Logged("Cannot increase memory limit for host/tamsk/hekvar/pranc from 300 to 350. HA may not "
             "configure on the host: host refused"));
}

TEST_F(ClusterOptionChecksTest, ABrokenPoolTreeIsASystemError) {
   auto none = [](SystemResourceInfo *) {};
   struct Case {
      Ref<SystemResourceInfo> root;
      std::string reason;
   } cases[] = {
      {Pool("host", 0, {Pool("host/tamsk", 0)}), "Cannot find system resource pool host/tamsk/hekvar/pranc"},
      {Pool("host/tamsk/hekvar", 0, {Pool("host/tamsk/hekvar/pranc", 0)}),
       "Could not find pranc memory hierarchy in system resource pool. grandparentRP is null"},
      {Pool("host/tamsk/hekvar/pranc", 0),
       "Could not find pranc memory hierarchy in system resource pool. parentRP is null grandparentRP is null"},
      {Pool("host", 0, {Pool("host/tamsk/hekvar", 0, {Pool("host/tamsk/hekvar/pranc", 0, {}, false)})}),
       "Resource config spec is null for host/tamsk/hekvar/pranc"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Reason([&] { Vask::ComputeResourcePoolMemory(c.root.GetPtr(), 100, none); }), c.reason);
   }
   EXPECT_EQ(Reason([&] { Vask::ComputeResourcePoolMemory(nullptr, 100, none); }), "System resource is null");
   EXPECT_TRUE(Logged("System res pool host/tamsk doesn't have child host/tamsk/hekvar/pranc"));
   EXPECT_TRUE(Logged("Cannot find pranc memory hierarchy in system resource pool"));
}

}  // namespace
