/*
 * Checks how placement's policy record takes in agent options and cluster configurations, and what
 * it then answers and dumps. Small builders make the configuration pieces; each test puts them
 * into the fixture's config_ and calls Update, which feeds them to the same settings object every
 * time. Because that object keeps its state between updates, a second Update shows which values
 * survive a configuration that leaves them out and which are rebuilt. Results are read from the
 * record's public fields, from the captured "Placement" log lines and from the mocked data source.
 */
#include "zarv/vask/ravik/placement/placementPolicySettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/mocks/placement/mockPlacementDataSource.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManagerTestSupport.h"

namespace PlacementTesting {
namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Vask::Placement::ParseReadinessCondition;
using Vask::Placement::PlacementPolicySettings;

// Sets only the restart priority; the other settings stay unset.
Ref<Tamsk::Cluster::TeskVmSettings> Priority(const std::string &priority) {
   Ref<Tamsk::Cluster::TeskVmSettings> settings(new Tamsk::Cluster::TeskVmSettings());
   settings->restartPriority = priority;
   return settings;
}

// Builds the Vask type, because UpdateFromConfig skips entries of the array that do not cast to
// it. The path serves as the VM id in these tests.
Ref<Vask::TeskVmConfigInfo> VmConfig(const std::string &path, const Ref<Tamsk::Cluster::TeskVmSettings> &settings) {
   Ref<Vask::TeskVmConfigInfo> config(new Vask::TeskVmConfigInfo());
   config->cfgFilePath = path;
   config->teskSettings = settings;
   return config;
}

// Both fields are always set, so a readiness that asks for nothing is written as "none" with 0.
Ref<Tamsk::Cluster::VmReadiness> Readiness(const std::string &condition, int32_t delay) {
   Ref<Tamsk::Cluster::VmReadiness> readiness(new Tamsk::Cluster::VmReadiness());
   readiness->readyCondition = condition;
   readiness->postReadyDelay = delay;
   return readiness;
}

// The Vask type matters here too: an entry of the plain Tamsk type would be skipped by the update.
Ref<Vask::VmOrchestrationInfo> VmOrchestration(const std::string &path, const Ref<Tamsk::Cluster::VmReadiness> &r) {
   Ref<Vask::VmOrchestrationInfo> info(new Vask::VmOrchestrationInfo());
   info->cfgFilePath = path;
   info->vmReadiness = r;
   return info;
}

// The vm array is created even for an empty list, so the group never takes the path for a missing
// array.
Ref<Tamsk::Cluster::VmGroup> Group(const std::string &name, const std::vector<std::string> &vms) {
   Ref<Tamsk::Cluster::VmGroup> group(new Tamsk::Cluster::VmGroup());
   group->name = name;
   group->vm = new Pektra::DataArray<Pektra::MoRef>();
   for (const std::string &vm : vms) {
      group->vm->Append(VmRef(vm).GetPtr());
   }
   return group;
}

// The enabled field is always set explicitly, since a rule that leaves it unset is ignored.
Ref<Tamsk::Cluster::DependencyRuleInfo> Dependency(const std::string &vms, const std::string &dependsOn,
                                                   bool enabled = true) {
   Ref<Tamsk::Cluster::DependencyRuleInfo> rule(new Tamsk::Cluster::DependencyRuleInfo());
   rule->vmGroup = vms;
   rule->dependsOnVmGroup = dependsOn;
   rule->enabled = enabled;
   return rule;
}

// This is the one policy type whose hosts UpdateFromConfig reads; the base type yields none.
Ref<Tamsk::Cluster::FailoverHostAdmissionControlPolicy> FailoverHosts(const std::vector<std::string> &hosts) {
   Ref<Tamsk::Cluster::FailoverHostAdmissionControlPolicy> policy(
      new Tamsk::Cluster::FailoverHostAdmissionControlPolicy());
   policy->failoverHosts = new Pektra::DataArray<Pektra::MoRef>();
   for (const std::string &host : hosts) {
      policy->failoverHosts->Append(HostRef(host).GetPtr());
   }
   return policy;
}

// Holds one settings record, one configuration and one mocked data source for the whole test, so
// consecutive updates build on each other.
class PlacementPolicySettingsTest : public ZarvTesting::AppTest {
protected:
   PlacementPolicySettingsTest() {
      // Opens the logger to its detailed levels while a test runs; the destructor puts it back to
      // "info" so that the setting does not carry over into later tests.
      Brask::Service::SetLoggerLevel("Placement", "trivia", false);
      // Present from the start, so tests can set single fields at once. A test of the missing case
      // resets it to null.
      config_->teskConfig = new Tamsk::Cluster::TeskConfigInfo();
   }
   ~PlacementPolicySettingsTest() override { Brask::Service::SetLoggerLevel("Placement", "info", false); }

   // Called without arguments it passes default options, which replace those of an earlier update
   // as long as a teskConfig is present.
   void Update(const Vask::ClusterOptions &options = {}) {
      settings_->UpdateFromConfig(*config_, options, dataSource_.GetPtr());
   }
   // Compares whole lines, not parts of them: "Failover is" would not match "Failover is
   // disabled".
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Placement")) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }
   std::string Dump() {
      std::string text;
      Brask::StackStringWriter writer(text);
      settings_->Dump(writer);
      return text;
   }

   Brask::Service::LogCapture capture_{{"Placement"}};
   Ref<PlacementPolicySettings> settings_{new PlacementPolicySettings()};
   Ref<Vask::ConfigInfoEx> config_{new Vask::ConfigInfoEx()};
   // NiceMock keeps tests without an expectation quiet, although every Update calls
   // SetReadinessOrderingEnabled on it.
   Ref<testing::NiceMock<PlacementMocks::MockPlacementDataSource>> dataSource_{
      new testing::NiceMock<PlacementMocks::MockPlacementDataSource>()};
};

TEST_F(PlacementPolicySettingsTest, AgentOptionsFallBackToTheirDefaults) {
   // Three kinds of input: 30 and 900 are taken over, text that is no number leaves the default
   // 65, and the three keys not set here keep 480, 60 and 120.
   ZarvTesting::ScopedSetting period("ravik.placementReevaluationPeriod", "30");
   ZarvTesting::ScopedSetting removal("ravik.executionRecordRemovalDelay", "not a number");
   ZarvTesting::ScopedSetting maximum("ravik.executionRetryDelayMax", "900");
   settings_->ReadOptions();
   EXPECT_EQ(settings_->_reevaluationIntervalSeconds, 30u);
   EXPECT_EQ(settings_->_executionTimeoutSeconds, 480u);
   EXPECT_EQ(settings_->_initialExpBackOffSeconds, 60u);
   EXPECT_EQ(settings_->_delayRecordRemovalSeconds, 65u);
   EXPECT_EQ(settings_->_retryDelaySeconds, 120u);
   EXPECT_EQ(settings_->_retryDelayMaxSeconds, 900u);
}

TEST_F(PlacementPolicySettingsTest, TheHighAvailabilityConfigurationSetsTheFlagsAndOptions) {
   Vask::ClusterOptions options;
   options.enableLocalKaspPlacementEngine = 1;
   config_->teskConfig->enabled = false;
   // Neither "enabled" nor "disabled", to show that any other string counts as off.
   config_->teskConfig->hostMonitoring = std::string("sometimes");
   config_->teskConfig->defaultVmSettings = Priority("high");
   Update(options);
   EXPECT_FALSE(settings_->_isFailoverEnabled);
   EXPECT_FALSE(settings_->_isHostMonitoringEnabled);
   EXPECT_TRUE(Logged(kLogInfo, "Failover is disabled"));
   EXPECT_TRUE(Logged(kLogInfo, "Host monitoring is disabled"));
   EXPECT_EQ(settings_->_teskOptions.enableLocalKaspPlacementEngine, 1);
   // No per-VM settings exist, so an arbitrary id gets the cluster default: "high" is code 4.
   EXPECT_EQ(settings_->GetRestartPriority("vm-any"), 4u);

   // Unset fields leave what was there; only a set one speaks.
   capture_.Clear();
   // The log was emptied just before, so lines of the first update cannot affect the two checks
   // for absent failover lines below.
   config_->teskConfig->enabled.Reset();
   config_->teskConfig->hostMonitoring = std::string("enabled");
   Update();
   // Still false from the first update: with the field unset neither the flag is touched nor a
   // line logged.
   EXPECT_FALSE(settings_->_isFailoverEnabled);
   EXPECT_FALSE(Logged(kLogInfo, "Failover is enabled"));
   EXPECT_FALSE(Logged(kLogInfo, "Failover is disabled"));
   EXPECT_TRUE(settings_->_isHostMonitoringEnabled);
}

// Two updates on one record: the first fills the cluster-wide and per-VM parts, the second has no
// teskConfig and a different VM list.
TEST_F(PlacementPolicySettingsTest, WithoutHighAvailabilityConfigurationOnlyThePerVmPartsAreRebuilt) {
   config_->teskConfig->enabled = false;
   config_->teskConfig->admissionControlPolicy = FailoverHosts({"host-1"});
   config_->teskVmConfig = new Pektra::DataArray<Tamsk::Cluster::TeskVmConfigInfo>();
   config_->teskVmConfig->Append(VmConfig("vm-a", Priority("low")).GetPtr());
   Update();
   // Must hold before the second update, or the later check that the host survived would prove
   // nothing.
   ASSERT_EQ(settings_->_failoverHosts.size(), 1u);

   config_->teskConfig = nullptr;
   config_->teskVmConfig = new Pektra::DataArray<Tamsk::Cluster::TeskVmConfigInfo>();
   config_->teskVmConfig->Append(VmConfig("vm-b", Priority("highest")).GetPtr());
   Vask::ClusterOptions options;
   options.enableLocalKaspPlacementEngine = 1;
   Update(options);
   EXPECT_FALSE(settings_->_isFailoverEnabled);
   EXPECT_EQ(settings_->_failoverHosts.size(), 1u);
   // The second update passed 1, but options are stored only together with a teskConfig, so the 0
   // of the first update remains.
   EXPECT_EQ(settings_->_teskOptions.enableLocalKaspPlacementEngine, 0);
   // The per-VM map is rebuilt even without a teskConfig: vm-a is gone and vm-b has taken its
   // place.
   EXPECT_EQ(settings_->_teskVmSettings.count("vm-a"), 0u);
   EXPECT_EQ(settings_->GetRestartPriority("vm-b"), 5u);
   EXPECT_TRUE(Logged(kLogInfo, "Update teskVmConfig for vm-b"));
}

// Each case starts from the same two hosts, so the resulting size tells what happened: 3 means
// replaced, 0 emptied and 2 left alone.
TEST_F(PlacementPolicySettingsTest, FailoverHostsFollowAdmissionControl) {
   struct Case {
      const char *name;
      std::optional<bool> admissionControlEnabled;
      Ref<Tamsk::Cluster::TeskAdmissionControlPolicy> policy;
      size_t hosts;
      const char *line;  // info line expected, or null
   } cases[] = {
      {"unset, failover-host policy", std::nullopt, FailoverHosts({"host-1", "host-2", "host-3"}), 3,
       "3 failover hosts specified"},
      {"on, policy of another kind", true, new Tamsk::Cluster::TeskAdmissionControlPolicy(), 0,
       "0 failover hosts specified"},
      {"off", false, FailoverHosts({"host-1"}), 0, "Disable failover hosts"},
      {"on, no policy: as before", true, nullptr, 2, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      capture_.Clear();
      // Written straight into the record, because the previous case has changed the set.
      settings_->_failoverHosts = {"host-8", "host-9"};
      // The configuration is shared by all cases, so the flag of the previous one must be unset
      // before this one applies its own.
      config_->teskConfig->admissionControlEnabled.Reset();
      if (c.admissionControlEnabled) {
         config_->teskConfig->admissionControlEnabled = *c.admissionControlEnabled;
      }
      config_->teskConfig->admissionControlPolicy = c.policy;
      Update();
      EXPECT_EQ(settings_->_failoverHosts.size(), c.hosts);
      // A null line means that the case has no log expectation.
      if (c.line != nullptr) {
         EXPECT_TRUE(Logged(kLogInfo, c.line));
      }
   }
   // Looks at what the last case left behind, so the case that keeps the hosts must remain last in
   // the table.
   EXPECT_EQ(settings_->_failoverHosts, (std::unordered_set<std::string>{"host-8", "host-9"}));
}

// Covers the choice between default and override as well as the codes. With the default "low", a
// result of 2 means that the default was used.
TEST_F(PlacementPolicySettingsTest, RestartPriorityCodes) {
   config_->teskConfig->defaultVmSettings = Priority("low");
   config_->teskVmConfig = new Pektra::DataArray<Tamsk::Cluster::TeskVmConfigInfo>();
   config_->teskVmConfig->Append(VmConfig("vm-default", Priority("clusterRestartPriority")).GetPtr());
   // Set but empty differs from unset: this VM gets 0, while vm-unset below falls back to the
   // default and gets 2.
   config_->teskVmConfig->Append(VmConfig("vm-empty", Priority("")).GetPtr());
   // An unknown word does not fall back to the default either; it overrides it and parses to 0.
   config_->teskVmConfig->Append(VmConfig("vm-odd", Priority("urgent")).GetPtr());
   config_->teskVmConfig->Append(VmConfig("vm-unset", new Tamsk::Cluster::TeskVmSettings()).GetPtr());
   config_->teskVmConfig->Append(VmConfig("vm-off", Priority("disabled")).GetPtr());
   config_->teskVmConfig->Append(VmConfig("vm-top", Priority("highest")).GetPtr());
   config_->teskVmConfig->Append(VmConfig("vm-lowest", Priority("lowest")).GetPtr());
   Update();
   // vm-unlisted has no entry at all and so shows the plain default.
   const std::pair<const char *, uint32_t> cases[] = {
      {"vm-default", 2}, {"vm-empty", 0}, {"vm-odd", 0},    {"vm-unset", 2},
      {"vm-off", 0},     {"vm-top", 5},   {"vm-lowest", 1}, {"vm-unlisted", 2},
   };
   for (const auto &[vm, code] : cases) {
      EXPECT_EQ(settings_->GetRestartPriority(vm), code) << vm;
   }
}

// Each case sets the cluster's readiness, one VM's readiness, both or neither, and states the flag
// the data source must receive.
TEST_F(PlacementPolicySettingsTest, ReadinessAsksForOrderingOnlyWithAConditionOrADelay) {
   struct Case {
      const char *name;
      Ref<Tamsk::Cluster::VmReadiness> cluster;
      Ref<Tamsk::Cluster::VmReadiness> vm;
      bool ordering;
   } cases[] = {
      {"nothing", nullptr, nullptr, false},
      {"per VM none", nullptr, Readiness("none", 0), false},
      {"per VM powered on", nullptr, Readiness("poweredOn", 0), true},
      {"per VM delay", nullptr, Readiness("none", 5), true},
      {"cluster heartbeat", Readiness("guestHbStatusGreen", 0), Readiness("none", 0), true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Checks the previous case's expectation and removes it, so that each case is judged on its
      // own call.
      testing::Mock::VerifyAndClearExpectations(dataSource_.GetPtr());
      // Expects exactly one call with this value. The false cases matter as well: the data source
      // has to be told when no ordering is wanted.
      EXPECT_CALL(*dataSource_, SetReadinessOrderingEnabled(c.ordering));
      config_->orchestration = nullptr;
      if (c.cluster) {
         config_->orchestration = new Tamsk::Cluster::OrchestrationInfo();
         config_->orchestration->defaultVmReadiness = c.cluster;
      }
      // A new array for each case, so the VM of the previous case does not linger in the
      // configuration.
      config_->vmOrchestration = new Pektra::DataArray<Tamsk::Cluster::VmOrchestrationInfo>();
      if (c.vm) {
         config_->vmOrchestration->Append(VmOrchestration("vm-a", c.vm).GetPtr());
      }
      // In the last case the cluster asks and the VM does not; the flag must still be true, as one
      // request is enough.
      Update();
      // A readiness of "none" is stored too, even though it asks for no ordering.
      EXPECT_EQ(settings_->_vmReadiness.size(), c.vm ? 1u : 0u);
   }
   EXPECT_EQ(ParseReadinessCondition("appHbStatusGreen"), 3u);
   EXPECT_EQ(ParseReadinessCondition("useClusterDefault"), 0u);
}

// One valid rule given twice and three that must add nothing, each for a different reason.
TEST_F(PlacementPolicySettingsTest, DependencyRulesListWhatEachVmWaitsFor) {
   config_->group = new Pektra::DataArray<Tamsk::Cluster::GroupInfo>();
   config_->group->Append(Group("first", {"vm-a", "vm-b"}).GetPtr());
   config_->group->Append(Group("then", {"vm-c"}).GetPtr());
   // Found by name but not a VmGroup, so a rule pointing at it fails the cast rather than the
   // lookup.
   Ref<Tamsk::Cluster::HostGroup> hosts(new Tamsk::Cluster::HostGroup());
   hosts->name = "hosts";
   config_->group->Append(hosts.GetPtr());
   config_->rule = new Pektra::DataArray<Tamsk::Cluster::RuleInfo>();
   config_->rule->Append(Dependency("first", "then").GetPtr());
   // The same rule again, to show that dependencies are appended without removing duplicates.
   config_->rule->Append(Dependency("first", "then").GetPtr());
   config_->rule->Append(Dependency("then", "first", false).GetPtr());  // disabled
   config_->rule->Append(Dependency("first", "hosts").GetPtr());  // not a VM group
   config_->rule->Append(Dependency("", "then").GetPtr());  // no name
   Update();
   using Deps = std::unordered_map<std::string, std::vector<std::string>>;
   // Both VMs of "first" list vm-c twice, once per rule. vm-c has no entry, because the rule that
   // would give it one is disabled.
   EXPECT_EQ(settings_->_vmDependencies, (Deps{{"vm-a", {"vm-c", "vm-c"}}, {"vm-b", {"vm-c", "vm-c"}}}));
   int errors = 0;
   for (const std::string &line : ZarvTesting::Texts(capture_, kLogError, "Placement")) {
      errors += line == "VmGroup or DependsOnVmGroup is null" ? 1 : 0;
   }
   // One error for the host group and one for the unnamed group. The disabled rule is skipped
   // before its groups are looked up and logs nothing.
   EXPECT_EQ(errors, 2);

   // Rebuilt on every change: without rules nothing is left.
   config_->rule = new Pektra::DataArray<Tamsk::Cluster::RuleInfo>();
   // The groups are still configured, so it is the empty rule list alone that ends the update
   // early, after the clear.
   Update();
   EXPECT_TRUE(settings_->_vmDependencies.empty());
}

// One VM and one host only: both containers are unordered, and with more entries the exact text
// could vary.
TEST_F(PlacementPolicySettingsTest, TheDump) {
   settings_->_failoverHosts = {"host-3"};
   // Kept in a variable so that the expected text can serialize the very object the record holds.
   Ref<Tamsk::Cluster::TeskVmSettings> vmSettings = Priority("low");
   settings_->_teskVmSettings["vm-a"] = vmSettings;
   settings_->_isHostMonitoringEnabled = false;
   // Each host is followed by a space, hence the one before the closing bracket.
   EXPECT_EQ(Dump(),
             "\n PlacementPolicySettings \n"
             "\t _reevaluationIntervalSeconds = 60\n"
             "\t _executionTimeoutSeconds = 480\n"
             "\t _initialExpBackOffSeconds = 60\n"
             "\t _delayRecordRemovalSeconds = 65\n"
             "\t _isFailoverEnabled = true\n"
             "\t _isHostMonitoringEnabled = false\n"
             "\t _clusterVmDefaults = [ " +
                ZarvCommon::SerializeObject(settings_->_clusterVmDefaults.GetPtr()) +
                " ]\n"
                "\t _teskVmSettings = { \n"
                "\t\t vm = vm-a\n"
                "\t\t\t settings = " +
                ZarvCommon::SerializeObject(vmSettings.GetPtr()) +
                "\n"
                "\t }\n"
                "\t _failoverHosts = [ host-3 ]\n");
   // Null defaults must dump as an empty value between the brackets, which leaves two spaces
   // there.
   settings_->_clusterVmDefaults = nullptr;
   EXPECT_NE(Dump().find("\t _clusterVmDefaults = [  ]\n"), std::string::npos);
   // The defaults' XML names what it holds.
   EXPECT_NE(ZarvCommon::SerializeObject(vmSettings.GetPtr()).find("low"), std::string::npos);
}

}  // namespace
}  // namespace PlacementTesting
