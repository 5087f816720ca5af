/*
 * Implements the states that a VM passes through while it is placed, monitored, reset or
 * terminated. Each event method returns the state that is to be current afterwards: the same
 * object, an inner one, or a new one. Events mostly record facts and start timers, while Evaluate,
 * called repeatedly, compares those timers with the configured limits and picks the next step. The
 * reset and terminate states hold on to the health state that created them, so its counters and
 * timers survive the action, and their completion calls write the outcome back into it. Operations
 * that a state must not receive end in a panic.
 */
#include "zarv/vask/ravik/policies/vmOperations/vmOpStates.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

namespace {

using ZarvCommon::kSecond;
// Passed to NotReached in place of a file name, so a panic names this source with the line.
constexpr const char *kSource = "policies/vmOperations/vmOpStates";

std::string Bool(bool value) { return value ? "true" : "false"; }

const std::string &PlacementTypeName(Vask::PlacementType type) {
   return Pektra::GetEnumType<Vask::PlacementType>()->GetValueName(static_cast<int32_t>(type));
}

// A result as the printed forms show it.
std::string Digit(bool value) { return value ? "1" : "0"; }

// As a stream prints a pointer.
std::string Address(const void *pointer) {
   std::ostringstream text;
   text << pointer;
   return text.str();
}

// Whole seconds of a span of monotonic microseconds, truncated.
int64_t Seconds(int64_t micros) { return micros / kSecond; }

// The reap flag marks that nothing is left to do for the VM. A state which ends its work returns
// this and not itself, so its counters and timers go with it.
Brask::Ref<State> ReapableInitial(const std::string &id) {
   Brask::Ref<State> initial(new InitialState(id));
   initial->reap = true;
   return initial;
}

Brask::Ref<State> HeartbeatReturnToInitial(const std::string &id) {
   LogPolicy(Brask::Service::kLogVerbose, "Return to InitialState for %1", id);
   return ReapableInitial(id);
}

// Reads the clock once so that all timers share one start. It moves existing timers only and adds
// none, so a type without a failure stays without a timer.
template <class Timers>
void RestartTimers(Timers &timers) {
   int64_t now = Brask::System::GetMonotonicMicros();
   for (auto &entry : timers) {
      entry.second = now;
   }
}

// The management-API fault that a failure carries; null for any other failure.
const Pektra::MethodFault *FaultOf(const Brask::Exception *failure) {
   // A null failure is accepted: the cast of a null pointer gives null, and so does the result.
   const auto *carrier = dynamic_cast<const Pektra::MethodFault::Exception *>(failure);
   return carrier != nullptr ? carrier->GetFault() : nullptr;
}

// A fault is told by its exact type: a subtype is another fault.
template <class T>
bool IsFault(const Pektra::MethodFault *fault) {
   return fault != nullptr && fault->GetType() == Pektra::GetType<T>();
}

// Read at first use and kept for the life of the process; 0 means not read yet.
std::mutex gSettingsLock;
int64_t gMaxMonitorPeriod = 0;
int64_t gDatastoreAcquiredMonitorPeriod = 0;
// A separate flag, because a configured 0 is a possible value here and couldn't be told from "not
// read yet".
bool gDatastoreAcquiredRead = false;

}  // namespace

// Callers that must return a state have no return statement after this call, so it must not come
// back.
void NotReached(const char *file, int line) { Panic("NOT_REACHED %s:%d\n", file, line); }

// --- InitialState -----------------------------------------------------------------------------

Brask::Ref<State> InitialState::Place(const std::string &id, Vask::PlacementType type) {
   // The initial state holds no data worth keeping, so an operation simply replaces it with a
   // state built for that operation.
   return Brask::Ref<State>(new PlaceState(id, type, PlaceState::kPlace));
}

Brask::Ref<State> InitialState::Cancel(const std::string &id, Vask::PlacementType type) {
   return Brask::Ref<State>(new PlaceState(id, type, PlaceState::kCancel));
}

Brask::Ref<State> InitialState::Monitor(const std::string &id, int64_t seconds) {
   return Brask::Ref<State>(new MonitorState(id, seconds));
}

// Being evaluated while still initial means that no operation has claimed the VM, so the state
// offers itself for removal.
Brask::Ref<State> InitialState::Evaluate(const std::string &) {
   reap = true;
   return Self();
}

// Only a red heartbeat or a crashed guest is worth tracking. The same event is handed on to the
// new monitor, because a monitor without a recorded value would go straight back to initial at its
// next Evaluate.
Brask::Ref<State> InitialState::Heartbeat(const std::string &id, HeartbeatType type, HeartbeatValue value,
                                          bool guestKernelCrashed, VmMonitoringConfigProvider *provider) {
   if (value == HeartbeatRed || guestKernelCrashed) {
      Brask::Ref<State> monitor(new MonitorHeartbeatState(id));
      return monitor->Heartbeat(id, type, value, guestKernelCrashed, provider);
   }
   reap = true;
   return Self();
}

Brask::Ref<State> InitialState::Component(const std::string &id, ComponentType type, ComponentState state,
                                          VmcpConfigProvider *provider) {
   // Relies on the order of ComponentState: values up to ApdStart count as no failure, the ones
   // above start the monitoring. The event is replayed into the new state so that its failure
   // timer starts now.
   if (state > ApdStart) {
      Brask::Ref<State> monitor(new MonitorComponentState(id));
      return monitor->Component(id, type, state, provider);
   }
   reap = true;
   return Self();
}

std::string InitialState::ToString() const { return "VmOperationState(Initial)"; }

// --- PlaceState -------------------------------------------------------------------------------

PlaceState::PlaceState(const std::string &id, Vask::PlacementType type, Mark mark) : InitialState(id) {
   // Starts with a single entry, so a lone cancel is remembered as well as a lone placement.
   _entries[type] = mark;
}

// At most one type is marked kPlace at a time. With {A: PLACE}, a request for B gives {A: CANCEL,
// B: PLACE}; the old entry stays so that its cancellation is still known.
Brask::Ref<State> PlaceState::Place(const std::string &, Vask::PlacementType type) {
   for (auto &entry : _entries) {
      entry.second = kCancel;
   }
   _entries[type] = kPlace;
   return Self();
}

// Also adds an entry for a type that was never placed, so the cancellation isn't lost.
Brask::Ref<State> PlaceState::Cancel(const std::string &, Vask::PlacementType type) {
   _entries[type] = kCancel;
   return Self();
}

// Unlike the initial state, this one doesn't set reap when evaluated: its marks must stay
// available.
Brask::Ref<State> PlaceState::Evaluate(const std::string &) { return Self(); }

// Overrides the inherited handling, which would replace the pending placement with a heartbeat
// monitor.
Brask::Ref<State> PlaceState::Heartbeat(const std::string &, HeartbeatType, HeartbeatValue, bool,
                                        VmMonitoringConfigProvider *) {
   NotReached(kSource, __LINE__);
}

Brask::Ref<State> PlaceState::Component(const std::string &, ComponentType, ComponentState, VmcpConfigProvider *) {
   NotReached(kSource, __LINE__);
}

std::string PlaceState::ToString() const {
   std::string text = "VmOperationState(Placement, [ ";
   for (const auto &[type, mark] : _entries) {
      text += "(" + PlacementTypeName(type) + "," + (mark == kCancel ? "CANCEL" : "PLACE") + ") ";
   }
   return text + "] " + vmId + ", reap=" + Bool(reap) + ")";
}

// --- MonitorState -----------------------------------------------------------------------------

int64_t MonitorState::MaxMonitorPeriod() {
   // The lock makes the first read happen once. A value below 1 is replaced by 60, so the stored
   // number is never 0, which stands for "not read".
   std::lock_guard<std::mutex> hold(gSettingsLock);
   if (gMaxMonitorPeriod == 0) {
      const char *key = "ravik.policy.maxMonitorPeriod";
      int64_t value = ZarvConfig::GetLong(60, key);
      if (value >= 1) {
         LogPolicy(Brask::Service::kLogVerbose, "Setting %1 to value of %2", key, value);
         gMaxMonitorPeriod = value;
      } else {
         LogPolicy(Brask::Service::kLogVerbose,
                   "Ignoring negative or zero value for %1. Setting to default value of %2", key, 60);
         gMaxMonitorPeriod = 60;
      }
   }
   return gMaxMonitorPeriod;
}

// The bound on the monitoring time of a VM whose datastore lock changed lately. It isn't checked
// for a minimum: with 0, MonitorState::Evaluate grants no extension.
int64_t MonitorState::DatastoreAcquiredMonitorPeriod() {
   std::lock_guard<std::mutex> hold(gSettingsLock);
   if (!gDatastoreAcquiredRead) {
      gDatastoreAcquiredMonitorPeriod = 25;
      Vask::UpdateFromConfig("ravik.policy.datastoreAcquiredMonitorPeriod", 25, gDatastoreAcquiredMonitorPeriod);
      gDatastoreAcquiredRead = true;
   }
   return gDatastoreAcquiredMonitorPeriod;
}

// Clearing the markers is enough: the next call of either getter reads the configuration again and
// overwrites the old value.
void MonitorState::ForgetSettingsForTest() {
   std::lock_guard<std::mutex> hold(gSettingsLock);
   gMaxMonitorPeriod = 0;
   gDatastoreAcquiredRead = false;
}

// The cap limits later lengthening but never shortens the first request. With a maximum of 60, a
// request for 30 seconds expires at +30 with the cap at +60, while a request for 90 puts both at
// +90.
MonitorState::MonitorState(const std::string &id, int64_t seconds) : InitialState(id) {
   int64_t now = Brask::System::GetMonotonicMicros();
   _creationTime = now;
   _expirationTime = now + seconds * kSecond;
   _expirationCap = std::max(now + MaxMonitorPeriod() * kSecond, _expirationTime);
   // The failover placement waits inside from the start; Evaluate hands it out when the monitoring
   // ends without a cancellation.
   _innerState = Brask::Ref<State>(new PlaceState(id, Vask::PlacementType::VmFailover, PlaceState::kPlace));
}

// Returns the inner placement and not this state, so a new placement request ends the monitoring
// at once.
Brask::Ref<State> MonitorState::Place(const std::string &id, Vask::PlacementType type) {
   return _innerState->Place(id, type);
}

// Cancelling the failover removes the reason to monitor, so the inner state becomes current with
// its CANCEL mark. Cancelling another type is only noted inside and the monitoring goes on.
Brask::Ref<State> MonitorState::Cancel(const std::string &id, Vask::PlacementType type) {
   _innerState = _innerState->Cancel(id, type);
   if (type == Vask::PlacementType::VmFailover) {
      return _innerState;
   }
   return Self();
}

// Can only move the end later. Created for 30 seconds with a cap of 60, a call at second 20 asking
// for 30 moves the end to 50; asking for 60 would reach 80 and is cut to 60; asking for 5 gives 25
// and is ignored.
Brask::Ref<State> MonitorState::Monitor(const std::string &id, int64_t seconds) {
   int64_t candidate = std::min(Brask::System::GetMonotonicMicros() + seconds * kSecond, _expirationCap);
   if (_expirationTime < candidate) {
      LogPolicy(Brask::Service::kLogVerbose, "Lengthening the request to monitor vm %1 by %2 seconds", id,
                (candidate - _expirationTime) / kSecond);
      _expirationTime = candidate;
   }
   return Self();
}

// Nothing is decided before the expiry. After it the placement is released, unless the datastore's
// lock changed recently while some slave isn't live; then the VM may be watched a little longer.
Brask::Ref<State> MonitorState::Evaluate(const std::string &id) {
   if (Brask::System::GetMonotonicMicros() < _expirationTime) {
      return Self();
   }
   std::string datastorePath = Vask::GetDatastorePath(id);
   Brask::Ref<Vask::Cluster::ClusterManager> cluster = Vask::Cluster::ClusterManager::Get();
   // Without a cluster manager there is nothing to ask, so the placement goes ahead. The null test
   // has to stand first, since the other two use the pointer.
   if (!cluster || cluster->AllSlavesLive() || !cluster->HasRecentLockChange(datastorePath)) {
      return _innerState;
   }
   // The extension fills the period up and doesn't start a new one. Monitored for 10 seconds with
   // a period of 25, the VM gets 15 more; after 25 or more nothing remains and the placement is
   // released.
   int64_t remaining = DatastoreAcquiredMonitorPeriod() - (_expirationTime - _creationTime) / kSecond;
   if (remaining <= 0) {
      return _innerState;
   }
   LogPolicy(Brask::Service::kLogVerbose, "Extending the request to monitor vm %1 by %2 seconds", id, remaining);
   return Brask::Ref<State>(new ExtendedMonitorState(id, remaining));
}

Brask::Ref<State> MonitorState::Heartbeat(const std::string &, HeartbeatType, HeartbeatValue, bool,
                                          VmMonitoringConfigProvider *) {
   NotReached(kSource, __LINE__);
}

Brask::Ref<State> MonitorState::Component(const std::string &, ComponentType, ComponentState, VmcpConfigProvider *) {
   NotReached(kSource, __LINE__);
}

std::string MonitorState::ToString() const {
   return "VmOperationState(Monitor, vmid=" + vmId + ", _creationTime=" + std::to_string(_creationTime) +
          ", _expirationTime=" + std::to_string(_expirationTime) +
          ", _expirationCap=" + std::to_string(_expirationCap) + ", reapable=" + Bool(reap) + ")";
}

// --- ExtendedMonitorState ---------------------------------------------------------------------

Brask::Ref<State> ExtendedMonitorState::Evaluate(const std::string &id) {
   // The extension has its own expiry, and the conditions for a further one are checked only after
   // it has passed.
   if (Brask::System::GetMonotonicMicros() < _expirationTime) {
      return Self();
   }
   std::string datastorePath = Vask::GetDatastorePath(id);
   Brask::Ref<Vask::Cluster::ClusterManager> cluster = Vask::Cluster::ClusterManager::Get();
   // Partitioned slaves are required here, where the first extension needed only some slave that
   // isn't live. Monitor returns this state even when the cap leaves the expiry unchanged, so the
   // VM stays monitored while both conditions hold and is placed on the first pass where one
   // fails.
   if (cluster && cluster->HasRecentLockChange(datastorePath) && cluster->HasPartitionedSlaves()) {
      // Monitor takes seconds, while the interval is kept in microseconds.
      return Monitor(id, Vask::Cluster::GetClusterSettings().datastoreHeartbeatCheckInterval / kSecond);
   }
   return _innerState;
}

// --- MonitorHealthState -------------------------------------------------------------------------

Brask::Ref<State> MonitorHealthState::Place(const std::string &, Vask::PlacementType) { NotReached(kSource, __LINE__); }

// This base of the two health monitors implements no operation. A call that reaches it means an
// event was sent to a state which has no answer for it, and it panics instead of losing the event.
Brask::Ref<State> MonitorHealthState::Cancel(const std::string &, Vask::PlacementType) {
   NotReached(kSource, __LINE__);
}

Brask::Ref<State> MonitorHealthState::Monitor(const std::string &, int64_t) { NotReached(kSource, __LINE__); }

Brask::Ref<State> MonitorHealthState::Evaluate(const std::string &) { NotReached(kSource, __LINE__); }

Brask::Ref<State> MonitorHealthState::Heartbeat(const std::string &, HeartbeatType, HeartbeatValue, bool,
                                                VmMonitoringConfigProvider *) {
   NotReached(kSource, __LINE__);
}

Brask::Ref<State> MonitorHealthState::Component(const std::string &, ComponentType, ComponentState,
                                                VmcpConfigProvider *) {
   NotReached(kSource, __LINE__);
}

std::string MonitorHealthState::ToString() const { return "VmOperationState(MonitorHealth)"; }

// The reset and terminate states report back through these counters. ResetState knows only this
// base type, so a health state has to override the ones used for its own kind of failure.
void MonitorHealthState::IncrementResetCount() { NotReached(kSource, __LINE__); }

void MonitorHealthState::ClearResetCount() { NotReached(kSource, __LINE__); }

void MonitorHealthState::IncrementTerminateCount() { NotReached(kSource, __LINE__); }

void MonitorHealthState::ClearComponentStates() { NotReached(kSource, __LINE__); }

// --- MonitorHeartbeatState ----------------------------------------------------------------------

MonitorHeartbeatState::MonitorHeartbeatState(const std::string &id) : MonitorHealthState(id) {}

// Never returns null: without a provider, or when the provider leaves the record empty, the
// defaults apply, which are a 30 second interval, 3 resets and no window. It asks the provider on
// each call and keeps no copy.
std::shared_ptr<MonitorHeartbeatState::Settings> MonitorHeartbeatState::GetSettings() {
   std::shared_ptr<Settings> settings;
   if (_configProvider) {
      _configProvider->GetVmMonitoringSettings(vmId, settings);
   }
   if (!settings) {
      settings = std::make_shared<Settings>();
   }
   return settings;
}

// Records only; whether to reset is left to Evaluate, so a burst of heartbeats can't start several
// resets.
Brask::Ref<State> MonitorHeartbeatState::Heartbeat(const std::string &id, HeartbeatType type, HeartbeatValue value,
                                                   bool crashed, VmMonitoringConfigProvider *provider) {
   LogPolicy(Brask::Service::kLogVerbose, "Vmid %1, heartbeat type %2, heartbeat value %3, guestKernelCrashed value %4",
             id, static_cast<uint32_t>(type), static_cast<uint32_t>(value), crashed);
   // The provider is replaced with each heartbeat, so later passes use the one given last; a null
   // one brings the defaults back.
   _configProvider = Brask::Ref<VmMonitoringConfigProvider>(provider);
   _guestKernelCrashed = crashed;
   _heartbeatValues[type] = value;
   if (type == GuestCrash) {
      // The crash flag alone decides a crash reset.
      return Self();
   }
   if (value == HeartbeatRed) {
      // emplace leaves an existing timer alone, so repeated red heartbeats count from the first
      // one. Overwriting it would postpone the reset for as long as red values keep coming.
      _failureTimers.emplace(type, Brask::System::GetMonotonicMicros());
   } else {
      _failureTimers.erase(type);
   }
   return Self();
}

// The order matters: a VM that is no longer monitored leaves first, old resets are expired before
// they are counted, and the limit is checked before a new reset can be chosen.
Brask::Ref<State> MonitorHeartbeatState::Evaluate(const std::string &id) {
   std::shared_ptr<Settings> settings = GetSettings();
   // With all values at HeartbeatNone and no crash, the VM is no longer watched. Its reset history
   // is dropped with this state.
   bool monitored = std::any_of(_heartbeatValues.begin(), _heartbeatValues.end(),
                                [](const auto &entry) { return entry.second != HeartbeatNone; });
   if (!_guestKernelCrashed && !monitored) {
      return HeartbeatReturnToInitial(id);
   }
   ExpireFailures(settings->maxFailureWindow, settings->maxFailures);
   uint32_t count = GetResetCount();
   // At the limit the state stays as it is and keeps its history. Returning to initial would
   // forget the count and allow another round of resets.
   if (count >= settings->maxFailures) {
      return Self();
   }
   if (!_failureTimers.empty() || _guestKernelCrashed) {
      Brask::Ref<State> next = CheckFailureTimers(settings->failureInterval, settings->maxFailures);
      return next ? next : Self();
   }
   // Healthy again, but leaves only when no reset is on record; otherwise the state remains so
   // that earlier resets still count against the limit.
   if (count == 0) {
      return HeartbeatReturnToInitial(id);
   }
   return Self();
}

// A window of -1 keeps all resets. Otherwise the oldest stand at the front, so the loop can stop
// at the first one still inside. With a window of 3600 and resets 4000 and 100 seconds old, the
// first is dropped and the count falls from 2 to 1.
void MonitorHeartbeatState::ExpireFailures(int32_t window, uint32_t maxFailures) {
   if (window == -1) {
      return;
   }
   int64_t now = Brask::System::GetMonotonicMicros();
   while (!_resetTimes.empty()) {
      if (Seconds(now - _resetTimes.front()) <= window) {
         return;
      }
      _resetTimes.pop_front();
      LogPolicy(Brask::Service::kLogVerbose,
                "For VM %1, expiring failure that falls outside failure window %2. Current reset count becomes: %3 "
                "and Max allowed reset count: %4",
                vmId, window, GetResetCount(), maxFailures);
   }
}

// Returns the reset to perform, or an empty reference when no timer has run out and the guest
// hasn't crashed.
Brask::Ref<State> MonitorHeartbeatState::CheckFailureTimers(int32_t failureInterval, uint32_t maxFailures) {
   int64_t now = Brask::System::GetMonotonicMicros();
   // The reset state gets a reference to this object, so the counters and timers live on while the
   // reset is current.
   Brask::Ref<MonitorHealthState> self(this);
   for (const auto &[type, start] : _failureTimers) {
      // Whole seconds must exceed the interval: with 30, a heartbeat missing for 30.9 seconds
      // counts as 30 and waits, and at 31 the reset is due.
      if (Seconds(now - start) <= failureInterval) {
         continue;
      }
      LogPolicy(Brask::Service::kLogVerbose,
                "VM %1 is going to reset state because failure timer expired. Reset no: %2 out of Max allowed reset "
                "count: %3",
                vmId, GetResetCount() + 1, maxFailures);
      if (type == AppHeartbeat) {
         return Brask::Ref<State>(new ResetState(vmId, VmHealth::AppHeartbeatFailure, self));
      }
      // An expired guest timer is passed over when the guest has crashed, so that the reset is
      // attributed to the crash below. An expired application timer still takes precedence.
      if (type == GuestHeartbeat && !_guestKernelCrashed) {
         return Brask::Ref<State>(new ResetState(vmId, VmHealth::GuestHeartbeatFailure, self));
      }
   }
   // A crash needs no timer and no waiting; the limit on resets has already been checked by
   // Evaluate.
   if (_guestKernelCrashed) {
      LogPolicy(Brask::Service::kLogVerbose,
                "VM %1 is going to reset state because of GOS crash.Reset no: %2 out of Max allowed reset count: %3",
                vmId, GetResetCount() + 1, maxFailures);
      return Brask::Ref<State>(new ResetState(vmId, VmHealth::GuestCrashFailure, self));
   }
   return {};
}

uint32_t MonitorHeartbeatState::GetResetCount() const { return static_cast<uint32_t>(_resetTimes.size()); }

// Keeps the time and not just a number, because ExpireFailures has to know which resets have left
// the window. Appending keeps the list ordered from oldest to newest.
void MonitorHeartbeatState::IncrementResetCount() { _resetTimes.push_back(Brask::System::GetMonotonicMicros()); }

void MonitorHeartbeatState::RestartFailureTimers() { RestartTimers(_failureTimers); }

// Only without a window is the count compared with the maximum. With one, the answer is always
// true here, and Evaluate enforces the limit after expiring old resets.
bool MonitorHeartbeatState::CanReset() {
   std::shared_ptr<Settings> settings = GetSettings();
   if (settings->maxFailureWindow < 0) {
      return GetResetCount() < settings->maxFailures;
   }
   return true;
}

std::string MonitorHeartbeatState::ToString() const {
   std::string text = "VmOperationState(MonitorHeartbeat, " + vmId + ", reap=" + Bool(reap) +
                      ", _configProvider=" + Address(_configProvider.GetPtr());
   for (const auto &[type, value] : _heartbeatValues) {
      text += ", hbType=" + std::to_string(type) + ", hbValue=" + std::to_string(value);
      auto timer = _failureTimers.find(type);
      if (timer != _failureTimers.end()) {
         text += ", time=" + std::to_string(timer->second);
      }
   }
   text += "_guestKernelCrashed=" + Bool(_guestKernelCrashed);
   for (int64_t time : _resetTimes) {
      text += ", reset@" + std::to_string(time);
   }
   return text + ")";
}

// --- ResetState ---------------------------------------------------------------------------------

ResetState::ResetState(const std::string &id, VmHealth::FailureType failureType,
                       const Brask::Ref<MonitorHealthState> &healthState)
    : InitialState(id), _healthState(healthState), _failureType(failureType) {
   // The other methods use the health state without a test, so a missing one has to stop here.
   if (!_healthState) {
      NotReached(kSource, __LINE__);
   }
}

Brask::Ref<State> ResetState::Place(const std::string &, Vask::PlacementType) { NotReached(kSource, __LINE__); }

Brask::Ref<State> ResetState::Cancel(const std::string &, Vask::PlacementType) { NotReached(kSource, __LINE__); }

Brask::Ref<State> ResetState::Monitor(const std::string &, int64_t) { NotReached(kSource, __LINE__); }

// Before the start and after the end, the health state decides and its answer may replace this
// state. In between, ResetSucceeded included, this state stays, so a second reset can't be chosen
// while the first is unsettled.
Brask::Ref<State> ResetState::Evaluate(const std::string &id) {
   if (_progress != ResetNotStarted && _progress != ResetDone) {
      return Self();
   }
   return _healthState->Evaluate(id);
}

// A successful reset is finished only when a heartbeat that isn't red arrives; until then the VM
// may still be starting. The event also goes to the health state, whose return value is ignored so
// that this state remains current.
Brask::Ref<State> ResetState::Heartbeat(const std::string &id, HeartbeatType type, HeartbeatValue value, bool crashed,
                                        VmMonitoringConfigProvider *provider) {
   if (_progress == ResetSucceeded && value != HeartbeatRed) {
      _progress = ResetDone;
   }
   _healthState->Heartbeat(id, type, value, crashed, provider);
   return Self();
}

// The change is recorded in the health state for later, but it can't replace a reset under way.
Brask::Ref<State> ResetState::Component(const std::string &id, ComponentType type, ComponentState state,
                                        VmcpConfigProvider *provider) {
   _healthState->Component(id, type, state, provider);
   return Self();
}

// Component and heartbeat failures count in opposite ways: for a component the count holds failed
// attempts that must be retried, for heartbeats it holds successful resets that use up the limit.
void ResetState::ResetCompleted(bool success, const Brask::Exception *failure) {
   _result = success;
   if (_failureType == VmHealth::ComponentFailure) {
      _progress = ResetDone;
      if (success) {
         // A count of 0 tells MonitorComponentState::Evaluate that no retry is outstanding.
         _healthState->ClearResetCount();
      } else {
         // From a count of 0, a busy fault or another failure both lead to 1, which keeps the
         // retry alive. From 1, another failure leads to 2 while a busy fault leaves it at 1, so
         // waiting for a busy host doesn't use up the retries.
         if (!IsBusyFault(failure)) {
            _healthState->IncrementResetCount();
         }
         // A busy host counts only as the first retry.
         if (_healthState->GetResetCount() == 0) {
            _healthState->IncrementResetCount();
         }
      }
   } else if (success) {
      // Not yet ResetDone: Heartbeat completes the step when the VM reports something other than
      // red.
      _progress = ResetSucceeded;
      _healthState->IncrementResetCount();
      LogPolicy(Brask::Service::kLogInfo, "Reset no %1 %2 for VM %3", _healthState->GetResetCount(), "succeeded", vmId);
   } else {
      // A failed reset isn't counted, so it doesn't use up the limit; after the timers restart, a
      // full failure interval passes before the next try.
      _progress = ResetDone;
      LogPolicy(Brask::Service::kLogInfo, "Reset no %1 %2 for VM %3", _healthState->GetResetCount(), "failed", vmId);
   }
   // A crashed guest is reset for the crash; its heartbeat timers keep running as they are.
   if (_failureType != VmHealth::GuestCrashFailure) {
      _healthState->RestartFailureTimers();
   }
}

// Another task running on the VM or an unsuitable power state is treated as temporary. A null
// failure isn't busy and therefore counts as a failed attempt.
bool ResetState::IsBusyFault(const Brask::Exception *failure) {
   const Pektra::MethodFault *fault = FaultOf(failure);
   return IsFault<Tamsk::Fault::TaskInProgress>(fault) || IsFault<Tamsk::Fault::InvalidPowerState>(fault);
}

std::string ResetState::ToString() const {
   return "VmOperationState(Reset, " + vmId + ", reap=" + Bool(reap) + ", healthState=" + _healthState->ToString() +
          ", progress=" + std::to_string(_progress) + ", result=" + Digit(_result) + ")";
}

// --- ImmediateResetState ------------------------------------------------------------------------

ImmediateResetState::ImmediateResetState(const std::string &id) : InitialState(id) {}

Brask::Ref<State> ImmediateResetState::Place(const std::string &, Vask::PlacementType) {
   NotReached(kSource, __LINE__);
}

// Ends the request whatever its progress, even when a reset has already been issued.
Brask::Ref<State> ImmediateResetState::Cancel(const std::string &id, Vask::PlacementType) {
   _progress = ImmediateResetDone;
   return ReapableInitial(id);
}

Brask::Ref<State> ImmediateResetState::Monitor(const std::string &, int64_t) { NotReached(kSource, __LINE__); }

// Only a finished reset that succeeded gives up the state. A finished one without success goes
// back to not started, which makes the reset due again.
Brask::Ref<State> ImmediateResetState::Evaluate(const std::string &id) {
   if (_progress != ImmediateResetDone) {
      return Self();
   }
   if (_result) {
      return ReapableInitial(id);
   }
   _progress = ImmediateResetNotStarted;
   return Self();
}

// Heartbeats have no influence here: the reset was requested outright and isn't a reaction to a
// failure.
Brask::Ref<State> ImmediateResetState::Heartbeat(const std::string &, HeartbeatType, HeartbeatValue, bool,
                                                 VmMonitoringConfigProvider *) {
   return Self();
}

void ImmediateResetState::ResetCompleted(bool success) {
   _result = success;
   // A failed reset is tried again on the next pass, without limit.
   _progress = success ? ImmediateResetDone : ImmediateResetNotStarted;
}

std::string ImmediateResetState::ToString() const {
   return "VmOperationState(Immediate Reset, " + vmId + ", reap=" + Bool(reap) +
          ", progress=" + std::to_string(_progress) + ", result=" + Digit(_result) + ")";
}

// --- MonitorComponentState ----------------------------------------------------------------------

namespace {

// The settings' own default, for a delay that the cache left unset.
constexpr int32_t kDefaultApdTerminateDelaySec = 180;

// The component-protection limits: the provider's, or without one the settings' defaults.
struct VmcpLimits {
   // These defaults repeat the ones in VmcpConfigProvider and must be kept in step with them, or
   // behaviour without a provider would drift from that of a provider left at its defaults.
   uint32_t maxTerminates = 3;
   int32_t terminateRetryIntervalSec = 30;
   uint32_t maxResets = 3;
   int32_t reservationRequestRetryIntervalSec = 180;
   bool restartVmsWithoutResourceChecks = false;
};

// Copies the values so that the caller works through one pass with a single set, with or without a
// provider.
VmcpLimits LimitsOf(const VmcpConfigProvider *provider) {
   VmcpLimits limits;
   if (provider != nullptr) {
      limits.maxTerminates = provider->maxTerminates;
      limits.terminateRetryIntervalSec = provider->terminateRetryIntervalSec;
      limits.maxResets = provider->maxResets;
      limits.reservationRequestRetryIntervalSec = provider->reservationRequestRetryIntervalSec;
      limits.restartVmsWithoutResourceChecks = provider->restartVmsWithoutResourceChecks;
   }
   return limits;
}

// The interval after the first attempt, doubled for each further one.
int64_t RetryDelay(int32_t interval, uint32_t attempts) {
   // With an interval of 30, attempts 1, 2 and 3 give 30, 60 and 120 seconds; 0 attempts also give
   // 30. The limit of 32 doublings keeps the product of a 32-bit interval within 64 bits.
   uint32_t doublings = attempts > 0 ? std::min<uint32_t>(attempts - 1, 32) : 0;
   return static_cast<int64_t>(interval) * (int64_t{1} << doublings);
}

// An unset field matches nothing, whatever text its value holds.
bool IsSetTo(const Pektra::Optional<std::string> &field, const char *value) {
   return field.isSet && field.value == value;
}

Brask::Ref<EventArguments> RetryTimesArgument(uint32_t count) {
   Brask::Ref<EventArguments> arguments(new EventArguments());
   Brask::Ref<Pektra::KeyAnyValue> argument(new Pektra::KeyAnyValue());
   argument->key = "retryTimes";
   argument->value = new Pektra::Primitive<int32_t>(static_cast<int32_t>(count));
   arguments->Append(argument.GetPtr());
   return arguments;
}

void PostNotTerminated(const std::string &id, const char *reason) {
   Vask::PostEventEx(id, "com.velmor.dovc.HA.VmcpNotTerminateVmWithInaccessibleDatastore", "warning",
                     Vask::StringArgument("reason", reason), nullptr);
}

}  // namespace

MonitorComponentState::MonitorComponentState(const std::string &id) : MonitorHealthState(id) {}

// Returns null without a provider or when the provider has no settings for the VM, so callers must
// test it; unlike the heartbeat settings, no defaults are filled in.
Brask::Ref<MonitorComponentState::Settings> MonitorComponentState::GetVmcpSettings(const std::string &id) {
   Brask::Ref<Settings> settings;
   if (_configProvider) {
      _configProvider->GetVmcpSettings(id, settings);
   }
   return settings;
}

// Records the state and its timer only and always returns this object; Evaluate decides what
// follows.
Brask::Ref<State> MonitorComponentState::Component(const std::string &id, ComponentType type, ComponentState state,
                                                   VmcpConfigProvider *provider) {
   _configProvider = Brask::Ref<VmcpConfigProvider>(provider);
   // A reference into the map, so the assignment further down updates the entry. A type seen for
   // the first time starts as ComponentNone.
   ComponentState &recorded = _componentStates.emplace(type, ComponentNone).first->second;
   if ((recorded == ApdTimeout || recorded == ApdRecoveredAfterTimeout) && state == ComponentOk) {
      // Storage back after the timeout: the reaction to that is still to come.
      state = ApdRecoveredAfterTimeout;
   } else if (state == ApdTimeout && recorded == PermanentDeviceLoss) {
      // A permanent loss already leads to termination, so a later timeout must not downgrade it.
      // The state and its timer are left untouched.
      LogPolicy(Brask::Service::kLogInfo, "Ignore APD_TIMEOUT since the VM %1 is already evaluated with PDL", id);
      return Self();
   }
   recorded = state;
   if (state <= ApdStart) {
      LogPolicy(Brask::Service::kLogVerbose, "No failure for compType %1. Remove timer for vmid %2",
                static_cast<uint32_t>(type), id);
      // Dropping the timer means that a new failure starts counting from zero.
      _failureTimers.erase(type);
   } else if (_failureTimers.emplace(type, Brask::System::GetMonotonicMicros()).second) {
      LogPolicy(Brask::Service::kLogVerbose, "Failure for compType %1. Add new timer for vmid %2",
                static_cast<uint32_t>(type), id);
   }
   return Self();
}

// The checks run in a fixed order: nothing monitored, terminate limit reached, failure pending,
// then reset retries. A pending failure therefore goes before an outstanding retry.
Brask::Ref<State> MonitorComponentState::Evaluate(const std::string &id) {
   bool monitored = std::any_of(_componentStates.begin(), _componentStates.end(),
                                [](const auto &entry) { return entry.second != ComponentNone; });
   if (!monitored) {
      LogPolicy(Brask::Service::kLogVerbose, "Return to InitialState");
      return ReapableInitial(id);
   }
   VmcpLimits limits = LimitsOf(_configProvider.GetPtr());
   // Clearing the states makes the next pass return to initial, unless a new component event comes
   // first. That keeps the abort event from being posted on each pass.
   if (_terminateCount >= limits.maxTerminates) {
      LogPolicy(Brask::Service::kLogVerbose,
                "Terminating VM has reached maximum count (%1). Stop component monitoring for %2", _terminateCount, id);
      ClearComponentStates();
      Vask::PostEventEx(id, "com.velmor.dovc.HA.VmcpTerminateVmAborted", "error", RetryTimesArgument(_terminateCount),
                        nullptr);
      return Self();
   }
   if (!_failureTimers.empty()) {
      Brask::Ref<State> next = DecideAction(id);
      return next ? next : Self();
   }
   // No failure is pending and no reset is owed, so the monitoring can end.
   if (_resetRetryCount == 0) {
      LogPolicy(Brask::Service::kLogVerbose, "Return to InitialState");
      return ReapableInitial(id);
   }
   // The retry is made by reporting the recovery again: Component starts a timer for it, and on
   // the next pass DecideAction finds that state and chooses the reset. With a maximum of 3,
   // counts 1 and 2 are retried and 3 stops.
   if (_resetRetryCount < limits.maxResets) {
      LogPolicy(Brask::Service::kLogVerbose, "Retrying reset for VM %1. Retry attempt# %2", id, _resetRetryCount + 1);
      return Component(id, StorageComponent, ApdRecoveredAfterTimeout, _configProvider.GetPtr());
   }
   LogPolicy(Brask::Service::kLogVerbose,
             "Retrying VM reset has reached maximum count (%1). Stopped retrying VM resets for %2", _resetRetryCount,
             id);
   Vask::PostEventEx(id, "com.velmor.dovc.HA.VmTeskResetAbortedEvent", "error", RetryTimesArgument(_resetRetryCount),
                     nullptr);
   // Giving up clears the count, so the next pass without a failure returns to initial and the
   // event isn't repeated.
   _resetRetryCount = 0;
   return Self();
}

// Chooses between terminate, reset and waiting from the storage component alone; an empty
// reference means that nothing is due yet.
Brask::Ref<State> MonitorComponentState::DecideAction(const std::string &id) {
   ComponentState state = _componentStates.emplace(StorageComponent, ComponentNone).first->second;
   // A missing timer counts from the clock's start: the action is due at once.
   int64_t start = _failureTimers.emplace(StorageComponent, 0).first->second;
   int64_t elapsed = Seconds(Brask::System::GetMonotonicMicros() - start);
   VmcpLimits limits = LimitsOf(_configProvider.GetPtr());
   Brask::Ref<MonitorComponentState> self(this);

   if (state == PermanentDeviceLoss) {
      // The first terminate for a permanent loss goes out at once. Later ones wait for the doubled
      // delay: with an interval of 30 and 2 attempts made, more than 60 seconds must have passed.
      if (_terminateCount == 0 || elapsed > RetryDelay(limits.terminateRetryIntervalSec, _terminateCount)) {
         LogPolicy(Brask::Service::kLogVerbose, "Go to terminate state due to PDL");
         // Passing false skips the capacity check, so the new state starts out ready.
         return Brask::Ref<State>(new TerminateState(id, false, self));
      }
      return {};
   }

   Brask::Ref<Settings> settings = GetVmcpSettings(id);
   if (state == ApdRecoveredAfterTimeout) {
      // The recovery is used up before the settings are looked at, so it leads to one reset at
      // most. If that reset fails, the retry count makes Evaluate report the recovery again.
      _componentStates[StorageComponent] = ComponentOk;
      _failureTimers.erase(StorageComponent);
      if (settings && IsSetTo(settings->vmReactionOnAPDCleared, "reset")) {
         LogPolicy(Brask::Service::kLogVerbose, "Go to reset state for VM %1 because APD recovered before VMCP reacts",
                   id);
         return Brask::Ref<State>(new ResetState(id, VmHealth::ComponentFailure, self));
      }
      LogPolicy(Brask::Service::kLogVerbose, "Don't go to reset state for VM %1 because APD reset is disabled", id);
      return {};
   }

   // Three delays replace each other in order: the configured or default one, the doubled retry
   // delay once a terminate was attempted, and the reservation retry interval when resources were
   // lacking. With the defaults and a deferral after 2 attempts, 180 applies and not 60.
   int64_t delay = settings && settings->vmTerminateDelayForAPDSec.isSet ? settings->vmTerminateDelayForAPDSec.value
                                                                         : kDefaultApdTerminateDelaySec;
   if (_terminateCount > 0) {
      delay = RetryDelay(limits.terminateRetryIntervalSec, _terminateCount);
   }
   if (_deferredForResources) {
      delay = limits.reservationRequestRetryIntervalSec;
   }
   // The delay must be exceeded, not just reached, and elapsed holds truncated seconds: with 180,
   // the terminate is due from second 181.
   if (elapsed <= delay) {
      return {};
   }
   // Without a provider nobody enabled the terminate.
   if (!settings || !_configProvider->IsApdTerminationEnabled(id, settings.GetPtr())) {
      // The timer stays expired, so each pass comes through here; the flag limits the event to the
      // first one.
      if (!_disabledEventPosted) {
         _disabledEventPosted = true;
         LogPolicy(Brask::Service::kLogVerbose,
                   "Don't go to terminate state for VM %1 because APD terminate is disabled", id);
         PostNotTerminated(id, "terminateNotEnabled");
      }
      return {};
   }
   bool checkCapacity = !limits.restartVmsWithoutResourceChecks;
   // With the feature on, VMs on such a path are terminated without a reservation, even when the
   // limits ask for the resource check.
   if (FEATURE_ENABLED(FEATURE_DS_COMPONENT_PROTECTION) && Vask::IsPelvoPath(id)) {
      checkCapacity = false;
   }
   Brask::Ref<State> terminate(new TerminateState(id, checkCapacity, self));
   // Both flags belong to the waiting that ends here. Clearing the deferral means that only a
   // newly refused reservation brings the longer interval back.
   _deferredForResources = false;
   _disabledEventPosted = false;
   LogPolicy(Brask::Service::kLogVerbose, "Go to terminate state for VM %1 due to APD timeout (CheckCapacity:%2)", id,
             checkCapacity);
   return terminate;
}

// A recovery after the timeout still has a timer until DecideAction handles it. Callers that don't
// regard it as a failure pass true; an unknown storage state still counts as pending.
bool MonitorComponentState::HasPendingFailure(bool ignoreRecovered) const {
   if (_failureTimers.empty()) {
      return false;
   }
   if (!ignoreRecovered) {
      return true;
   }
   auto storage = _componentStates.find(StorageComponent);
   return storage == _componentStates.end() || storage->second != ApdRecoveredAfterTimeout;
}

bool MonitorComponentState::IsRestartAggressive(const std::string &id) {
   Brask::Ref<Settings> settings = GetVmcpSettings(id);
   return settings && IsSetTo(settings->vmStorageProtectionForAPD, "restartAggressive");
}

void MonitorComponentState::RestartFailureTimers() { RestartTimers(_failureTimers); }

// Leaves the timers in place. That does no harm to the next Evaluate, which finds nothing
// monitored and returns to initial before it looks at them.
void MonitorComponentState::ClearComponentStates() {
   for (auto &entry : _componentStates) {
      entry.second = ComponentNone;
   }
}

std::string MonitorComponentState::ToString() const {
   std::string text = "VmOperationState(MonitorComponent, " + vmId + ", reap=" + Bool(reap) +
                      ", _configProvider=" + Address(_configProvider.GetPtr());
   for (const auto &[type, state] : _componentStates) {
      text += ", compType=" + std::to_string(type) + ", compState=" + std::to_string(state);
      auto timer = _failureTimers.find(type);
      if (timer != _failureTimers.end()) {
         text += ", time=" + std::to_string(timer->second);
      }
   }
   return text + ")";
}

// --- TerminateState -----------------------------------------------------------------------------

TerminateState::TerminateState(const std::string &id, bool checkCapacity,
                               const Brask::Ref<MonitorComponentState> &componentState)
    : InitialState(id),
      _componentState(componentState),
      _progress(checkCapacity ? TerminateNotStarted : TerminateReady) {
   // The component state is used without a test later on, so it must be present. With a capacity
   // check the progress begins before the reservation, otherwise the terminate is ready at once.
   if (!_componentState) {
      NotReached(kSource, __LINE__);
   }
}

Brask::Ref<State> TerminateState::Place(const std::string &, Vask::PlacementType) { NotReached(kSource, __LINE__); }

Brask::Ref<State> TerminateState::Cancel(const std::string &, Vask::PlacementType) { NotReached(kSource, __LINE__); }

Brask::Ref<State> TerminateState::Monitor(const std::string &, int64_t) { NotReached(kSource, __LINE__); }

Brask::Ref<State> TerminateState::Heartbeat(const std::string &, HeartbeatType, HeartbeatValue, bool,
                                            VmMonitoringConfigProvider *) {
   NotReached(kSource, __LINE__);
}

// While a reservation is awaited or the terminate is ready, this state stays. Otherwise the
// component state decides anew, and its answer may be another terminate, itself or the initial
// state.
Brask::Ref<State> TerminateState::Evaluate(const std::string &id) {
   if (_progress != TerminateNotStarted && _progress != TerminateDone) {
      return Self();
   }
   return _componentState->Evaluate(id);
}

// The component state records the change first, so the check below sees the state as stored, with
// a recovery already turned into ApdRecoveredAfterTimeout.
Brask::Ref<State> TerminateState::Component(const std::string &id, ComponentType type, ComponentState state,
                                            VmcpConfigProvider *provider) {
   _componentState->Component(id, type, state, provider);
   const auto &states = _componentState->GetComponentStates();
   auto storage = states.find(StorageComponent);
   bool apdTimeout = storage != states.end() && storage->second == ApdTimeout;
   // If the timeout has gone while the reservation is still awaited, the terminate is given up and
   // the component state takes over. Once the progress is past that point, the change is only
   // recorded.
   if (!apdTimeout && _progress == TerminateReservationRequested) {
      return _componentState;
   }
   return Self();
}

// The answer may arrive after this state was replaced. Comparing it with the VM's current state
// drops such a late grant.
void TerminateState::ReservationGranted(const State *current) {
   if (current == this) {
      _progress = TerminateReady;
   }
}

void TerminateState::ReservationFailed(const State *current, bool invalidRequest) {
   if (current != this) {
      return;
   }
   _result = false;
   _progress = TerminateDone;
   if (invalidRequest) {
      // An invalid request counts as an attempt, so it doubles the retry delay and moves towards
      // the maximum number of terminates.
      _componentState->IncrementTerminateCount();
      LogPolicy(Brask::Service::kLogVerbose,
                "Terminate not issued for VM %1 with invalid reservation request. Retrying terminate (attempt# %2)",
                vmId, _componentState->GetTerminateCount());
   } else {
      // The flag is tested before it is set, so the event is posted at the first refusal and not
      // again while the deferral stands. DecideAction clears the flag when it tries again.
      if (!_componentState->IsDeferredForResources()) {
         PostNotTerminated(vmId, "notEnoughResources");
      }
      // A lack of resources isn't counted as an attempt; it only selects the reservation retry
      // interval, so waiting for capacity can't exhaust the terminate limit.
      _componentState->SetDeferredForResources();
      LogPolicy(Brask::Service::kLogVerbose,
                "Terminate not issued for VM %1 with no available resource for reservation. Retrying terminate "
                "without increasing terminate count",
                vmId);
   }
   // The delay before the next try is measured from this answer and not from the original failure,
   // which would already be overdue.
   _componentState->RestartFailureTimers();
}

void TerminateState::TerminateCompleted(bool success, const State *current, const Brask::Exception *failure) {
   if (current != this) {
      return;
   }
   // Must run before the count is raised below: the event goes out for the first attempt only,
   // whether or not it succeeded.
   if (_componentState->GetTerminateCount() == 0) {
      EventManagerImpl::Post(
         Vask::MakeEventEx(vmId, "com.velmor.dovc.HA.VmcpTerminatingVm", "warning", nullptr, nullptr));
   }
   _result = success;
   _progress = TerminateDone;
   // Successful attempts count too, so if the failure persists, the next terminate waits for the
   // retry delay instead of following immediately.
   _componentState->IncrementTerminateCount();
   if (!success) {
      const Pektra::MethodFault *fault = FaultOf(failure);
      if (IsFault<Pektra::Fault::ManagedObjectNotFound>(fault) || IsFault<Tamsk::Fault::InvalidPowerState>(fault)) {
         // The VM is gone or already off: nothing left to protect.
         _componentState->ClearComponentStates();
         LogPolicy(Brask::Service::kLogInfo, "Terminate for VM %1 failed with %2. Stop component monitoring", vmId,
                   failure);
         // No timer is restarted: with the states cleared, the next Evaluate returns to initial.
         return;
      }
      LogPolicy(Brask::Service::kLogVerbose, "Terminate failed for VM %1. Retrying terminate (attempt# %2)", vmId,
                _componentState->GetTerminateCount());
   }
   // Reached after a success and after a failure worth retrying, so the retry delay runs from this
   // result.
   _componentState->RestartFailureTimers();
}

std::string TerminateState::ToString() const {
   return "VmOperationState(Terminate, " + vmId + ", reap=" + Bool(reap) +
          ", compState=" + _componentState->ToString() + ", progress=" + std::to_string(_progress) +
          ", result=" + Digit(_result) + ")";
}

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
