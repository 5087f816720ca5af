// The cluster configuration cache: what a configuration change leaves in it, and the two settings
// providers it builds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/writer.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"

namespace PolicyTesting {
namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Settings = Vask::Policies::VmOperations::VmMonitoringConfigProvider::VmMonitoringSettings;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Feeds cluster configurations to a cache through its fixture and checks what the getters and the
// two providers return afterwards. A typical test builds HA settings with Ha, adjusts some fields,
// passes them through Config to Apply and then fetches the current provider. Later configurations
// build on what earlier ones left in the same cache, so the order of the Apply calls within a test
// matters. A provider fetched earlier keeps the settings it was built with, apart from its agent
// VM and FT primary sets, which can be updated in place. Log lines are compared too, so changing a
// message text can break a test.
const std::string kVm1 = "/dunmar/volumes/ds-1/vm-1/vm-1.cfg";
const std::string kVm2 = "/dunmar/volumes/ds-1/vm-2/vm-2.cfg";

using CacheTest = CacheFixture;

// --- Configuration changes ---------------------------------------------------------------------

TEST_F(CacheTest, BeforeAnyConfiguration) {
   // The two providers differ before the first configuration: the component-protection one is
   // missing, while the monitoring one already exists with monitoring off.
   EXPECT_FALSE(cache_->IsHostMonitoringEnabled());
   EXPECT_FALSE(VmcpProvider());
   Ref<TeskVmSettings> defaults;
   cache_->GetClusterDefaultVmSettings(defaults);
   EXPECT_FALSE(defaults);
   std::shared_ptr<const ClusterConfigCache::VmSettingsMap> map;
   cache_->GetVmSettingsMap(map);
   // The map is empty rather than null, so a reader can search it without a check.
   ASSERT_TRUE(map);
   EXPECT_TRUE(map->empty());
   auto monitoring = MonitoringProvider();
   ASSERT_TRUE(monitoring);
   EXPECT_EQ(monitoring->GetIoStatsInterval(), 120);
   EXPECT_FALSE(monitoring->IsVmMonitoringEnabled());
   EXPECT_EQ(cache_->GetUncleanPowerOffMonitorPeriod(), 30);
   EXPECT_EQ(cache_->GetUnknownStateMonitorPeriod(), 10);
   EXPECT_EQ(cache_->GetUnknownStateMonitorPeriodForPelvoVm(), 60);
}

// Three configurations arrive in one call, and nothing of the first two may remain: not the
// disabled host monitoring, not a monitoring mode, not the entry for kVm1.
TEST_F(CacheTest, OfABatchOnlyTheLastConfigurationApplies) {
   Ref<TeskConfigInfo> first = Ha("vmAndAppMonitoring");
   first->hostMonitoring = std::string("disabled");
   Ref<TeskConfigInfo> second = Ha("vmMonitoringOnly");
   Ref<TeskConfigInfo> last = Ha("vmMonitoringDisabled");
   last->enabled = false;
   cache_->ProcessChanges({ConfigChange(Config(first, {{kVm1, VmSettings()}})), ConfigChange(Config(second)),
                           ConfigChange(Config(last, {{kVm2, VmSettings()}}))});
   // Host monitoring and HA are separate switches: the last configuration turns HA off, yet this
   // still reads true.
   EXPECT_TRUE(cache_->IsHostMonitoringEnabled());
   EXPECT_FALSE(MonitoringProvider()->IsVmMonitoringEnabled());
   std::shared_ptr<const ClusterConfigCache::VmSettingsMap> map;
   cache_->GetVmSettingsMap(map);
   EXPECT_EQ(map->size(), 1u);
   EXPECT_EQ(map->count(kVm2), 1u);
   EXPECT_FALSE(VmcpProvider()->IsVmcpEnabled());  // HA off
   std::vector<std::string> info = PolicyLines(kLogInfo);
   // One disabled line and no enabled line show that the earlier configurations were skipped, not
   // applied first and then overwritten.
   EXPECT_EQ(std::count(info.begin(), info.end(), "Failover is disabled"), 1);
   EXPECT_THAT(info, Not(Contains("Failover is enabled")));
}

// Each mode is read back through a VM that has no entry of its own, so the result shows the
// cluster's switches alone.
TEST_F(CacheTest, VmMonitoringModes) {
   struct Case {
      std::optional<std::string> mode;
      bool guest;
      bool app;
      std::string line;
   };
   // Passing no mode turns both switches off even after a configuration that had both on. It does
   // not keep the earlier mode, unlike the unset values in UnsetValuesKeepTheEarlierOnes.
   const std::vector<Case> cases = {
      {std::nullopt, false, false, "VM guest OS monitoring is disabled, application monitoring is disabled"},
      {"vmMonitoringDisabled", false, false, "VM guest OS monitoring is disabled, application monitoring is disabled"},
      {"vmMonitoringOnly", true, false, "VM guest OS monitoring is enabled, application monitoring is disabled"},
      {"vmAndAppMonitoring", true, true, "VM guest OS monitoring is enabled, application monitoring is enabled"},
      {"everything", false, false, "VM guest OS monitoring is disabled, application monitoring is disabled"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mode.value_or("unset"));
      Apply(Config(Ha("vmAndAppMonitoring")));  // every case starts from both on
      Apply(Config(Ha(c.mode)));
      std::shared_ptr<Settings> settings;
      MonitoringProvider()->GetVmMonitoringSettings(kVm1, settings);
      EXPECT_EQ(settings->isGuestMonitoringEnabled, c.guest);
      EXPECT_EQ(settings->isAppMonitoringEnabled, c.app);
      // Taking the last verbose line works because reading the settings of a VM without an entry
      // logs nothing. An entry that asks for the cluster's settings would add a verbose line of
      // its own.
      EXPECT_EQ(PolicyLines(kLogVerbose).back(), c.line);
   }
   EXPECT_TRUE(PolicyLogged(kLogError, "Unknown VM monitoring mode everything; taking it as vmMonitoringDisabled"));
}

// The advanced options stand or fall together: 300 is a valid interval in the last two cases, yet
// one bad value or unknown name beside it brings the interval to 120.
TEST_F(CacheTest, IoStatsIntervalFromTheAdvancedOptions) {
   struct Case {
      const char *name;
      Options options;
      bool withOptions;
      int32_t interval;
      bool error;
   };
   // The order of the rows has a use: the third leaves 300 in the cache, so the fourth also shows
   // that a failed parse falls back to 120 and not to the previous interval.
   const std::vector<Case> cases = {
      {"no option list", {}, false, 120, false},
      {"absent", {{"tesk.failureInterval", "40"}}, true, 120, false},
      {"set", {{"tesk.iostatsInterval", "300"}}, true, 300, false},
      {"a bad value", {{"tesk.iostatsInterval", "300"}, {"tesk.minUptime", "soon"}}, true, 120, true},
      {"an unknown option", {{"tesk.iostatsInterval", "300"}, {"tesk.noSuchOption", "1"}}, true, 120, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<TeskConfigInfo> ha = Ha("vmMonitoringOnly");
      // The flag separates a configuration without any option list from one whose list merely
      // lacks the interval.
      if (c.withOptions) {
         ha->option = OptionArray(c.options);
      }
      // Error lines pile up over the whole loop, so each case compares against the count taken
      // just before its own Apply.
      size_t errors = PolicyLines(kLogError).size();
      Apply(Config(ha));
      EXPECT_EQ(MonitoringProvider()->GetIoStatsInterval(), c.interval);
      std::vector<std::string> lines = PolicyLines(kLogError);
      // This check is fatal because calling back() on an empty vector, as the next check could do,
      // is undefined.
      ASSERT_EQ(lines.size(), errors + (c.error ? 1 : 0));
      if (c.error) {
         EXPECT_THAT(lines.back(), testing::StartsWith("Failed to parse advanced VM monitoring settings: "));
      }
      // The rest of the configuration still applies.
      EXPECT_TRUE(MonitoringProvider()->IsVmMonitoringEnabled());
   }
}

// Both VMs are listed twice. The later entry of kVm1 is the one kept, and the size of 2 shows that
// kVm2 has a key although its last entry carries null settings.
TEST_F(CacheTest, PerVmSettingsOfTheLastEntryWin) {
   Ref<TeskVmSettings> first = VmSettings({}, {}, std::string("low"));
   Ref<TeskVmSettings> second = VmSettings({}, {}, std::string("high"));
   Apply(Config(Ha(), {{kVm1, first}, {kVm2, VmSettings()}, {kVm1, second}, {kVm2, {}}}));
   std::shared_ptr<const ClusterConfigCache::VmSettingsMap> map;
   cache_->GetVmSettingsMap(map);
   ASSERT_EQ(map->size(), 2u);
   EXPECT_EQ(map->at(kVm1), second);
   // A reader keeps the map it has; the next configuration builds a new one.
   Apply(Config(Ha()));
   EXPECT_EQ(map->size(), 2u);
   std::shared_ptr<const ClusterConfigCache::VmSettingsMap> now;
   cache_->GetVmSettingsMap(now);
   // Per-VM entries do not carry over: a configuration with HA settings but no entries leaves an
   // empty map.
   EXPECT_TRUE(now->empty());
}

// The second configuration has an HA object in which nothing is assigned. It counts as a
// configuration with HA settings, but each value checked below stays as the first one set it.
TEST_F(CacheTest, UnsetValuesKeepTheEarlierOnes) {
   Ref<TeskConfigInfo> ha = Ha();
   ha->defaultVmSettings = VmSettings({}, {}, std::string("high"));
   Apply(Config(ha));
   Ref<TeskConfigInfo> sparse(new TeskConfigInfo());
   Apply(Config(sparse));
   EXPECT_TRUE(cache_->IsHostMonitoringEnabled());
   Ref<TeskVmSettings> defaults;
   cache_->GetClusterDefaultVmSettings(defaults);
   EXPECT_EQ(defaults, ha->defaultVmSettings);
   // Component protection is off whenever HA is off, so this also shows that the unset HA flag
   // kept its earlier value.
   EXPECT_TRUE(VmcpProvider()->IsVmcpEnabled());
}

// Without an HA object the provider stays in place and just its agent set is exchanged. The per-VM
// entry sent along with it is ignored, as the empty map at the end shows.
TEST_F(CacheTest, AConfigurationWithoutHaSettingsOnlyRefreshesTheAgentVms) {
   Apply(Config(Ha(), {}, {kVm1}));
   // Using this pointer after the second Apply relies on that configuration leaving the provider
   // in place.
   auto *provider = VmcpImpl();
   ASSERT_NE(provider, nullptr);
   EXPECT_EQ(provider->GetAgentVms(), (std::set<std::string>{kVm1}));
   Apply(Config({}, {{kVm2, VmSettings()}}, {kVm2}));
   EXPECT_EQ(VmcpImpl(), provider);
   // The agent set is replaced, not extended: kVm1 is gone.
   EXPECT_EQ(provider->GetAgentVms(), (std::set<std::string>{kVm2}));
   std::shared_ptr<const ClusterConfigCache::VmSettingsMap> map;
   cache_->GetVmSettingsMap(map);
   EXPECT_TRUE(map->empty());
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Adding agent vm " + kVm2 + "."));
}

// Code that holds a provider across a change goes on seeing the old settings until it fetches the
// provider again.
TEST_F(CacheTest, EveryConfigurationWithHaSettingsBuildsANewProvider) {
   Apply(Config(Ha()));
   // The reference keeps the first provider alive after the cache has replaced it, so it can still
   // be questioned below.
   Ref<Vask::Policies::VmOperations::VmcpConfigProvider> held = VmcpProvider();
   Ref<TeskConfigInfo> off = Ha();
   off->vmComponentProtecting = std::string("disabled");
   Apply(Config(off));
   EXPECT_NE(VmcpProvider(), held);
   EXPECT_TRUE(held->IsVmcpEnabled());
   EXPECT_FALSE(VmcpProvider()->IsVmcpEnabled());
   EXPECT_TRUE(PolicyLogged(kLogInfo, "TeskConfig#vmComponentProtecting is disabled"));
}

// A changed setting has no effect by itself: the first check still reads 30, and 45 appears only
// once a configuration has been applied.
TEST_F(CacheTest, MonitorPeriodsAreReadAgainAfterEveryConfiguration) {
   ZarvTesting::ScopedSetting unclean("ravik.policy.uncleanPowerOffMonitorPeriod", "45");
   ZarvTesting::ScopedSetting unknown("ravik.policy.unknownStateMonitorPeriodForPelvoVm", "90");
   EXPECT_EQ(cache_->GetUncleanPowerOffMonitorPeriod(), 30);
   // A configuration without HA settings is enough to trigger the new read. The one period without
   // an override keeps its 10.
   Apply(Config({}));
   EXPECT_EQ(cache_->GetUncleanPowerOffMonitorPeriod(), 45);
   EXPECT_EQ(cache_->GetUnknownStateMonitorPeriod(), 10);
   EXPECT_EQ(cache_->GetUnknownStateMonitorPeriodForPelvoVm(), 90);
}

// The first five options surface as fields of the component-protection provider, while the
// isolation timeout is read from the cluster options record.
TEST_F(CacheTest, OptionsAndLimitsOfTheConfiguration) {
   Ref<TeskConfigInfo> ha = Ha();
   ha->option = OptionArray({{"tesk.vmcp.maxResets", "5"},
                             {"tesk.vmcp.maxTerminates", "7"},
                             {"tesk.vmcp.terminateRetryIntervalSec", "45"},
                             {"tesk.vmcp.reservationRequestRetryIntervalSec", "200"},
                             {"tesk.restartVmsWithoutResourceChecks", "true"},
                             {"tesk.isolationShutdownTimeout", "120"}});
   Apply(Config(ha));
   auto provider = VmcpProvider();
   EXPECT_EQ(provider->maxResets, 5u);
   EXPECT_EQ(provider->maxTerminates, 7u);
   EXPECT_EQ(provider->terminateRetryIntervalSec, 45);
   EXPECT_EQ(provider->reservationRequestRetryIntervalSec, 200);
   EXPECT_TRUE(provider->restartVmsWithoutResourceChecks);
   Vask::ClusterOptions options;
   cache_->GetClusterOptions(options);
   EXPECT_EQ(options.isolationShutdownTimeout, 120);
   // Without options the record's defaults.
   Apply(Config(Ha()));
   // The provider has to be fetched again, since the one held so far would still report 5 and 7. A
   // missing option list resets the limits; it does not keep the earlier ones.
   provider = VmcpProvider();
   EXPECT_EQ(provider->maxResets, 3u);
   EXPECT_EQ(provider->maxTerminates, 3u);
   EXPECT_EQ(provider->terminateRetryIntervalSec, 30);
   EXPECT_EQ(provider->reservationRequestRetryIntervalSec, 180);
   EXPECT_FALSE(provider->restartVmsWithoutResourceChecks);
}

// The change travels as a notification through the work queue here, so the test waits for its
// effect instead of reading it at once.
TEST_F(CacheTest, ChangesArriveThroughTheQueue) {
   // The queue and the cache are both started before the notification goes out, so that there is a
   // running listener to take the change.
   queue_->Start(true);
   cache_->Start();
   Vask::Notifications::Notification<Vask::Notifications::ClusterConfigChange> notification(ConfigChange(Config(Ha())));
   Vask::Notifications::Notify(&notification);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return cache_->IsHostMonitoringEnabled(); }));
   // Stopping comes before the log checks because it writes the second of the two expected lines.
   cache_->Stop();
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Starting the failure manager's clusterConfig cache"));
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Stopping the failure manager's clusterConfig cache"));
}

// Only stable parts of the text are compared. The address of the queue differs between runs, so
// the first check ends at 0x.
TEST_F(CacheTest, Dump) {
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   // With an indent of 4 the heading starts after four spaces, its members after eight and the
   // content of the base class after twelve.
   cache_->Dump(*writer, 4);
   std::string text = writer->GetString();
   EXPECT_THAT(text, testing::StartsWith("    ClusterConfigCache = (object)\n        _workQueue = 0x"));
   EXPECT_THAT(text, HasSubstr("\n        base class = QueueingListener<ClusterConfigChange>\n"
                               "            QueueingListener<change_t>\n"));
   EXPECT_THAT(text, HasSubstr("_numThreads"));
}

// --- VM-monitoring settings --------------------------------------------------------------------

Ref<VentixMonitoringSettings> Monitoring(std::optional<int32_t> failureInterval,
                                         std::optional<int32_t> maxFailures = {},
                                         std::optional<bool> clusterSettings = {},
                                         std::optional<std::string> mode = {}) {
   // An absent argument leaves its field unset instead of giving it a default, because the
   // provider skips unset fields only. A zero would count as configured and override the layer
   // below.
   Ref<VentixMonitoringSettings> settings(new VentixMonitoringSettings());
   if (failureInterval) {
      settings->failureInterval = *failureInterval;
   }
   if (maxFailures) {
      settings->maxFailures = *maxFailures;
   }
   if (clusterSettings) {
      settings->clusterSettings = *clusterSettings;
   }
   if (mode) {
      settings->vmMonitoring = *mode;
   }
   return settings;
}

// One row holds the two layers, either of which may be null, and what kVm1 must get. After the two
// switches, the expected numbers are failure interval, minimum uptime, maximum failures and
// failure window.
struct MonitoringCase {
   const char *name;
   Ref<VentixMonitoringSettings> clusterDefault;
   Ref<VentixMonitoringSettings> vm;
   Settings expected;
};

// Both switches are on at cluster level in each row, so a false in the result can only come from
// the VM's own mode.
TEST_F(CacheTest, VmMonitoringSettingsLayers) {
   Ref<VentixMonitoringSettings> full = Monitoring(45, 4);
   full->minUpTime = 240;
   full->maxFailureWindow = 3600;
   // A VM that asks for the cluster's settings loses its own 90 and 5 and gets 60 and 4, or the
   // built-in 30 and 3 where the cluster has no default. With the flag at false its 5 is used.
   const std::vector<MonitoringCase> cases = {
      {"built-in", {}, {}, {true, true, 30, 120, 3, -1}},
      {"cluster failure interval", Monitoring(60), {}, {true, true, 60, 120, 3, -1}},
      {"cluster all four", full, {}, {true, true, 45, 240, 4, 3600}},
      {"vm over cluster", Monitoring(60), Monitoring(90, 2), {true, true, 90, 120, 2, -1}},
      {"vm asks for the cluster's", Monitoring(60, 4), Monitoring(90, 5, true), {true, true, 60, 120, 4, -1}},
      {"vm asks for the cluster's without one", {}, Monitoring({}, 5, true), {true, true, 30, 120, 3, -1}},
      {"vm settings false", {}, Monitoring({}, 5, false), {true, true, 30, 120, 5, -1}},
      {"vm mode", {}, Monitoring({}, {}, {}, std::string("vmMonitoringOnly")), {true, false, 30, 120, 3, -1}},
      {"vm mode off", {}, Monitoring({}, {}, {}, std::string("vmMonitoringDisabled")), {false, false, 30, 120, 3, -1}},
      {"vm mode unknown", {}, Monitoring({}, {}, {}, std::string("sometimes")), {false, false, 30, 120, 3, -1}},
   };
   for (const MonitoringCase &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<TeskConfigInfo> ha = Ha("vmAndAppMonitoring");
      if (c.clusterDefault) {
         ha->defaultVmSettings = VmSettings({}, c.clusterDefault);
      }
      // In rows without a VM layer kVm1 still has an entry, just without monitoring settings, so
      // that path is covered as well.
      Apply(Config(ha, {{kVm1, VmSettings({}, c.vm)}}));
      auto provider = MonitoringProvider();
      std::shared_ptr<Settings> settings;
      provider->GetVmMonitoringSettings(kVm1, settings);
      EXPECT_EQ(settings->isGuestMonitoringEnabled, c.expected.isGuestMonitoringEnabled);
      EXPECT_EQ(settings->isAppMonitoringEnabled, c.expected.isAppMonitoringEnabled);
      EXPECT_EQ(settings->failureInterval, c.expected.failureInterval);
      EXPECT_EQ(settings->minUptime, c.expected.minUptime);
      EXPECT_EQ(settings->maxFailures, c.expected.maxFailures);
      EXPECT_EQ(settings->maxFailureWindow, c.expected.maxFailureWindow);
      // Another VM has only the cluster's layers and the cluster's switches.
      std::shared_ptr<Settings> other;
      provider->GetVmMonitoringSettings(kVm2, other);
      EXPECT_TRUE(other->isGuestMonitoringEnabled);
      EXPECT_TRUE(other->isAppMonitoringEnabled);
      // Shared pointers compare by address, so this checks that the two calls returned separate
      // objects.
      EXPECT_NE(other, settings);
      // Cleared between cases so that each starts without defaults.
      Apply(Config(Ha()));
      Ref<TeskConfigInfo> reset = Ha();
      // An unset default would keep the earlier one, so an object without values is sent to
      // replace it. Otherwise the 60 of one row would show up in the next.
      reset->defaultVmSettings = VmSettings();
      Apply(Config(reset));
   }
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Using cluster settings and ignoring per VM settings"));
}

// The first provider goes on answering from the mode and the map it was built with, although the
// cache has since moved on to a mode that turns monitoring off.
TEST_F(CacheTest, VmMonitoringSnapshotsDoNotChange) {
   Apply(Config(Ha("vmAndAppMonitoring"), {{kVm1, VmSettings({}, Monitoring(90))}}));
   auto snapshot = MonitoringProvider();
   Apply(Config(Ha("vmMonitoringDisabled")));
   std::shared_ptr<Settings> settings;
   snapshot->GetVmMonitoringSettings(kVm1, settings);
   EXPECT_TRUE(settings->isGuestMonitoringEnabled);
   EXPECT_EQ(settings->failureInterval, 90);
   EXPECT_EQ(snapshot->GetMaxIoStatsSamples(), 10u);
   EXPECT_FALSE(MonitoringProvider()->IsVmMonitoringEnabled());
}

// The providers are built directly because no mode name yields guest off with application on. The
// null default and null map are both accepted by the constructor.
TEST_F(CacheTest, OnlyApplicationMonitoringCountsAsVmMonitoring) {
   ClusterConfigCache::VmMonitoringConfigProviderImpl provider(false, true, 120, {}, {});
   EXPECT_TRUE(provider.IsVmMonitoringEnabled());
   ClusterConfigCache::VmMonitoringConfigProviderImpl none(false, false, 120, {}, {});
   EXPECT_FALSE(none.IsVmMonitoringEnabled());
}

// Four ids make two pairs, and in each pair only the first VM has an entry. The local secondary
// inherits 77. The remote one stays at the built-in 30 instead of 88, because its partner is not
// found as a local VM.
TEST_F(CacheTest, TheOtherHalfOfAnFtPairInheritsItsSettings) {
   const std::string primary = "/dunmar/volumes/ds-1/ft-1/ft-1.cfg";
   const std::string secondary = "/dunmar/volumes/ds-1/ft-1/ft-1-secondary.cfg";
   const std::string remote = "/dunmar/volumes/ds-1/ft-2/ft-2.cfg";
   const std::string remotePair = "/dunmar/volumes/ds-1/ft-2/ft-2-secondary.cfg";
   // The partner search skips a VM of type kNonFt or one without a pair id, so the helper sets
   // both fields.
   auto ftVm = [](const std::string &id, const std::string &pair, const std::string &moId) {
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = id;
      vm->type = Vask::Inventory::Vm::kFtPrimary;
      vm->ftPairCfg = pair;
      vm->moId = moId;
      return vm;
   };
   // The inventory is filled before Apply so that the pairs are known by the time the new provider
   // looks for partners.
   inventory_->AddVmsToHost({ftVm(primary, secondary, "vm-11")},
                            Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   // Known, but not registered on this host.
   inventory_->AddVmsToHost({ftVm(remote, remotePair, "")}, "host-17.example");
   Apply(Config(Ha("vmAndAppMonitoring"),
                {{primary, VmSettings({}, Monitoring(77))}, {remote, VmSettings({}, Monitoring(88))}}));
   auto provider = MonitoringProvider();
   std::shared_ptr<Settings> settings;
   provider->GetVmMonitoringSettings(secondary, settings);
   EXPECT_EQ(settings->failureInterval, 77);
   provider->GetVmMonitoringSettings(remotePair, settings);
   EXPECT_EQ(settings->failureInterval, 30);
}

// --- Component-protection settings -------------------------------------------------------------

void ExpectVmcp(const VmComponentProtectionSettings &settings, const char *apd, const char *pdl, int32_t delay,
                const char *cleared) {
   // Whole optionals are compared, so a field left unset fails just as a wrong value does.
   EXPECT_EQ(settings.vmStorageProtectionForAPD, Pektra::Optional<std::string>(apd));
   EXPECT_EQ(settings.vmStorageProtectionForPDL, Pektra::Optional<std::string>(pdl));
   EXPECT_EQ(settings.vmTerminateDelayForAPDSec, Pektra::Optional<int32_t>(delay));
   EXPECT_EQ(settings.vmReactionOnAPDCleared, Pektra::Optional<std::string>(cleared));
}

// With HA off, the restartAggressive of the cluster and the warning of kVm1 are both passed over,
// and the built-in restartConservative comes back.
TEST_F(CacheTest, ComponentProtectionNeedsHa) {
   Ref<TeskConfigInfo> ha = Ha();
   ha->enabled = false;
   ha->defaultVmSettings = VmSettings(Vmcp(std::string("restartAggressive")));
   Apply(Config(ha, {{kVm1, VmSettings(Vmcp(std::string("warning")))}}));
   auto provider = VmcpProvider();
   EXPECT_FALSE(provider->IsVmcpEnabled());
   // kVm1 has an entry of its own and kVm2 would use the cluster default, so the two VMs cover
   // both sources that must be ignored.
   for (const std::string &vm : {kVm1, kVm2}) {
      Ref<VmComponentProtectionSettings> settings;
      provider->GetVmcpSettings(vm, settings);
      ExpectVmcp(*settings, "restartConservative", "restartAggressive", 180, "none");
      EXPECT_EQ(settings->enableAPDTimeoutForHosts, Pektra::Optional<bool>(true));
   }
}

// Applying a configuration completes the settings objects in place. That is why the test looks at
// its own objects after Apply and not only at what the provider returns.
TEST_F(CacheTest, PerVmComponentProtectionIsCompletedFromTheClusterDefault) {
   Ref<TeskConfigInfo> ha = Ha();
   ha->defaultVmSettings = VmSettings(Vmcp(std::string("restartAggressive"), {}, 240));
   // The value that stands for the cluster's differs by field: clusterDefault for the two
   // protections, -1 for the delay, useClusterDefault for the reaction. The -1 becomes 240 here.
   Ref<VmComponentProtectionSettings> own =
      Vmcp(std::string("clusterDefault"), std::string("clusterDefault"), -1, std::string("useClusterDefault"));
   // A mixed case: the unset APD protection comes from the cluster, while warning and 60 are the
   // VM's own and stay.
   Ref<VmComponentProtectionSettings> partial = Vmcp({}, std::string("warning"), 60);
   Apply(Config(ha, {{kVm1, VmSettings(own)}, {kVm2, VmSettings(partial)}}));
   ExpectVmcp(*own, "restartAggressive", "restartAggressive", 240, "none");
   ExpectVmcp(*partial, "restartAggressive", "warning", 60, "none");
   // The cluster default got the built-in values it lacked.
   ExpectVmcp(*ha->defaultVmSettings->vmComponentProtectionSettings, "restartAggressive", "restartAggressive", 240,
              "none");
   Ref<VmComponentProtectionSettings> settings;
   VmcpProvider()->GetVmcpSettings(kVm1, settings);
   EXPECT_EQ(settings, own);
}

// The delay of -1 and the unset fields of kVm1 fall through to the built-in values, giving 180.
// kVm2 has neither an entry nor cluster values, so it gets the built-in settings as a whole.
TEST_F(CacheTest, WithoutAClusterDefaultTheBuiltInValuesFillIn) {
   Ref<VmComponentProtectionSettings> own = Vmcp(std::string("warning"), {}, -1);
   Ref<TeskConfigInfo> ha = Ha();
   ha->defaultVmSettings = VmSettings();  // without component-protection values
   Apply(Config(ha, {{kVm1, VmSettings(own)}}));
   ExpectVmcp(*own, "warning", "restartAggressive", 180, "none");
   Ref<VmComponentProtectionSettings> settings;
   VmcpProvider()->GetVmcpSettings(kVm2, settings);
   ExpectVmcp(*settings, "restartConservative", "restartAggressive", 180, "none");
}

// Restarts depend on host monitoring and on the priority that wins between VM and cluster. Each
// row varies these and expects either the shared object or a copy that only warns.
TEST_F(CacheTest, NoRestartTurnsACopyToWarnings) {
   struct Case {
      const char *name;
      bool hostMonitoring;
      std::optional<std::string> clusterPriority;
      std::optional<std::string> vmPriority;
      bool warnings;
   };
   // The last two rows share a disabled cluster priority: clusterRestartPriority passes it on to
   // the VM, while high replaces it.
   const std::vector<Case> cases = {
      {"restarts allowed", true, {}, {}, false},
      {"host monitoring off", false, {}, {}, true},
      {"vm restart disabled", true, {}, std::string("disabled"), true},
      {"cluster restart disabled", true, std::string("disabled"), {}, true},
      {"vm takes the cluster's priority", true, std::string("disabled"), std::string("clusterRestartPriority"), true},
      {"vm priority over a disabled cluster", true, std::string("disabled"), std::string("high"), false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<TeskConfigInfo> ha = Ha();
      ha->hostMonitoring = std::string(c.hostMonitoring ? "enabled" : "disabled");
      // Disabled for PDL shows that the copy does not raise a protection to a warning, and reset
      // shows that this reaction is dropped to none. The delay of 100 has to survive.
      Ref<VmComponentProtectionSettings> clusterVmcp =
         Vmcp(std::string("restartAggressive"), std::string("disabled"), 100, std::string("reset"));
      ha->defaultVmSettings = VmSettings(clusterVmcp, {}, c.clusterPriority);
      // The VM's own settings object is the cluster default's, shared with every other VM.
      Apply(Config(ha, {{kVm1, VmSettings({}, {}, c.vmPriority)}}));
      Ref<VmComponentProtectionSettings> settings;
      VmcpProvider()->GetVmcpSettings(kVm1, settings);
      if (c.warnings) {
         EXPECT_NE(settings, clusterVmcp);
         ExpectVmcp(*settings, "warning", "disabled", 100, "none");
      } else {
         EXPECT_EQ(settings, clusterVmcp);
      }
      // Checked in each row, because warnings written into the shared object would also reach VMs
      // that may still be restarted.
      ExpectVmcp(*clusterVmcp, "restartAggressive", "disabled", 100, "reset");
   }
}

// An unset protection must come out as disabled, neither as the built-in restartAggressive nor as
// a warning.
TEST_F(CacheTest, NoRestartLeavesUnsetProtectionsDisabled) {
   Ref<TeskConfigInfo> ha = Ha();
   ha->hostMonitoring = std::string("disabled");
   // Apply fills the missing fields of this object and the provider goes on using it, so PDL can
   // be unset again only afterwards, and the next lookup sees that.
   Ref<VmComponentProtectionSettings> own = Vmcp({});
   Apply(Config(ha, {{kVm1, VmSettings(own)}}));
   // The configuration completed it from the built-in values, which the copy does not restart.
   own->vmStorageProtectionForPDL.Reset();
   Ref<VmComponentProtectionSettings> settings;
   auto provider = VmcpProvider();
   provider->GetVmcpSettings(kVm1, settings);
   ExpectVmcp(*settings, "warning", "disabled", 180, "none");
   // Neither protection may terminate the VM, since warning and disabled are not restart values.
   EXPECT_FALSE(provider->IsPdlTerminationEnabled(kVm1, settings.GetPtr()));
   EXPECT_FALSE(provider->IsApdTerminationEnabled(kVm1, settings.GetPtr()));
}

// The predicates judge whatever settings they are given, so the aggressive ones are passed in
// directly and never become part of a configuration. The agent list alone makes the difference.
TEST_F(CacheTest, AgentVmsAreNeverTerminated) {
   Ref<VmComponentProtectionSettings> aggressive =
      Vmcp(std::string("restartAggressive"), std::string("restartAggressive"), 180, std::string("none"));
   Apply(Config(Ha(), {}, {kVm1}));
   auto provider = VmcpProvider();
   EXPECT_FALSE(provider->IsApdTerminationEnabled(kVm1, aggressive.GetPtr()));
   EXPECT_TRUE(PolicyLogged(kLogInfo, "VMCP APD termination disabled for agent VM " + kVm1));
   EXPECT_FALSE(provider->IsPdlTerminationEnabled(kVm1, aggressive.GetPtr()));
   EXPECT_TRUE(PolicyLogged(kLogInfo, "VMCP PDL termination disabled for agent VM " + kVm1));
   // The same agent VM gives false with the reaction none and true with reset, because the
   // reaction to a cleared APD is not subject to the agent check.
   EXPECT_FALSE(provider->IsApdResponseReset(kVm1, aggressive.GetPtr()));
   aggressive->vmReactionOnAPDCleared = std::string("reset");
   EXPECT_TRUE(provider->IsApdResponseReset(kVm1, aggressive.GetPtr()));
   // kVm2 is the counter-check: the same settings do allow termination for a VM that is not an
   // agent.
   EXPECT_TRUE(provider->IsApdTerminationEnabled(kVm2, aggressive.GetPtr()));
   EXPECT_TRUE(provider->IsPdlTerminationEnabled(kVm2, aggressive.GetPtr()));
}

// g++ 12 at -O2 (the tsan build) takes the std::optional<std::string> settings of these braced
// cases for uninitialised strings once their copies are inlined; each is initialised, set or empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(CacheTest, TerminationByProtection) {
   struct Case {
      std::optional<std::string> value;
      bool apd;
      bool pdl;
   };
   // restartConservative is the one value on which the two differ: it terminates on APD but not on
   // PDL.
   const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {std::string("disabled"), false, false},
      {std::string("warning"), false, false},
      {std::string("restartConservative"), true, false},
      {std::string("restartAggressive"), true, true},
   };
   Apply(Config(Ha()));
   auto provider = VmcpProvider();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.value.value_or("unset"));
      Ref<VmComponentProtectionSettings> settings = Vmcp(c.value, c.value);
      EXPECT_EQ(provider->IsApdTerminationEnabled(kVm1, settings.GetPtr()), c.apd);
      EXPECT_EQ(provider->IsPdlTerminationEnabled(kVm1, settings.GetPtr()), c.pdl);
      // No reaction to a cleared APD is passed in, so the reset answer follows APD termination and
      // shares its column.
      EXPECT_EQ(provider->IsApdResponseReset(kVm1, settings.GetPtr()), c.apd);
   }
}
#pragma GCC diagnostic pop

// Two things must hold together, a restart value for APD and a VM listed as FT primary. The test
// takes away one at a time: another VM, a disabled value, an unset value, then the removed
// primary.
TEST_F(CacheTest, ReservationsOfRunningFtPrimaries) {
   Apply(Config(Ha()));
   auto *provider = VmcpImpl();
   ClusterConfigCache::UpdateFtPrimary(*provider, kVm1, true);
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Add ft primary vm " + kVm1 + " into Vmcp config provider"));
   Ref<VmComponentProtectionSettings> conservative = Vmcp(std::string("restartConservative"));
   EXPECT_TRUE(provider->IsReservationNotNeeded(kVm1, conservative.GetPtr()));
   EXPECT_TRUE(PolicyLogged(kLogInfo, "VMCP VM reservation is not needed for FT primary VM " + kVm1 + " "));
   EXPECT_FALSE(provider->IsReservationNotNeeded(kVm2, conservative.GetPtr()));
   Ref<VmComponentProtectionSettings> disabled = Vmcp(std::string("disabled"));
   EXPECT_FALSE(provider->IsReservationNotNeeded(kVm1, disabled.GetPtr()));
   EXPECT_TRUE(PolicyLogged(kLogTrivia, "Invalid VmStorageProtectionForAPD (disabled) for VM " + kVm1));
   Ref<VmComponentProtectionSettings> unset = Vmcp({});
   EXPECT_FALSE(provider->IsReservationNotNeeded(kVm1, unset.GetPtr()));
   EXPECT_TRUE(PolicyLogged(kLogTrivia, "VmStorageProtectionForAPD has no value for VM " + kVm1));

   ClusterConfigCache::UpdateFtPrimary(*provider, kVm1, false);
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Remove FT primary VM " + kVm1 + " from Vmcp config provider"));
   // Removing a VM that is no longer listed is accepted and leaves only a trace line.
   ClusterConfigCache::UpdateFtPrimary(*provider, kVm1, false);
   EXPECT_TRUE(PolicyLogged(kLogTrivia, "VM " + kVm1 + " not found in Primary FT list"));
   EXPECT_FALSE(provider->IsReservationNotNeeded(kVm1, conservative.GetPtr()));
   // A new configuration starts with no running primaries.
   ClusterConfigCache::UpdateFtPrimary(*provider, kVm1, true);
   Apply(Config(Ha()));
   // The set belongs to the provider, so a configuration with HA settings drops it and primaries
   // have to be reported again. The provider is fetched anew because Apply has replaced the one
   // used above.
   EXPECT_TRUE(VmcpImpl()->GetFtPrimaryVms().empty());
}

}  // namespace
}  // namespace PolicyTesting
