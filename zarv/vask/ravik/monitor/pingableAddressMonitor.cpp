/*
 * Pings the isolation addresses and the other hosts' addresses, and posts an event when the set of
 * silent ones changes. Each monitor runs one loop of two timed steps: PollStep chooses addresses
 * and starts a pinger; ReplyCheck, one reply timeout later, stops it, collects the silent
 * addresses and schedules the next poll. OnReply strikes off addresses in between, and both it and
 * ReplyCheck report through Evaluate. The two subclasses decide in which cluster states to run,
 * where addresses come from and which event to post. _lock guards the shared lists and is released
 * before pingers are started or stopped and events posted.
 */
#include "zarv/vask/ravik/monitor/pingableAddressMonitor.h"

#include <algorithm>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/common/workItems.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Monitor {

namespace {

// ClusterInfo states.
constexpr uint32_t kStateSlave = 2;
constexpr uint32_t kPingIntervalMicros = 1000000;
using ZarvCommon::kSecond;

Brask::Service::Logger *MonitorLogger() {
   // Kept for the life of the process.
   static Brask::Service::Logger *logger = Vask::GetLogger("Monitor").Detach();
   return logger;
}

template <class... A>
void LogMonitor(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(MonitorLogger(), level, format, args...);
}

// Monotonic time, so that setting the wall clock neither delays nor hurries the next full poll.
uint64_t NowSeconds() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros() / kSecond); }

// An option read as a number and clamped into [low, high], logged when it had to be.
uint32_t ReadClamped(const char *key, uint32_t defaultValue, uint32_t low, uint32_t high) {
   // Read and compared as a signed 64-bit number, so a negative setting becomes the lower limit
   // instead of wrapping to a huge unsigned one: -5 with a lower limit of 30 gives 30.
   int64_t value = ZarvConfig::GetLong(defaultValue, key);
   int64_t clamped = std::min<int64_t>(std::max<int64_t>(value, low), high);
   if (clamped != value) {
      LogMonitor(kLogError, "%1 Invalid value for %2: %3", "GetValue", key, clamped);
   }
   return static_cast<uint32_t>(clamped);
}

// The fields every event of the monitors gets.
void Stamp(Tamsk::Event::Event &event) {
   event.key = 0;
   event.chainId = 0;
   event.createdTime = Brask::DateTime::NowUtc();
   event.userName = "";
   event.fullFormattedMessage = std::string();
   // No long-running operation gives its task id to the monitors' threads, so the tag stays empty.
   event.changeTag = std::string();
}

// What differs between the monitors apart from their overrides: the option key and limits used by
// ReadOptions, the retry interval used by ReplyCheck and the name given to the pinger.
const PingableAddressMonitor::Constants kIsoConstants = {"ravik.isolationPollInterval", 30, 86400, 5,
                                                         "isolationPinger"};
const PingableAddressMonitor::Constants kHostConstants = {"ravik.hostPollInterval", 300, 86400, 10,
                                                          "healthMonHostPinger"};

Brask::Ref<IsoAddressMonitor> gIsoMonitor;
Brask::Ref<HostAccessMonitor> gHostMonitor;

}  // namespace

PingableAddressMonitor::PingableAddressMonitor(const Constants &constants, const MonitorSources &sources)
    : _constants(constants), _sources(sources), _lock(Brask::MakeRef<ZarvMutex>("PingableAddressMonitor", 0)) {
   // The latest service may be missing as well, so every later use of _sources.ping checks it
   // again.
   if (!_sources.ping) {
      _sources.ping = Cluster::ClusterPing::GetLatest();
   }
}

PingableAddressMonitor::~PingableAddressMonitor() = default;

// Stands between the reply callback and the monitor. The callback holds a reference to this object
// and not to the monitor, so a late reply finds a valid lock and a pointer that Shutdown may have
// cleared.
PingableAddressMonitor::ReplyOwner::ReplyOwner(PingableAddressMonitor *monitor_)
    : lock(Brask::MakeRef<ZarvMutex>("PingableAddressMonitorReplies", 2)), monitor(monitor_) {}

void PingableAddressMonitor::Initialize() {
   Notifications::AddListener<Notifications::ClusterStateChange>(this);
   Notifications::AddListener<Notifications::ClusterConfigChange>(this);
   _replyOwner = Brask::MakeRef<ReplyOwner>(this);
   Brask::Ref<ReplyOwner> owner = _replyOwner;
   _replyCallback = [owner](Cluster::HostPinger *, const std::string &, const std::string &address, uint64_t) {
      // Held for the whole of OnReply, so Shutdown cannot clear the pointer while a reply is being
      // handled. The order is this lock first, then the monitor's _lock; taking them the other way
      // round could deadlock.
      ZarvMutexHold hold(owner->lock.GetPtr());
      if (owner->monitor != nullptr) {
         owner->monitor->OnReply(address);
      }
   };
   ReadOptions();
}

// The order matters. Without its listeners the monitor cannot be started again by a cluster
// notification; clearing the owner's pointer waits for a reply in progress and turns later ones
// away; only then are the loop, the timer and the pinger stopped.
void PingableAddressMonitor::Shutdown() {
   Notifications::RemoveListener<Notifications::ClusterStateChange>(this);
   Notifications::RemoveListener<Notifications::ClusterConfigChange>(this);
   if (_replyOwner) {
      ZarvMutexHold hold(_replyOwner->lock.GetPtr());
      _replyOwner->monitor = nullptr;
   }
   Stop();
   Brask::Ref<Cluster::HostPinger> pinger;
   Brask::Ref<Brask::System::ScheduledItem> timer;
   {
      // Both are taken out under the lock but cancelled and stopped after it is released.
      ZarvMutexHold hold(_lock.GetPtr());
      pinger.Swap(_pinger);
      timer.Swap(_timer);
   }
   if (timer) {
      timer->Cancel();
   }
   if (pinger && _sources.ping) {
      _sources.ping->StopPinger(pinger.GetPtr());
   }
}

void PingableAddressMonitor::ReadOptions() {
   _pollInterval = ReadClamped(_constants.pollIntervalKey, kDefaultPollInterval, _constants.minPollInterval,
                               _constants.maxPollInterval);
   // Both monitors read this same option, while each has its own key for the poll interval.
   _replyTimeout = ReadClamped("ravik.hostHealthPingReplyTimeout", kDefaultReplyTimeout, 1, kMaxReplyTimeout);
   // The reply check has to fit inside the poll interval, because ReplyCheck subtracts the timeout
   // from it. An interval of 30 with a timeout of 40 lowers the timeout to 29.
   if (_pollInterval < _replyTimeout) {
      _replyTimeout = _pollInterval - 1;
      LogMonitor(kLogError,
                 "Poll interval: %1 shorter than input ping reply timeout. Adjusting ping reply timeout to %2",
                 _pollInterval, _replyTimeout);
   } else {
      LogMonitor(kLogVerbose, "Poll interval: %1 Ping reply timeout: %2", _pollInterval, _replyTimeout);
   }
}

void PingableAddressMonitor::Handle(const Notifications::Notification<Notifications::ClusterStateChange> *n) {
   // Changes are applied in order, so the last one in the notification decides whether the monitor
   // runs.
   for (const auto &change : n->changes) {
      if (WantsToRun(change->state)) {
         Start();
      } else {
         Stop();
      }
   }
}

void PingableAddressMonitor::Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *) {
   LogMonitor(kLogVerbose, "Got a cluster config change");
   // Only leaves a mark. The next PollStep fetches the addresses; a timer that is already set is
   // not shortened.
   _configChanged = true;
}

bool PingableAddressMonitor::IsRunning() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _running;
}

// The addresses of the current round that have not answered yet.
size_t PingableAddressMonitor::GetPendingReplies() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _pinged.size();
}

// Can be called repeatedly: at most one loop runs per monitor.
void PingableAddressMonitor::Start() {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _running = true;
      // A loop that Stop has told to end but that has not reached its next PollStep is still
      // active. Setting _running again is enough to keep it going; a second loop would share and
      // upset the same lists.
      if (_loopActive) {
         return;
      }
      _loopActive = true;
   }
   LogMonitor(kLogInfo, "Starting PingableAddressMonitor");
   // The queued work holds a reference to the monitor, so the object lives until the step has run.
   Brask::Ref<Brask::Object> self(dynamic_cast<Brask::Object *>(this));
   ZarvUtil_ScheduleWorkItem("PingableAddressMonitor", [self, this] { PollStep(); });
}

// Only clears the flag. A round under way still gets its ReplyCheck and may report; the loop ends
// at the next PollStep.
void PingableAddressMonitor::Stop() {
   ZarvMutexHold hold(_lock.GetPtr());
   _running = false;
}

void PingableAddressMonitor::PollStep() {
   AddressList chosen;
   Brask::Ref<Cluster::HostPinger> oldPinger;
   Brask::Ref<Cluster::HostPinger> pinger;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (!_running) {
         _loopActive = false;
         return;
      }
      const uint64_t now = NowSeconds();
      // While addresses are silent, the rounds between two full polls ping only those. With a last
      // full poll at second 1000 and an interval of 300, rounds up to second 1299 are retries and
      // the one at 1300 takes the whole list again.
      bool retrying = _lastFullPoll + _pollInterval > now && !_unanswered.empty();
      // The exchange clears the mark before the refresh, so a change that arrives during the
      // refresh is picked up by the next round.
      if (_configChanged.exchange(false)) {
         if (RefreshAddresses() && _addresses.empty()) {
            LogMonitor(kLogVerbose, "Empty pingable addr list");
         }
         // An address a refresh dropped must not stay unanswered and keep the monitor retrying.
         std::set<std::string> known;
         for (const auto &address : _addresses) {
            known.insert(address->GetText());
         }
         for (auto it = _unanswered.begin(); it != _unanswered.end();) {
            it = known.count(*it) != 0 ? std::next(it) : _unanswered.erase(it);
         }
         _unansweredChanged = true;
         // If the refresh dropped the last silent address, there is nothing left to retry and this
         // round becomes a full poll.
         retrying = retrying && !_unanswered.empty();
      }
      if (retrying) {
         // The retry list is rebuilt only after the silent set or the addresses changed. Otherwise
         // the previous list is used again, and with it the pinger made for it.
         if (_unansweredChanged.exchange(false)) {
            _retryAddresses.clear();
            for (const auto &text : _unanswered) {
               for (const auto &address : _addresses) {
                  if (address->GetText() == text) {
                     _retryAddresses.push_back(address);
                  }
               }
            }
         }
         chosen = _retryAddresses;
      } else {
         chosen = _addresses;
         _lastFullPoll = now;
      }
      // A pinger is tied to its targets: it is started again for an equal list and replaced for
      // any other.
      if (!_pinger || _pinger->GetTargets() != chosen) {
         oldPinger = _pinger;
         _pinger = Brask::Ref<Cluster::HostPinger>();
      }
      // Set before the pinger starts, so that the first reply already finds its address here.
      _pinged = chosen;
      pinger = _pinger;
   }
   try {
      if (!_sources.ping) {
         throw Brask::InvalidStateException("no ICMP service");
      }
      if (oldPinger) {
         _sources.ping->StopPinger(oldPinger.GetPtr());
      }
      if (!pinger) {
         _sources.ping->CreatePinger(chosen, _constants.pingerName, _replyCallback, pinger);
         // Stored for OnReply and ReplyCheck, which stop the pinger through this member.
         ZarvMutexHold hold(_lock.GetPtr());
         _pinger = pinger;
      }
      _sources.ping->Start(pinger.GetPtr(), kPingIntervalMicros);
   } catch (const Brask::Exception &e) {
      LogMonitor(kLogWarning, "Failed to start pinger: %1", e.what());
      ZarvMutexHold hold(_lock.GetPtr());
      // No timer is set on this path, so the loop is over. Clearing the flag lets a later Start
      // schedule a new one.
      _loopActive = false;
      return;
   }
   ScheduleNext(_replyTimeout, false);
   _steps.fetch_add(1);
}

// Runs PollStep or ReplyCheck after the delay; a negative delay counts as zero. The timer's
// function holds a reference to the monitor, and the timer is kept so that Shutdown can cancel it.
void PingableAddressMonitor::ScheduleNext(int64_t delaySeconds, bool poll) {
   Brask::Ref<Brask::Object> self(dynamic_cast<Brask::Object *>(this));
   Brask::Ref<Brask::System::ScheduledItem> timer;
   ZarvUtil_ScheduleTimerWrapper(
      [self, this, poll] {
         if (poll) {
            PollStep();
         } else {
            ReplyCheck();
         }
      },
      std::max<int64_t>(delaySeconds, 0) * kSecond, timer, false);
   ZarvMutexHold hold(_lock.GetPtr());
   _timer = timer;
}

// Called from the reply callback with the owner's lock held. When the last awaited address
// answers, the pinger is stopped early and the recovery is reported without waiting for
// ReplyCheck.
void PingableAddressMonitor::OnReply(const std::string &address) {
   bool allAnswered = false;
   Brask::Ref<Cluster::HostPinger> pinger;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto it = std::find_if(_pinged.begin(), _pinged.end(), [&](const Brask::Ref<Cluster::HostAddrInfo> &entry) {
         return entry->GetText() == address;
      });
      // A repeated or late reply finds no entry, leaves allAnswered false and so does not report a
      // second time.
      if (it != _pinged.end()) {
         _pinged.erase(it);
         allAnswered = _pinged.empty();
      }
      _unanswered.erase(address);
      pinger = _pinger;
   }
   if (allAnswered) {
      if (pinger && _sources.ping) {
         _sources.ping->StopPinger(pinger.GetPtr());
      }
      Evaluate(std::string());
   }
   // Makes the next retry round rebuild its list without this address.
   _unansweredChanged = true;
}

void PingableAddressMonitor::ReplyCheck() {
   Brask::Ref<Cluster::HostPinger> pinger;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      pinger = _pinger;
   }
   if (pinger && _sources.ping) {
      _sources.ping->StopPinger(pinger.GetPtr());
   }
   std::string text;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // What is left in _pinged are the addresses OnReply did not strike off. The insert succeeds
      // only for a newly silent one, so an address that stays silent is logged once and not every
      // round.
      for (const auto &entry : _pinged) {
         if (_unanswered.insert(entry->GetText()).second) {
            LogMonitor(kLogInfo, "No ping reply from %1", entry->GetText());
            _unansweredChanged = true;
         }
      }
      for (const auto &address : _unanswered) {
         text += (text.empty() ? "" : ", ") + address;
      }
   }
   Evaluate(text);
   // The reply timeout has already passed, so it is taken off to keep the starts of the rounds one
   // interval apart: 300 with a timeout of 5 leaves 295. A retry interval shorter than the timeout
   // gives a negative number, which ScheduleNext turns into an immediate poll.
   int64_t next = static_cast<int64_t>(text.empty() ? _pollInterval : _constants.retryInterval) - _replyTimeout;
   ScheduleNext(next, true);
   _steps.fetch_add(1);
}

// Passes on only a change. The text is compared and stored under one hold, so two threads with the
// same text report it once; an address that stays silent therefore gives one event, not one per
// round.
void PingableAddressMonitor::Evaluate(const std::string &unanswered) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (unanswered == _reported) {
         return;
      }
      _reported = unanswered;
   }
   // Called after the lock is released, since HostAccessMonitor's override takes _lock itself.
   ReportChange(unanswered);
}

// Builds an event that is told apart by its type id. The argument is attached only when its key is
// not empty; the "all pingable" events carry none.
Brask::Ref<Tamsk::Event::Event> PingableAddressMonitor::Named(const char *eventTypeId, const char *severity,
                                                              const std::string &argumentKey,
                                                              const std::string &argumentValue) {
   Brask::Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
   Stamp(*event);
   event->eventTypeId = eventTypeId;
   event->severity = severity;
   if (!argumentKey.empty()) {
      Brask::Ref<Pektra::DataArray<Pektra::KeyAnyValue>> arguments(new Pektra::DataArray<Pektra::KeyAnyValue>());
      Brask::Ref<Pektra::KeyAnyValue> argument(new Pektra::KeyAnyValue());
      argument->key = argumentKey;
      argument->value = new Pektra::Primitive<std::string>(argumentValue);
      arguments->Append(argument.GetPtr());
      event->arguments = arguments.GetPtr();
   }
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), "");
   return Brask::Ref<Tamsk::Event::Event>(event.GetPtr());
}

// --- The isolation addresses ----------------------------------------------------------------------

IsoAddressMonitor::IsoAddressMonitor(const MonitorSources &sources) : PingableAddressMonitor(kIsoConstants, sources) {}

// State 2 and everything above it, whereas HostAccessMonitor accepts state 2 alone: a change to
// state 3 keeps this monitor running and stops the other.
bool IsoAddressMonitor::WantsToRun(uint32_t clusterState) const { return clusterState >= kStateSlave; }

// Called by PollStep with _lock held. It returns false only if the list was empty and still is, so
// PollStep logs an empty list once, when the last address goes, and not at every later change.
bool IsoAddressMonitor::RefreshAddresses() {
   std::set<std::string> texts;
   if (_sources.isolationAddresses) {
      _sources.isolationAddresses(texts);
   }
   AddressList resolved;
   Cluster::HostAddrInfo::Resolve(texts, resolved);
   if (resolved.empty() && _addresses.empty()) {
      return false;
   }
   _addresses = resolved;
   LogMonitor(kLogVerbose, "Isolation addresses have changed");
   return true;
}

void IsoAddressMonitor::ReportChange(const std::string &unanswered) {
   if (!_sources.post) {
      return;
   }
   if (unanswered.empty()) {
      _sources.post(Named("com.velmor.dovc.HA.AllIsoAddrsPingable", "info"));
      return;
   }
   Brask::Ref<Tamsk::Event::HostIsolationIpPingFailedEvent> event(new Tamsk::Event::HostIsolationIpPingFailedEvent());
   Stamp(*event);
   event->isolationIp = unanswered;
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), "");
   _sources.post(Brask::Ref<Tamsk::Event::Event>(event.GetPtr()));
}

// --- The other hosts' addresses -------------------------------------------------------------------

HostAccessMonitor::HostAccessMonitor(const MonitorSources &sources) : PingableAddressMonitor(kHostConstants, sources) {}

// Listens to membership changes as well, because hosts that join or leave change the addresses to
// ping.
void HostAccessMonitor::Initialize() {
   PingableAddressMonitor::Initialize();
   Notifications::AddListener<Notifications::ClusterMembershipChange>(this);
}

void HostAccessMonitor::Shutdown() {
   Notifications::RemoveListener<Notifications::ClusterMembershipChange>(this);
   PingableAddressMonitor::Shutdown();
}

bool HostAccessMonitor::WantsToRun(uint32_t clusterState) const { return clusterState == kStateSlave; }

void HostAccessMonitor::Handle(const Notifications::Notification<Notifications::ClusterMembershipChange> *) {
   LogMonitor(kLogInfo, "Cluster membership changed");
   _configChanged = true;
}

// Called by PollStep with _lock held. The addresses and the map to host names are rebuilt
// together, so that ReportChange can name the host of each address pinged.
bool HostAccessMonitor::RefreshAddresses() {
   LogMonitor(kLogInfo, "Updating address list");
   _hostNameOfAddress.clear();
   _addresses.clear();
   const std::string self = _sources.hostId ? _sources.hostId() : std::string();
   Cluster::ClusterManager::HostMap hosts;
   if (_sources.hostMap) {
      _sources.hostMap(hosts);
   }
   for (const auto &host : hosts) {
      // Skips incomplete entries and this host itself, whose own addresses say nothing about
      // reaching the others.
      if (!host.second || !host.second->hostInfo || host.second->hostInfo->hostId == self) {
         continue;
      }
      for (const auto &address : host.second->addresses) {
         _hostNameOfAddress[address->GetText()] = host.second->hostInfo->hostName;
         _addresses.push_back(address);
      }
   }
   return true;
}

void HostAccessMonitor::ReportChange(const std::string &unanswered) {
   if (!_sources.post) {
      return;
   }
   if (unanswered.empty()) {
      _sources.post(Named("com.velmor.dovc.HA.AllHostAddrsPingable", "info"));
      return;
   }
   std::string pieces;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // The list comes from the addresses still awaited in this round, not from the text passed
      // in, because the host names are looked up per address. Each piece starts with a space:
      // host1 with address a1 gives " host1:a1", and an address without a known host gives " :a1".
      for (const auto &entry : _pinged) {
         auto name = _hostNameOfAddress.find(entry->GetText());
         // Appended piece by piece: the operator+ chain draws a false -Wrestrict from GCC 12.
         pieces += ' ';
         if (name != _hostNameOfAddress.end()) {
            pieces += name->second;
         }
         pieces += ':';
         pieces += entry->GetText();
      }
   }
   _sources.post(Named("com.velmor.dovc.HA.NotAllHostAddrsPingable", "warning", "unpingableAddrs", pieces));
}

// --- Module start -----------------------------------------------------------------------------------

bool Init() {
   MonitorLogger();
   // Each source looks up the cluster manager when it is called, not once here, so the monitors
   // can be made before there is a manager. Without one, the address sources add nothing and the
   // host id is empty.
   MonitorSources sources;
   sources.isolationAddresses = [](std::set<std::string> &addresses) {
      Brask::Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
      if (manager) {
         manager->GetIsolationAddresses(addresses);
      }
   };
   sources.hostId = [] {
      std::string id;
      Brask::Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
      if (manager) {
         manager->GetHostId(id);
      }
      return id;
   };
   sources.hostMap = [](Cluster::ClusterManager::HostMap &hosts) {
      Brask::Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
      if (manager) {
         manager->GetHostMap(hosts);
      }
   };
   sources.post = [](const Brask::Ref<Tamsk::Event::Event> &event) {
      Brask::Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
      auto *services = dynamic_cast<Cluster::ClusterManagerServices *>(manager.GetPtr());
      // LogEventAsync takes the extended event type, so an event of another type is dropped here,
      // as is any event while there is no manager.
      auto *extended = dynamic_cast<Tamsk::Event::EventEx *>(event.GetPtr());
      if (services != nullptr && extended != nullptr) {
         services->LogEventAsync(Brask::Ref<Tamsk::Event::EventEx>(extended));
      }
   };
   // The globals keep the monitors alive after this function returns. Each monitor copies the
   // sources and fills in its own ping service, which is not set here.
   gIsoMonitor = Brask::MakeRef<IsoAddressMonitor>(sources);
   gHostMonitor = Brask::MakeRef<HostAccessMonitor>(sources);
   // Nothing is pinged yet: the loops start when a cluster state change asks for it.
   gIsoMonitor->Initialize();
   gHostMonitor->Initialize();
   return true;
}

}  // namespace Monitor
}  // namespace Vask
