/*
 * Carries each VM's record through placement. AddVm queues a VM, CreatePlacementRequest collects
 * those that may be placed now, and AddRequest marks them as being placed. StartExecution then
 * opens an attempt, and UpdateExecution closes it, choosing the next state and the earliest retry
 * time. The reset methods and RemoveRequest send VMs back to TO_BE_PLACED when an answer does not
 * come or a request is given up. An attempt counts as running while the newest history entry has a
 * zero finish time, and most decisions here rest on that test.
 */
#include "zarv/vask/ravik/placement/recordRepository.h"

#include <algorithm>
#include <vector>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

using ZarvCommon::kSecond;

// Record timestamps are all taken from this one clock, so they may be compared with and subtracted
// from each other, but they are not times of day.
uint64_t NowMicros() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros()); }

// Throws for a name that is not a placement type.
Vask::PlacementType ParsePlacementType(const std::string &name) {
   return static_cast<Vask::PlacementType>(Pektra::GetEnumType<Vask::PlacementType>()->GetOrdinal(name));
}

// The reverse of ParsePlacementType. Request entries carry their type as a name, which
// BuildPlacementEntries writes with this and AddRequest parses back.
const std::string &PlacementTypeName(Vask::PlacementType type) {
   return Pektra::GetEnumType<Vask::PlacementType>()->GetValueName(static_cast<int32_t>(type));
}

int32_t TypeNumber(Vask::PlacementType type) { return static_cast<int32_t>(type); }

// Looking at the newest attempt is enough because StartExecution refuses to add one while another
// runs, so older entries are already finished.
bool IsRunning(const RecordRepository::VmRecord &record) {
   return !record.history.empty() && record.history.back()->finishTime == 0;
}

const char *const kTimedoutFault = "tamsk.fault.Timedout";

// Hosts come out in the set's sorted order, so {"b", "a"} gives "a, b"; an empty set gives an
// empty string.
std::string JoinHosts(const std::set<std::string> &hosts) {
   std::string text;
   for (const std::string &host : hosts) {
      text += text.empty() ? "" : ", ";
      text += host;
   }
   return text;
}

// The management server learns that the VM will not be restarted because its restart is disabled.
void PostRestartDisabledEvent(const std::string &vm) {
   Ref<Tamsk::Event::EventEx> event =
      MakeEventEx(std::string(), "com.velmor.dovc.HA.VMIsHADisabledRestartEvent", "info", nullptr, nullptr);
   event->userName = std::string();
   EventManagerImpl::Get()->LogEvent(event.GetPtr());
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), vm);
   EventManagerImpl::Get()->LogEventAsync(event);
}

}  // namespace

const std::string &VmStateName(uint32_t state) {
   // Built once, on first use, and shared by every thread from then on.
   static const std::string names[] = {"ToBePlaced", "BeingPlaced", "AwaitingRrc", "AwaitingPelvoVmChg", "Unknown"};
   // A state past the last enumerator is clamped to the final name: 3 gives "AwaitingPelvoVmChg",
   // while 4 and 9 both read index 4, "Unknown". A name inserted into the array must match the
   // enum's order.
   return names[std::min<uint32_t>(state, AWAITING_PELVO_VM_CHG + 1)];
}

RecordRepository::VmRecord::~VmRecord() = default;

// Returns a bare pointer that the map's reference keeps alive, so it must not be used after the VM
// is erased unless a reference is held elsewhere.
RecordRepository::VmRecord *RecordRepository::Find(const std::string &vm) const {
   auto it = _vms.find(vm);
   return it == _vms.end() ? nullptr : it->second.GetPtr();
}

bool RecordRepository::AddVm(Vask::PlacementType type, const std::string &vm) {
   VmRecord *record = Find(vm);
   if (record == nullptr) {
      Ref<VmRecord> created(new VmRecord());
      created->type = type;
      StartWaits(*created);
      _vms.emplace(vm, created);
      return true;
   }
   // Asking again with the same type changes nothing, not even the state. With a new type, the
   // history, the back-off and the retry time are still kept, so a pending delay goes on holding
   // the VM back.
   if (record->type != type) {
      LogPlacement(kLogVerbose, "%1 has a type change %2 => %3", vm, TypeNumber(record->type), TypeNumber(type));
      record->type = type;
      StartWaits(*record);
      // While an attempt runs the state is left alone: the VM must not enter another request until
      // UpdateExecution has ended that attempt.
      if (!IsRunning(*record)) {
         record->state = TO_BE_PLACED;
      }
   }
   return false;
}

// Only when the record takes a type: a failover asked again keeps its first ask, or a VM asked for on
// every pass would wait for good.
void RecordRepository::StartWaits(VmRecord &record) {
   record.failoverAskedAt = record.type == Vask::PlacementType::VmFailover ? NowMicros() : 0;
   // Forgetting the hosts already named and the ended flag lets WaitsForHosts log its warnings
   // again for the new ask.
   record.waitsForHosts.clear();
   record.waitEnded = false;
}

int32_t RecordRepository::RemoveVms(const VmIdSet &vms) {
   int32_t removed = 0;
   // erase returns 1 or 0 for each id, so ids without a record are skipped and not counted.
   for (const std::string &vm : vms) {
      removed += static_cast<int32_t>(_vms.erase(vm));
   }
   return removed;
}

// The type check protects a record that has meanwhile been taken over for another kind of
// placement: a caller that is done with the old type leaves it in place.
bool RecordRepository::RemoveVmIfType(Vask::PlacementType type, const std::string &vm) {
   auto it = _vms.find(vm);
   if (it == _vms.end() || it->second->type != type) {
      return false;
   }
   _vms.erase(it);
   return true;
}

// The request counter is not reset, so requests created afterwards get ids that continue from the
// earlier ones.
void RecordRepository::Clear() {
   _vms.clear();
   _requests.clear();
}

// A running attempt is dropped too. Its VM keeps its state but no longer counts as running, so
// FindUpdatable turns away later reports on that attempt, and attempt counts start again from 0.
void RecordRepository::ClearAllHistories() {
   for (auto &entry : _vms) {
      entry.second->history.clear();
   }
}

bool RecordRepository::ClearHistory(const std::string &vm) {
   VmRecord *record = Find(vm);
   if (record == nullptr) {
      LogPlacement(kLogVerbose, "Vm Record for vm %1 not found", vm);
      return false;
   }
   record->history.clear();
   return true;
}

// The outputs are written only when the VM has a record; on false they hold whatever the caller
// put there.
bool RecordRepository::GetVmStateAndType(const std::string &vm, VmState &state, Vask::PlacementType &type) const {
   const VmRecord *record = Find(vm);
   if (record == nullptr) {
      return false;
   }
   state = record->state;
   type = record->type;
   return true;
}

// Sets the state alone. Attempts, retry time and request membership stay as they are, so a VM set
// to TO_BE_PLACED still waits out its delay.
bool RecordRepository::SetVmState(const std::string &vm, VmState state) {
   VmRecord *record = Find(vm);
   if (record == nullptr) {
      LogPlacement(kLogVerbose, "Record for vm %1 does not exist", vm);
      return false;
   }
   LogPlacement(kLogTrivia, "%1 changes to %2", vm, VmStateName(state));
   record->state = state;
   return true;
}

bool RecordRepository::IsFaultReported(const std::string &vm) const {
   const VmRecord *record = Find(vm);
   return record != nullptr && record->faultReported;
}

bool RecordRepository::SetFaultReported(const std::string &vm) {
   VmRecord *record = Find(vm);
   if (record == nullptr) {
      return false;
   }
   record->faultReported = true;
   return true;
}

// Null means either that the VM has no record or that no event was stored for it.
Ref<Tamsk::Event::Event> RecordRepository::GetLastEvent(const std::string &vm) const {
   const VmRecord *record = Find(vm);
   return record == nullptr ? Ref<Tamsk::Event::Event>() : record->lastEvent;
}

void RecordRepository::SetLastEvent(const std::string &vm, const Ref<Tamsk::Event::Event> &event) {
   VmRecord *record = Find(vm);
   if (record != nullptr) {
      record->lastEvent = event;
   }
}

bool RecordRepository::StartExecution(const std::string &vm, const std::string &placementHost,
                                      const std::string &typeName) {
   VmRecord *record = Find(vm);
   if (record == nullptr || IsRunning(*record)) {
      return false;
   }
   Ref<ExecutionRecord> attempt(new ExecutionRecord());
   attempt->placementHost = placementHost;
   // The name is parsed before the attempt joins the history, so a throw here leaves the record
   // untouched. The attempt keeps its own type, which may differ from the record's if AddVm
   // changes that while the attempt runs.
   attempt->type = ParsePlacementType(typeName);
   record->history.push_back(attempt);
   // Restarts the clock that ResetVms measures, so the timeout covers the attempt itself and not
   // the time spent waiting for the engine's answer.
   record->beingPlacedSince = static_cast<int64_t>(NowMicros());
   record->state = BEING_PLACED;
   return true;
}

// Until this is called, FindUpdatable ignores updates that name a host, because the attempt's
// execution host is still empty and matches none.
bool RecordRepository::SetExecutionHost(const std::string &vm, const std::string &host) {
   VmRecord *record = Find(vm);
   if (record == nullptr || record->history.empty()) {
      return false;
   }
   record->history.back()->executionHost = host;
   return true;
}

// The one gate for reports on an attempt, shared by AcceptsUpdate and UpdateExecution so that both
// give the same answer. An empty reporting host skips the host check, which is how ResetVms ends
// an attempt on its own account.
RecordRepository::VmRecord *RecordRepository::FindUpdatable(const std::string &vm,
                                                            const std::string &reportingHost) const {
   VmRecord *record = Find(vm);
   if (record == nullptr) {
      LogPlacement(kLogVerbose, "Record for vm %1 does not exist", vm);
      return nullptr;
   }
   if (!IsRunning(*record)) {
      LogPlacement(kLogTrivia, "%1 has no running execution record", vm);
      return nullptr;
   }
   const ExecutionRecord *attempt = record->history.back().GetPtr();
   // After a master change an old slave may still report on an attempt the new master sent
   // elsewhere.
   if (!reportingHost.empty() && reportingHost != attempt->executionHost) {
      LogPlacement(kLogVerbose,
                   "Receive an update for %1 from an unexpected host (%2 != %3) possibly because "
                   "of master failure. Ignore "
                   "this update",
                   vm, reportingHost, attempt->executionHost);
      return nullptr;
   }
   return record;
}

bool RecordRepository::AcceptsUpdate(const std::string &vm, const std::string &reportingHost) const {
   return FindUpdatable(vm, reportingHost) != nullptr;
}

bool RecordRepository::UpdateExecution(const std::string &vm, const std::string &reportingHost, VmState newState,
                                       const std::string &fault, bool finish, bool backoff, int32_t delaySeconds,
                                       int32_t maxDelaySeconds) {
   VmRecord *record = FindUpdatable(vm, reportingHost);
   if (record == nullptr) {
      return false;
   }
   ExecutionRecord *attempt = record->history.back().GetPtr();
   // Dropping leaves the back-off and the retry time unchanged. It may also free the attempt, so
   // the pointer taken above must not be used after this branch.
   if (!finish) {
      // A dropped attempt does not count against the VM's retry limits.
      record->history.pop_back();
   } else {
      int64_t delay = delaySeconds;
      if (backoff) {
         // The stored value is the delay for this retry, and the doubled one is kept for the next.
         // With a delay of 30 and a maximum of 100, successive retries wait 30, 60, 100 and 100
         // seconds. The maximum limits the stored value only, so the first delay is used as given.
         delay = record->backoffSeconds != 0 ? record->backoffSeconds : delaySeconds;
         record->backoffSeconds = static_cast<int32_t>(std::min<int64_t>(2 * delay, maxDelaySeconds));
      }
      const uint64_t now = NowMicros();
      // The delay is turned from seconds into the clock's unit, and BuildPlacementEntries skips
      // the VM until that time has come. A delay of 0 makes it eligible at the next pass.
      record->retryNotBefore = now + static_cast<uint64_t>(delay * kSecond);
      attempt->fault = fault;
      // A nonzero finish time is what ends the attempt for IsRunning; from here on StartExecution
      // accepts a new one.
      attempt->finishTime = now;
   }
   LogPlacement(kLogTrivia, "%1 changes to %2", vm, VmStateName(newState));
   record->state = newState;
   return true;
}

// Reports the attempt's own host and type, not the record's type. The outputs are left alone when
// it returns false.
bool RecordRepository::GetRunningExecution(const std::string &vm, std::string &placementHost,
                                           Vask::PlacementType &type) const {
   const VmRecord *record = Find(vm);
   if (record == nullptr || !IsRunning(*record)) {
      return false;
   }
   placementHost = record->history.back()->placementHost;
   type = record->history.back()->type;
   return true;
}

bool RecordRepository::IsVmBeingExecuted(const std::string &vm) const {
   const VmRecord *record = Find(vm);
   return record != nullptr && IsRunning(*record);
}

// The count includes a running attempt, but not dropped ones, since UpdateExecution removes those
// from the history.
int32_t RecordRepository::GetAttemptCount(const std::string &vm) const {
   const VmRecord *record = Find(vm);
   return record == nullptr ? -1 : static_cast<int32_t>(record->history.size());
}

int32_t RecordRepository::GetSecondsSinceFirstAttempt(const std::string &vm) const {
   const VmRecord *record = Find(vm);
   if (record == nullptr) {
      return -1;
   }
   // The oldest attempt has no end to measure from while it runs, so 0 stands for "no time has
   // passed yet" and differs from the -1 of a missing record.
   if (record->history.empty() || record->history.front()->finishTime == 0) {
      return 0;
   }
   const int64_t elapsed =
      static_cast<int64_t>(NowMicros()) - static_cast<int64_t>(record->history.front()->finishTime);
   // Whole seconds, rounded down: 2.9 seconds after the first attempt ended gives 2.
   return static_cast<int32_t>(elapsed / kSecond);
}

void RecordRepository::GetFinishedAttemptHosts(const std::string &vm, Vask::PlacementType type, HostIdSet &out) const {
   out.clear();
   const VmRecord *record = Find(vm);
   if (record == nullptr) {
      return;
   }
   for (const Ref<ExecutionRecord> &attempt : record->history) {
      // An attempt without an execution host ended before a host was set for its command, so it
      // says nothing about the placement host and is left out.
      if (attempt->finishTime != 0 && attempt->type == type && !attempt->executionHost.empty()) {
         out.insert(attempt->placementHost);
      }
   }
}

// Together with GetVmsWithoutExecution this splits the records in two: both use IsRunning, so a VM
// appears in exactly one of the results.
void RecordRepository::GetExecutingVms(ExecutingVms &out) const {
   out.clear();
   for (const auto &[vm, record] : _vms) {
      if (IsRunning(*record)) {
         const ExecutionRecord &attempt = *record->history.back();
         out.emplace(vm, std::make_pair(attempt.placementHost, attempt.type));
      }
   }
}

void RecordRepository::GetVmsWithoutExecution(VmsWithoutExecution &out) const {
   out.clear();
   for (const auto &[vm, record] : _vms) {
      if (!IsRunning(*record)) {
         out.emplace(vm, record->type);
      }
   }
}

bool RecordRepository::CountStates(int32_t &toBePlaced, int32_t &beingPlaced, int32_t &awaitingRrc,
                                   int32_t &awaitingPelvo) const {
   int32_t counts[4] = {0, 0, 0, 0};
   for (const auto &entry : _vms) {
      const VmRecord &record = *entry.second;
      // The state doubles as the index into the four counters, so the upper bound keeps the access
      // inside the array. VmReservation records are not counted.
      if ((record.type == Vask::PlacementType::VmFailover || record.type == Vask::PlacementType::FtRestartSecondary) &&
          record.state <= AWAITING_PELVO_VM_CHG) {
         ++counts[record.state];
      }
   }
   toBePlaced = counts[TO_BE_PLACED];
   beingPlaced = counts[BEING_PLACED];
   awaitingRrc = counts[AWAITING_RRC];
   awaitingPelvo = counts[AWAITING_PELVO_VM_CHG];
   return counts[0] + counts[1] + counts[2] + counts[3] > 0;
}

// Used to wake VMs waiting for a change, for example all those in AWAITING_RRC. The retry time is
// kept, so a VM still in its delay stays out of the next request until that ends.
int32_t RecordRepository::ResetVmsInState(VmState state) {
   int32_t updated = 0;
   for (auto &entry : _vms) {
      VmRecord &record = *entry.second;
      if (record.state == state && !IsRunning(record)) {
         record.state = TO_BE_PLACED;
         ++updated;
      }
   }
   LogPlacement(kLogVerbose, "%1 Vms have been updated", updated);
   return updated;
}

int32_t RecordRepository::ResetTimedOutVms(int32_t timeoutSeconds, bool resetWithoutHistory) {
   // The empty host set turns off the host test in ResetVms, leaving only the timeout.
   return ResetVms(timeoutSeconds, HostIdSet(), resetWithoutHistory);
}

// Without a timeout value nothing counts as timed out, so only the placement host decides.
int32_t RecordRepository::ResetVmsOnHosts(const HostIdSet &hosts) { return ResetVms(std::nullopt, hosts, false); }

int32_t RecordRepository::ResetVms(std::optional<int32_t> timeoutSeconds, const HostIdSet &hosts,
                                   bool resetWithoutHistory) {
   const int64_t now = static_cast<int64_t>(NowMicros());
   int32_t reset = 0;
   // UpdateExecution and SetVmState change records in place and neither add nor erase map entries,
   // so calling them inside this loop keeps the iteration valid.
   for (auto &[vm, recordRef] : _vms) {
      VmRecord &record = *recordRef;
      if (record.state != BEING_PLACED) {
         continue;
      }
      // The comparison is strict and signed. With a timeout of 60 s and a clock at 100 s, a VM
      // placed since 39 s has timed out and one placed since 40 s has not; a clock below the
      // timeout gives a negative limit that no start time falls under.
      const bool timedOut = timeoutSeconds.has_value() &&
                            record.beingPlacedSince < now - int64_t{*timeoutSeconds} * kSecond;
      if (timedOut) {
         // The empty reporting host accepts an attempt on any host, and the zero delay lets the VM
         // be placed again at once without touching its back-off. The second half applies only
         // when there was no running attempt to end.
         if (!UpdateExecution(vm, std::string(), TO_BE_PLACED, kTimedoutFault, true, false, 0, 0) &&
             resetWithoutHistory && record.history.empty()) {
            // Stuck in a request the engine never answered: nothing will end it but this.
            LogPlacement(kLogVerbose,
                         "History for vm %1 is empty and execution timeout is reached. Resetting "
                         "the vm state to TO_BE_PLACED",
                         vm);
            if (!SetVmState(vm, TO_BE_PLACED)) {
               LogPlacement(kLogError, "Failed to reset state of vm %1 to TO_BE_PLACED", vm);
               continue;
            }
            record.beingPlacedSince = 0;
            record.retryNotBefore = 0;
         }
         ++reset;
         continue;
      }
      if (!hosts.empty() && IsRunning(record)) {
         const std::string placementHost = record.history.back()->placementHost;
         if (hosts.count(placementHost) != 0) {
            UpdateExecution(vm, placementHost, TO_BE_PLACED, kTimedoutFault, true, false, 0, 0);
            ++reset;
         }
      }
   }
   if (!_vms.empty()) {
      LogPlacement(kLogVerbose, "Reset %1 Vms. Records = %2", reset, static_cast<uint64_t>(_vms.size()));
   }
   return reset;
}

// The order of the tests matters: state first, then the retry delay, then the restart settings,
// then the hosts that may still run the VM. A disabled VM that is being placed or in its delay
// therefore leaves the repository only at a later pass.
void RecordRepository::BuildPlacementEntries(const PlacementPolicySettings &settings,
                                             Pektra::DataArray<Vask::PlacementRequestEntry> &entries,
                                             const Inventory::VmsHostsMayRun &running) {
   // The same test as the manager's engine choice; the caller holds the settings' lock, so the
   // manager's own test, which takes it, cannot be used here.
   const bool remote = FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT) &&
                       !settings._teskOptions.enableLocalKaspPlacementEngine;
   const bool failoverEnabled = settings._isFailoverEnabled;
   const bool monitoringEnabled = settings._isHostMonitoringEnabled;
   const uint64_t now = NowMicros();
   int32_t disabled = 0;
   int32_t beingPlaced = 0;
   int32_t waitingResources = 0;
   int32_t awaitingPelvo = 0;
   int32_t inTimeDelay = 0;
   int32_t mayRun = 0;
   // Each build works out the earliest wait anew, so an end left by a former pass does not linger
   // in GetWaitEnd.
   _waitEnd = 0;
   // Disabled VMs are gathered here and erased after the loop, because erasing an entry while the
   // loop stands on it would invalidate the iterator.
   VmIdSet leaving;
   for (const auto &[vm, record] : _vms) {
      if (record->state == BEING_PLACED) {
         ++beingPlaced;
         continue;
      }
      if (record->state == AWAITING_PELVO_VM_CHG) {
         ++awaitingPelvo;
         continue;
      }
      if (record->state == AWAITING_RRC) {
         ++waitingResources;
         // With the remote engine, a VM waiting for resources goes on through the remaining tests
         // and can enter the request, although it was counted as waiting above.
         if (!remote) {
            continue;
         }
      }
      if (record->retryNotBefore > now) {
         ++inTimeDelay;
         continue;
      }
      const bool failoverType = record->type == Vask::PlacementType::VmFailover ||
                                record->type == Vask::PlacementType::VmReservation;
      if (failoverType) {
         const bool restartDisabled = settings.GetRestartPriority(vm) == PlacementPolicySettings::kPriorityDisabled;
         // Only a VM whose own restart is disabled leaves the repository. When failover or host
         // monitoring is off for all, the record stays and is looked at again at the next pass, so
         // switching them back on resumes its restart.
         if (restartDisabled || !failoverEnabled || !monitoringEnabled) {
            std::string reason;
            if (restartDisabled) {
               reason = "VM is HA disabled";
               ++disabled;
               PostRestartDisabledEvent(vm);
               leaving.insert(vm);
            }
            if (!failoverEnabled) {
               reason += "HA is disabled";
            }
            if (!monitoringEnabled) {
               reason += "Host monitoring is disabled";
            }
            LogPlacement(kLogVerbose, "Vm %1 will not be restarted because %2:", vm, reason);
            continue;
         }
         // Reservations skip this wait: StartWaits gives them no ask time to measure it from.
         if (record->type == Vask::PlacementType::VmFailover && WaitsForHosts(vm, *record, running, now)) {
            ++mayRun;
            continue;
         }
      }
      Ref<Vask::PlacementRequestEntry> entry(new Vask::PlacementRequestEntry());
      entry->type = PlacementTypeName(record->type);
      entry->vmCfgPath = vm;
      entries.Append(entry.GetPtr());
   }
   if (disabled > 0 || beingPlaced > 0 || waitingResources > 0 || inTimeDelay > 0 ||
       (!_vms.empty() && (!failoverEnabled || !monitoringEnabled))) {
      LogPlacement(kLogInfo,
                   "%1 total VMs with some excluded: %2 VM disabled; %3 VMs being placed; %4 VMs "
                   "waiting resources%5; %6 VMs "
                   "awaiting Pelvo VM access change; %7 VMs in time delay;%8%9",
                   static_cast<uint64_t>(_vms.size()), disabled, beingPlaced, waitingResources,
                   remote ? " (treated as TO_BE_PLACED for RPE + SPE)" : "", awaitingPelvo, inTimeDelay,
                   failoverEnabled ? "" : " HA disabled;", monitoringEnabled ? "" : " host monitoring disabled");
   }
   if (mayRun > 0) {
      LogPlacement(kLogVerbose, "%1 VMs wait: a host may still run them", mayRun);
   }
   RemoveVms(leaving);
}

bool RecordRepository::WaitsForHosts(const std::string &vm, VmRecord &record, const Inventory::VmsHostsMayRun &running,
                                     uint64_t now) {
   auto found = running.find(vm);
   if (found == running.end()) {
      return false;
   }
   const Inventory::HostsMayRun &hosts = found->second;
   const uint64_t end = record.failoverAskedAt + static_cast<uint64_t>(Inventory::kVmsAwaitingReportMicros);
   // Only an uncertain wait can run out. With an ask at 100 and a wait of 50, a pass at 149 still
   // waits and one at 150 lets the failover go; a host known to run the VM holds it back at any
   // time.
   if (!hosts.known && now >= end) {
      if (!record.waitEnded) {
         record.waitEnded = true;
         LogPlacement(
            kLogWarning,
            "Failover of Vm %1 no longer waits for hosts %2: none is known to run it %3 s after its failover was asked",
            vm, JoinHosts(hosts.hosts), Inventory::kVmsAwaitingReportMicros / kSecond);
      }
      return false;
   }
   for (const std::string &host : hosts.hosts) {
      // insert reports true only for a host not yet in the set, so repeated passes log each host
      // once, while a host that turns up later still gets its own line.
      if (record.waitsForHosts.insert(host).second) {
         LogPlacement(kLogWarning, "Failover of Vm %1 waits for host %2, which %3 run it", vm, host,
                      hosts.known ? "is known to" : "may");
      }
   }
   // Keeps the smallest end over all waiting VMs, with 0 meaning none yet: ends of 90, 70 and 80
   // leave 70. A wait for a known host has no end and is not entered.
   if (!hosts.known && (_waitEnd == 0 || end < _waitEnd)) {
      _waitEnd = end;
   }
   return true;
}

// Building a request does not change the VMs' states. Until AddRequest records it, another call
// would pick the same VMs again.
bool RecordRepository::CreatePlacementRequest(const PlacementPolicySettings &settings, Ref<Vask::PlacementRequest> &out,
                                              const Inventory::VmsHostsMayRun &running) {
   Ref<Vask::PlacementRequest> request(new Vask::PlacementRequest());
   Ref<Pektra::DataArray<Vask::PlacementRequestEntry>> entries(new Pektra::DataArray<Vask::PlacementRequestEntry>());
   BuildPlacementEntries(settings, *entries, running);
   // Even when there is nothing to place, the build has already removed disabled VMs and set the
   // wait end, so GetWaitEnd is worth reading after a false.
   if (entries->GetLength() == 0) {
      return false;
   }
   request->entries = entries;
   // fetch_add returns the value before the increment, so the first request gets id 0; an id of 0
   // does not mean "no request".
   request->requestId = static_cast<int32_t>(_nextRequestId.fetch_add(1));
   out = request;
   return true;
}

void RecordRepository::AddRequest(const Vask::PlacementRequest &request, uint32_t engineId) {
   Ref<RequestRecord> added(new RequestRecord());
   added->id = request.requestId;
   added->engineId = engineId;
   const uint64_t now = NowMicros();
   added->issueTime = now;
   // Every type is read before anything changes, so an entry of an unknown type throws with the
   // repository as it was.
   std::vector<std::pair<VmRecord *, Vask::PlacementType>> joining;
   const uint32_t count = request.entries ? request.entries->GetLength() : 0;
   for (uint32_t i = 0; i < count; ++i) {
      const Vask::PlacementRequestEntry *entry = request.entries->Get(i);
      VmRecord *record = Find(entry->vmCfgPath);
      // An entry whose VM has no record, perhaps removed since the request was built, is passed
      // over: it is not listed in the request and its type is not parsed.
      if (record != nullptr) {
         joining.emplace_back(record, ParsePlacementType(entry->type));
         added->vms.insert(entry->vmCfgPath);
      }
   }
   for (const auto &[record, type] : joining) {
      record->state = BEING_PLACED;
      record->type = type;
      // Ties the VM to its latest request. RemoveRequest compares this reference to tell whether
      // the VM still belongs to the request being removed.
      record->request = added;
      record->beingPlacedSince = static_cast<int64_t>(now);
      // Any earlier delay is replaced by the current time, so a VM released from this request can
      // be placed again immediately.
      record->retryNotBefore = now;
   }
   _requests[added->id] = added;
}

bool RecordRepository::RemoveRequest(int32_t requestId, bool release) {
   auto it = _requests.find(requestId);
   if (it == _requests.end()) {
      return false;
   }
   const Ref<RequestRecord> request = it->second;
   // Without release the VMs keep their state and their reference, so the request record lives on
   // through them after it leaves the map.
   if (release) {
      for (const std::string &vm : request->vms) {
         VmRecord *record = Find(vm);
         // A VM that meanwhile joined another request belongs to that one.
         if (record != nullptr && record->request == request) {
            record->state = TO_BE_PLACED;
            record->request = Ref<RequestRecord>();
         }
      }
   }
   _requests.erase(it);
   return true;
}

void RecordRepository::Dump(Brask::Writer &writer) const {
   Brask::Format(writer, "%1", "\n Record Repository \n");
   Brask::Format(writer, "%1", "\n Vms\n");
   for (const auto &[vm, record] : _vms) {
      Brask::Format(writer, "\t VmId = %1 \n", vm);
      Brask::Format(writer, "\t\t Type = %1, Status = %2, numAtt = %3\n", PlacementTypeName(record->type),
                    VmStateName(record->state), static_cast<int32_t>(record->history.size()));
      for (const Ref<ExecutionRecord> &attempt : record->history) {
         // A finish time of 0 marks the attempt that is still running; for it, and for an attempt
         // that ended without a fault, the fault prints as "N/A".
         Brask::Format(writer, "\t\t Finish = %1, pHost = %2, 3Host = %3, Fault = %4\n", attempt->finishTime,
                       attempt->placementHost, attempt->executionHost,
                       attempt->fault.empty() ? std::string("N/A") : attempt->fault);
      }
   }
   Brask::Format(writer, "%1", "\n Requests\n");
   for (const auto &[id, request] : _requests) {
      Brask::Format(writer, "\t\t Id = %1, IssueTime = %2, Vms = %3\n", id, request->issueTime,
                    static_cast<int32_t>(request->vms.size()));
      for (const std::string &vm : request->vms) {
         Brask::Format(writer, "\t\t\t VmId = %1\n", vm);
      }
   }
}

}  // namespace Placement
}  // namespace Vask
