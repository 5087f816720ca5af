#include "zarv/vask/ravik/policies/vmOperations/vmOpStates.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterManager.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/kelmarkLink.h"
#include "zarv/vask/ravik/policies/policy.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

namespace {

constexpr int64_t kMicros = 1000000;
constexpr const char *kSource = "policies/vmOperations/vmOpStates";

std::string Bool(bool value) { return value ? "true" : "false"; }

const std::string &PlacementTypeName(Vask::PlacementType type) {
   return Pektra::GetEnumType<Vask::PlacementType>()->GetValueName(static_cast<int32_t>(type));
}

// The health states come with the heartbeat and component monitoring.
[[noreturn]] void ThrowHealthStateNotBuilt(const char *state) {
   throw Brask::NotSupportedException(std::string("VM operation state not available yet: ") + state);
}

// Read at first use and kept for the life of the process; 0 means not read yet.
std::mutex gSettingsLock;
int64_t gMaxMonitorPeriod = 0;
int64_t gDatastoreAcquiredMonitorPeriod = 0;
bool gDatastoreAcquiredRead = false;

}  // namespace

void NotReached(const char *file, int line) { Panic("NOT_REACHED %s:%d\n", file, line); }

// --- InitialState -----------------------------------------------------------------------------

Brask::Ref<State> InitialState::Place(const std::string &id, Vask::PlacementType type) {
   return Brask::Ref<State>(new PlaceState(id, type, PlaceState::kPlace));
}

Brask::Ref<State> InitialState::Cancel(const std::string &id, Vask::PlacementType type) {
   return Brask::Ref<State>(new PlaceState(id, type, PlaceState::kCancel));
}

Brask::Ref<State> InitialState::Monitor(const std::string &id, int64_t seconds) {
   return Brask::Ref<State>(new MonitorState(id, seconds));
}

Brask::Ref<State> InitialState::Evaluate(const std::string &) {
   reap = true;
   return Self();
}

Brask::Ref<State> InitialState::Heartbeat(const std::string &, HeartbeatType, HeartbeatValue value,
                                          bool guestKernelCrashed, VmMonitoringConfigProvider *) {
   if (value == HeartbeatRed || guestKernelCrashed) {
      ThrowHealthStateNotBuilt("MonitorHeartbeatState");
   }
   reap = true;
   return Self();
}

Brask::Ref<State> InitialState::Component(const std::string &, ComponentType, ComponentState state,
                                          VmcpConfigProvider *) {
   if (state > ApdStart) {
      ThrowHealthStateNotBuilt("MonitorComponentState");
   }
   reap = true;
   return Self();
}

std::string InitialState::ToString() const { return "VmOperationState(Initial)"; }

// --- PlaceState -------------------------------------------------------------------------------

PlaceState::PlaceState(const std::string &id, Vask::PlacementType type, Mark mark) : InitialState(id) {
   _entries[type] = mark;
}

Brask::Ref<State> PlaceState::Place(const std::string &, Vask::PlacementType type) {
   for (auto &entry : _entries) {
      entry.second = kCancel;
   }
   _entries[type] = kPlace;
   return Self();
}

Brask::Ref<State> PlaceState::Cancel(const std::string &, Vask::PlacementType type) {
   _entries[type] = kCancel;
   return Self();
}

Brask::Ref<State> PlaceState::Evaluate(const std::string &) { return Self(); }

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
   std::lock_guard<std::mutex> hold(gSettingsLock);
   if (gMaxMonitorPeriod == 0) {
      const char *key = "ravik.policy.maxMonitorPeriod";
      int64_t value = ZarvConfig::GetLong(60, key);
      if (value >= 1) {
         LogPolicy(Brask::Service::kLogVerbose, "Setting %1 to value of %2", key, value);
         gMaxMonitorPeriod = value;
      } else {
         LogPolicy(Brask::Service::kLogVerbose, "Ignoring negative or zero value for %1. Setting to default value of %2",
                   key, 60);
         gMaxMonitorPeriod = 60;
      }
   }
   return gMaxMonitorPeriod;
}

int64_t MonitorState::DatastoreAcquiredMonitorPeriod() {
   std::lock_guard<std::mutex> hold(gSettingsLock);
   if (!gDatastoreAcquiredRead) {
      gDatastoreAcquiredMonitorPeriod = 25;
      Vask::UpdateFromConfig("ravik.policy.datastoreAcquiredMonitorPeriod", 25, gDatastoreAcquiredMonitorPeriod);
      gDatastoreAcquiredRead = true;
   }
   return gDatastoreAcquiredMonitorPeriod;
}

void MonitorState::ForgetSettingsForTest() {
   std::lock_guard<std::mutex> hold(gSettingsLock);
   gMaxMonitorPeriod = 0;
   gDatastoreAcquiredRead = false;
}

MonitorState::MonitorState(const std::string &id, int64_t seconds) : InitialState(id) {
   int64_t now = Brask::System::GetMonotonicMicros();
   _creationTime = now;
   _expirationTime = now + seconds * kMicros;
   _expirationCap = std::max(now + MaxMonitorPeriod() * kMicros, _expirationTime);
   _innerState = Brask::Ref<State>(new PlaceState(id, Vask::PlacementType::VmFailover, PlaceState::kPlace));
}

Brask::Ref<State> MonitorState::Place(const std::string &id, Vask::PlacementType type) {
   return _innerState->Place(id, type);
}

Brask::Ref<State> MonitorState::Cancel(const std::string &id, Vask::PlacementType type) {
   _innerState = _innerState->Cancel(id, type);
   if (type == Vask::PlacementType::VmFailover) {
      return _innerState;
   }
   return Self();
}

Brask::Ref<State> MonitorState::Monitor(const std::string &id, int64_t seconds) {
   int64_t candidate = std::min(Brask::System::GetMonotonicMicros() + seconds * kMicros, _expirationCap);
   if (_expirationTime < candidate) {
      LogPolicy(Brask::Service::kLogVerbose, "Lengthening the request to monitor vm %1 by %2 seconds", id,
                (candidate - _expirationTime) / kMicros);
      _expirationTime = candidate;
   }
   return Self();
}

Brask::Ref<State> MonitorState::Evaluate(const std::string &id) {
   if (Brask::System::GetMonotonicMicros() < _expirationTime) {
      return Self();
   }
   std::string datastorePath = Vask::GetDatastorePath(id);
   Brask::Ref<Vask::Cluster::ClusterManager> cluster = Vask::Cluster::ClusterManager::Get();
   if (!cluster || cluster->AllSlavesLive() || !cluster->HasRecentLockChange(datastorePath)) {
      return _innerState;
   }
   int64_t remaining = DatastoreAcquiredMonitorPeriod() - (_expirationTime - _creationTime) / kMicros;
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

Brask::Ref<State> MonitorState::Component(const std::string &, ComponentType, ComponentState,
                                          VmcpConfigProvider *) {
   NotReached(kSource, __LINE__);
}

std::string MonitorState::ToString() const {
   return "VmOperationState(Monitor, vmid=" + vmId + ", _creationTime=" + std::to_string(_creationTime) +
          ", _expirationTime=" + std::to_string(_expirationTime) + ", _expirationCap=" +
          std::to_string(_expirationCap) + ", reapable=" + Bool(reap) + ")";
}

// --- ExtendedMonitorState ---------------------------------------------------------------------

Brask::Ref<State> ExtendedMonitorState::Evaluate(const std::string &id) {
   if (Brask::System::GetMonotonicMicros() < _expirationTime) {
      return Self();
   }
   std::string datastorePath = Vask::GetDatastorePath(id);
   Brask::Ref<Vask::Cluster::ClusterManager> cluster = Vask::Cluster::ClusterManager::Get();
   if (cluster && cluster->HasRecentLockChange(datastorePath) && cluster->HasPartitionedSlaves()) {
      return Monitor(id, Vask::Cluster::GetClusterSettings().datastoreHeartbeatCheckInterval / kMicros);
   }
   return _innerState;
}

// --- Health, reset, immediate-reset and terminate states (declared; bodies follow) -------------

namespace {
[[noreturn]] void NotYet(const char *state) { ThrowHealthStateNotBuilt(state); }
}  // namespace

#define VMOP_EVENTS_NOT_YET(Class)                                                                       \
   Brask::Ref<State> Class::Place(const std::string &, Vask::PlacementType) { NotYet(#Class); }           \
   Brask::Ref<State> Class::Cancel(const std::string &, Vask::PlacementType) { NotYet(#Class); }          \
   Brask::Ref<State> Class::Monitor(const std::string &, int64_t) { NotYet(#Class); }                     \
   Brask::Ref<State> Class::Evaluate(const std::string &) { NotYet(#Class); }                             \
   Brask::Ref<State> Class::Heartbeat(const std::string &, HeartbeatType, HeartbeatValue, bool,           \
                                      VmMonitoringConfigProvider *) {                                     \
      NotYet(#Class);                                                                                     \
   }                                                                                                      \
   std::string Class::ToString() const { return "VmOperationState(" #Class ")"; }

VMOP_EVENTS_NOT_YET(MonitorHealthState)
Brask::Ref<State> MonitorHealthState::Component(const std::string &, ComponentType, ComponentState,
                                                VmcpConfigProvider *) {
   NotYet("MonitorHealthState");
}
void MonitorHealthState::IncrementResetCount() { NotYet("MonitorHealthState"); }
void MonitorHealthState::ClearResetCount() { NotYet("MonitorHealthState"); }
void MonitorHealthState::IncrementTerminateCount() { NotYet("MonitorHealthState"); }
void MonitorHealthState::ClearComponentStates() { NotYet("MonitorHealthState"); }

MonitorHeartbeatState::MonitorHeartbeatState(const std::string &id) : MonitorHealthState(id) {}
Brask::Ref<State> MonitorHeartbeatState::Evaluate(const std::string &) { NotYet("MonitorHeartbeatState"); }
Brask::Ref<State> MonitorHeartbeatState::Heartbeat(const std::string &, HeartbeatType, HeartbeatValue, bool,
                                                   VmMonitoringConfigProvider *) {
   NotYet("MonitorHeartbeatState");
}
std::string MonitorHeartbeatState::ToString() const { return "VmOperationState(MonitorHeartbeat)"; }
uint32_t MonitorHeartbeatState::GetResetCount() const { return static_cast<uint32_t>(_resetTimes.size()); }
void MonitorHeartbeatState::IncrementResetCount() { NotYet("MonitorHeartbeatState"); }
void MonitorHeartbeatState::RestartFailureTimers() { NotYet("MonitorHeartbeatState"); }
bool MonitorHeartbeatState::CanReset() { NotYet("MonitorHeartbeatState"); }
void MonitorHeartbeatState::ExpireFailures(int32_t, uint32_t) { NotYet("MonitorHeartbeatState"); }
Brask::Ref<State> MonitorHeartbeatState::CheckFailureTimers(int32_t, uint32_t) { NotYet("MonitorHeartbeatState"); }
std::shared_ptr<MonitorHeartbeatState::Settings> MonitorHeartbeatState::GetSettings() {
   NotYet("MonitorHeartbeatState");
}

MonitorComponentState::MonitorComponentState(const std::string &id) : MonitorHealthState(id) {}
Brask::Ref<State> MonitorComponentState::Evaluate(const std::string &) { NotYet("MonitorComponentState"); }
Brask::Ref<State> MonitorComponentState::Component(const std::string &, ComponentType, ComponentState,
                                                   VmcpConfigProvider *) {
   NotYet("MonitorComponentState");
}
std::string MonitorComponentState::ToString() const { return "VmOperationState(MonitorComponent)"; }
void MonitorComponentState::RestartFailureTimers() { NotYet("MonitorComponentState"); }
void MonitorComponentState::ClearComponentStates() { NotYet("MonitorComponentState"); }
Brask::Ref<State> MonitorComponentState::DecideAction(const std::string &) { NotYet("MonitorComponentState"); }
bool MonitorComponentState::HasPendingFailure(bool) const { NotYet("MonitorComponentState"); }
bool MonitorComponentState::IsRestartAggressive(const std::string &) { NotYet("MonitorComponentState"); }

ResetState::ResetState(const std::string &id, VmHealth::FailureType failureType,
                       const Brask::Ref<MonitorHealthState> &healthState)
    : InitialState(id), _healthState(healthState), _failureType(failureType) {}
VMOP_EVENTS_NOT_YET(ResetState)
Brask::Ref<State> ResetState::Component(const std::string &, ComponentType, ComponentState, VmcpConfigProvider *) {
   NotYet("ResetState");
}
void ResetState::ResetCompleted(bool, const Brask::Exception *) { NotYet("ResetState"); }
bool ResetState::IsBusyFault(const Brask::Exception *) { NotYet("ResetState"); }

ImmediateResetState::ImmediateResetState(const std::string &id) : InitialState(id) {}
VMOP_EVENTS_NOT_YET(ImmediateResetState)
void ImmediateResetState::ResetCompleted(bool) { NotYet("ImmediateResetState"); }

TerminateState::TerminateState(const std::string &id, bool checkCapacity,
                               const Brask::Ref<MonitorComponentState> &componentState)
    : InitialState(id), _componentState(componentState), _progress(checkCapacity ? TerminateNotStarted : TerminateReady) {}
VMOP_EVENTS_NOT_YET(TerminateState)
Brask::Ref<State> TerminateState::Component(const std::string &, ComponentType, ComponentState,
                                            VmcpConfigProvider *) {
   NotYet("TerminateState");
}
void TerminateState::ReservationGranted(const State *) { NotYet("TerminateState"); }
void TerminateState::ReservationFailed(const State *, bool) { NotYet("TerminateState"); }
void TerminateState::TerminateCompleted(bool, const State *, const Brask::Exception *) { NotYet("TerminateState"); }

#undef VMOP_EVENTS_NOT_YET

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
