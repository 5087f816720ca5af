#pragma once

// The per-VM operation states. A VM's state is an object and an event is a virtual operation of
// it that returns the VM's next state: the receiver itself when the VM stays, another object for a
// transition, which the operation table installs. Time-driven work happens in Evaluate, which every
// pending-work pass delivers to every entry. States never act themselves; the pass finds out what
// they want through a visitor.
//
// States have no lock: the table uses them only under its manager's lock.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpConfigProviders.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

enum HeartbeatType : uint32_t { AppHeartbeat = 0, GuestHeartbeat = 1, GuestCrash = 2 };
enum HeartbeatValue : uint32_t { HeartbeatNone = 0, HeartbeatGreen = 1, HeartbeatRed = 2 };
enum ComponentType : uint32_t { StorageComponent = 1 };
// Below ApdTimeout: no failure. ApdRecoveredAfterTimeout is never reported; the component state
// records it when storage comes back after ApdTimeout.
enum ComponentState : uint32_t {
   ComponentNone = 0,
   ComponentUnused = 1,
   ComponentOk = 2,
   ApdStart = 3,
   ApdTimeout = 4,
   ApdRecoveredAfterTimeout = 5,
   PermanentDeviceLoss = 6,
};

namespace VmHealth {
// Why a VM is reset.
enum FailureType : uint32_t {
   AppHeartbeatFailure = 0,
   GuestHeartbeatFailure = 1,
   GuestCrashFailure = 2,
   ComponentFailure = 3,
};
}  // namespace VmHealth

// Ends the process with "NOT_REACHED <file>:<line>": an event that the state's table never
// delivers.
[[noreturn]] void NotReached(const char *file, int line);

// --- Visitors ----------------------------------------------------------------------------------

// Visitors live on the stack.
class VisitorBase : public Brask::StackAllocated {
public:
   virtual ~VisitorBase() = default;
};

// A visitor derives from Visitor<T> for each kind of state it wants to see; it sees each state
// once, under the most specific of those kinds.
template <class T>
class Visitor : public virtual VisitorBase {
public:
   virtual void Visit(T &state) = 0;
};

class StateBase {
public:
   virtual ~StateBase() = default;
   virtual void Accept(VisitorBase *visitor) = 0;
};

class State;
class InitialState;
class MonitorState;
class ExtendedMonitorState;
class MonitorHealthState;
class MonitorHeartbeatState;
class MonitorComponentState;

// The kind a visitor that does not handle T sees a T as next; State ends the chain.
template <class T>
struct VisitParent {
   using type = InitialState;
};
template <>
struct VisitParent<State> {
   using type = void;
};
template <>
struct VisitParent<InitialState> {
   using type = State;
};
template <>
struct VisitParent<ExtendedMonitorState> {
   using type = MonitorState;
};
template <>
struct VisitParent<MonitorHeartbeatState> {
   using type = MonitorHealthState;
};
template <>
struct VisitParent<MonitorComponentState> {
   using type = MonitorHealthState;
};

template <class T>
class Visitable : public virtual StateBase {
public:
   // Hands the object to the visitor as a T when the visitor handles T, else tries T's parent.
   void AcceptAs(VisitorBase *visitor) {
      T *self = dynamic_cast<T *>(this);
      if (self == nullptr) {
         NotReached("policies/vmOperations/vmOpTableVisit", __LINE__);
      }
      if (visitor != nullptr) {
         if (auto *handler = dynamic_cast<Visitor<T> *>(visitor)) {
            handler->Visit(*self);
            return;
         }
      }
      using Parent = typename VisitParent<T>::type;
      if constexpr (!std::is_void_v<Parent>) {
         static_cast<Visitable<Parent> *>(self)->AcceptAs(visitor);
      }
   }
};

// --- States ------------------------------------------------------------------------------------

class State : public Brask::ObjectImpl, public Visitable<State> {
public:
   bool reap = false;

   // Each event returns the VM's next state, never null.
   virtual Brask::Ref<State> Place(const std::string &vmId, Vask::PlacementType type) = 0;
   virtual Brask::Ref<State> Cancel(const std::string &vmId, Vask::PlacementType type) = 0;
   virtual Brask::Ref<State> Monitor(const std::string &vmId, int64_t seconds) = 0;
   virtual Brask::Ref<State> Evaluate(const std::string &vmId) = 0;
   virtual Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                                       bool guestKernelCrashed, VmMonitoringConfigProvider *provider) = 0;
   virtual Brask::Ref<State> Component(const std::string &vmId, ComponentType type, ComponentState state,
                                       VmcpConfigProvider *provider) = 0;
   std::string ToString() const override = 0;
};

// The state of a VM that nothing happens to, and the base of every other state: an event that a
// state does not override behaves as here.
class InitialState : public State, public Visitable<InitialState> {
public:
   explicit InitialState(const std::string &vmId_) : vmId(vmId_) {}

   void Accept(VisitorBase *visitor) override { Visitable<InitialState>::AcceptAs(visitor); }

   Brask::Ref<State> Place(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Cancel(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Monitor(const std::string &vmId, int64_t seconds) override;
   // Nothing left to do: the entry goes at the table's next clean-up.
   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                               bool guestKernelCrashed, VmMonitoringConfigProvider *provider) override;
   Brask::Ref<State> Component(const std::string &vmId, ComponentType type, ComponentState state,
                               VmcpConfigProvider *provider) override;
   std::string ToString() const override;

   // The VM's key in its table.
   std::string vmId;

protected:
   Brask::Ref<State> Self() { return Brask::Ref<State>(this); }
};

// Placement and cancel requests per placement type, until the pending-work pass hands them to
// placement (and marks the state reapable).
class PlaceState : public InitialState, public Visitable<PlaceState> {
public:
   enum Mark : uint32_t { kPlace = 0, kCancel = 1 };
   using Entries = std::map<Vask::PlacementType, uint32_t>;

   PlaceState(const std::string &vmId, Vask::PlacementType type, Mark mark);

   void Accept(VisitorBase *visitor) override { Visitable<PlaceState>::AcceptAs(visitor); }

   // Every earlier request becomes a cancel; the new type is placed.
   Brask::Ref<State> Place(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Cancel(const std::string &vmId, Vask::PlacementType type) override;
   // The entries wait for the pending-work pass.
   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                               bool guestKernelCrashed, VmMonitoringConfigProvider *provider) override;
   Brask::Ref<State> Component(const std::string &vmId, ComponentType type, ComponentState state,
                               VmcpConfigProvider *provider) override;
   std::string ToString() const override;

   const Entries &GetEntries() const { return _entries; }

private:
   Entries _entries;
};

// Holds back the failover of a VM whose power state is uncertain, for a bounded time; then its
// inner placement state (VmFailover to place) takes over, unless the VM's datastore lock changed
// recently while not every slave is live, which earns an extended monitoring.
class MonitorState : public InitialState, public Visitable<MonitorState> {
public:
   MonitorState(const std::string &vmId, int64_t seconds);

   void Accept(VisitorBase *visitor) override { Visitable<MonitorState>::AcceptAs(visitor); }

   // Ends the monitoring: the inner state's answer.
   Brask::Ref<State> Place(const std::string &vmId, Vask::PlacementType type) override;
   // Cancelling VmFailover ends the monitoring; other types only reach the inner state.
   Brask::Ref<State> Cancel(const std::string &vmId, Vask::PlacementType type) override;
   // Lengthens the monitoring, never beyond the cap.
   Brask::Ref<State> Monitor(const std::string &vmId, int64_t seconds) override;
   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                               bool guestKernelCrashed, VmMonitoringConfigProvider *provider) override;
   Brask::Ref<State> Component(const std::string &vmId, ComponentType type, ComponentState state,
                               VmcpConfigProvider *provider) override;
   std::string ToString() const override;

   int64_t GetCreationTime() const { return _creationTime; }
   int64_t GetExpirationTime() const { return _expirationTime; }
   int64_t GetExpirationCap() const { return _expirationCap; }
   const Brask::Ref<State> &GetInnerState() const { return _innerState; }

   // "ravik.policy.maxMonitorPeriod" (seconds, 60 when below 1) and
   // "ravik.policy.datastoreAcquiredMonitorPeriod" (seconds, 25): read at first use, kept.
   static int64_t MaxMonitorPeriod();
   static int64_t DatastoreAcquiredMonitorPeriod();
   // Tests only: the next use reads both again.
   static void ForgetSettingsForTest();

protected:
   // Monotonic microseconds.
   int64_t _creationTime;
   int64_t _expirationTime;
   int64_t _expirationCap;
   Brask::Ref<State> _innerState;
};

// Granted once the first monitoring ran out while the datastore lock had changed; it renews
// itself while the lock change and partitioned slaves persist.
class ExtendedMonitorState : public MonitorState, public Visitable<ExtendedMonitorState> {
public:
   using MonitorState::MonitorState;

   void Accept(VisitorBase *visitor) override { Visitable<ExtendedMonitorState>::AcceptAs(visitor); }

   Brask::Ref<State> Evaluate(const std::string &vmId) override;
};

// --- Health states -----------------------------------------------------------------------------

// What a reset or terminate wrapper updates on the state that asked for it. Only the heartbeat
// and component monitoring states exist; every event here, and each counter that the subclass
// does not keep, is an invariant violation.
class MonitorHealthState : public InitialState, public Visitable<MonitorHealthState> {
public:
   using InitialState::InitialState;

   void Accept(VisitorBase *visitor) override { Visitable<MonitorHealthState>::AcceptAs(visitor); }

   Brask::Ref<State> Place(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Cancel(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Monitor(const std::string &vmId, int64_t seconds) override;
   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                               bool guestKernelCrashed, VmMonitoringConfigProvider *provider) override;
   Brask::Ref<State> Component(const std::string &vmId, ComponentType type, ComponentState state,
                               VmcpConfigProvider *provider) override;
   std::string ToString() const override;

   virtual uint32_t GetResetCount() const = 0;
   virtual void IncrementResetCount();
   virtual void ClearResetCount();
   // A failure that persists is measured again from now.
   virtual void RestartFailureTimers() = 0;
   virtual void IncrementTerminateCount();
   virtual void ClearComponentStates();
};

// A VM with a red heartbeat or a crashed guest: one failure timer per red heartbeat type; the VM
// is reset once a timer ran longer than the failure interval, or at once for a crash, as long as
// fewer than the maximum resets lie inside the failure window.
class MonitorHeartbeatState : public MonitorHealthState, public Visitable<MonitorHeartbeatState> {
public:
   using Settings = VmMonitoringConfigProvider::VmMonitoringSettings;

   explicit MonitorHeartbeatState(const std::string &vmId);

   void Accept(VisitorBase *visitor) override { Visitable<MonitorHeartbeatState>::AcceptAs(visitor); }

   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                               bool guestKernelCrashed, VmMonitoringConfigProvider *provider) override;
   std::string ToString() const override;

   // Resets inside the failure window.
   uint32_t GetResetCount() const override;
   // Records a reset now.
   void IncrementResetCount() override;
   void RestartFailureTimers() override;

   bool HasFailureTimers() const { return !_failureTimers.empty(); }
   // Another reset is allowed: always with a window (old resets age out), else below the maximum.
   bool CanReset();
   // Drops the resets older than the window (seconds; -1: none ever age out).
   void ExpireFailures(int32_t window, uint32_t maxFailures);
   // The reset that an expired timer or the crash asks for; null when none is due.
   Brask::Ref<State> CheckFailureTimers(int32_t failureInterval, uint32_t maxFailures);

   // The provider's settings for the VM; without a provider, the defaults.
   std::shared_ptr<Settings> GetSettings();

   const std::deque<int64_t> &GetResetTimes() const { return _resetTimes; }
   const std::map<HeartbeatType, int64_t> &GetFailureTimers() const { return _failureTimers; }
   const std::map<HeartbeatType, HeartbeatValue> &GetHeartbeatValues() const { return _heartbeatValues; }
   bool GetGuestKernelCrashed() const { return _guestKernelCrashed; }
   VmMonitoringConfigProvider *GetConfigProvider() const { return _configProvider.GetPtr(); }

private:
   // Monotonic microseconds, oldest first.
   std::deque<int64_t> _resetTimes;
   std::map<HeartbeatType, int64_t> _failureTimers;
   std::map<HeartbeatType, HeartbeatValue> _heartbeatValues;
   bool _guestKernelCrashed = false;
   Brask::Ref<VmMonitoringConfigProvider> _configProvider;
};

// A VM whose storage failed (APD past its timeout, or PDL): terminated after a PDL at once and
// after an APD timeout plus the VM's delay, so that it can be restarted elsewhere; reset instead
// when the storage came back after the timeout and the VM asks for that. Both are retried up to
// the settings' maxima.
class MonitorComponentState : public MonitorHealthState, public Visitable<MonitorComponentState> {
public:
   explicit MonitorComponentState(const std::string &vmId);

   void Accept(VisitorBase *visitor) override { Visitable<MonitorComponentState>::AcceptAs(visitor); }

   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   Brask::Ref<State> Component(const std::string &vmId, ComponentType type, ComponentState state,
                               VmcpConfigProvider *provider) override;
   std::string ToString() const override;

   // The reset retry count after an APD recovery.
   uint32_t GetResetCount() const override { return _resetRetryCount; }
   void IncrementResetCount() override { ++_resetRetryCount; }
   void ClearResetCount() override { _resetRetryCount = 0; }
   void RestartFailureTimers() override;
   void IncrementTerminateCount() override { ++_terminateCount; }
   void ClearComponentStates() override;

   // The terminate or reset that is due; null when none is.
   Brask::Ref<State> DecideAction(const std::string &vmId);
   // A failure timer runs; with ignoreRecovered, not counting storage that came back.
   bool HasPendingFailure(bool ignoreRecovered = false) const;
   // The VM's APD protection is "restartAggressive".
   bool IsRestartAggressive(const std::string &vmId);

   uint32_t GetTerminateCount() const { return _terminateCount; }
   bool IsDeferredForResources() const { return _deferredForResources; }
   void SetDeferredForResources() { _deferredForResources = true; }
   bool IsDisabledEventPosted() const { return _disabledEventPosted; }
   VmcpConfigProvider *GetConfigProvider() const { return _configProvider.GetPtr(); }
   const std::map<ComponentType, int64_t> &GetFailureTimers() const { return _failureTimers; }
   const std::map<ComponentType, ComponentState> &GetComponentStates() const { return _componentStates; }

private:
   using Settings = VmcpConfigProvider::Settings;
   // The provider's per-VM settings; null without a provider.
   Brask::Ref<Settings> GetVmcpSettings(const std::string &vmId);

   // Monotonic microseconds.
   std::map<ComponentType, int64_t> _failureTimers;
   std::map<ComponentType, ComponentState> _componentStates;
   Brask::Ref<VmcpConfigProvider> _configProvider;
   uint32_t _terminateCount = 0;
   uint32_t _resetRetryCount = 0;
   bool _deferredForResources = false;
   bool _disabledEventPosted = false;
};

// --- Reset, immediate reset, terminate ----------------------------------------------------------

// A reset that a health state asked for. The pending-work pass and the manager's completions move
// the progress; once the reset is over, evaluation goes back to the health state, which keeps its
// history.
class ResetState : public InitialState, public Visitable<ResetState> {
public:
   enum ResetProgressType : uint32_t {
      ResetNotStarted = 0,
      ResetCheckingIoStats = 1,
      ResetIoStatsChecked = 2,
      ResetInProgress = 3,
      // A heartbeat cause: waiting for a heartbeat that is not red.
      ResetSucceeded = 4,
      ResetDone = 5,
   };

   ResetState(const std::string &vmId, VmHealth::FailureType failureType,
              const Brask::Ref<MonitorHealthState> &healthState);

   void Accept(VisitorBase *visitor) override { Visitable<ResetState>::AcceptAs(visitor); }

   Brask::Ref<State> Place(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Cancel(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Monitor(const std::string &vmId, int64_t seconds) override;
   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                               bool guestKernelCrashed, VmMonitoringConfigProvider *provider) override;
   Brask::Ref<State> Component(const std::string &vmId, ComponentType type, ComponentState state,
                               VmcpConfigProvider *provider) override;
   std::string ToString() const override;

   void SetCheckingIoStats() { _progress = ResetCheckingIoStats; }
   void SetIoStatsChecked() { _progress = ResetIoStatsChecked; }
   void SetResetIssued() { _progress = ResetInProgress; }
   // The outcome; failure is the exception of a failed reset, or null.
   void ResetCompleted(bool success, const Brask::Exception *failure);
   // The host was busy with the VM (a task in progress, or a power state that does not fit).
   static bool IsBusyFault(const Brask::Exception *failure);

   ResetProgressType GetProgress() const { return _progress; }
   VmHealth::FailureType GetFailureType() const { return _failureType; }
   bool GetResult() const { return _result; }
   const Brask::Ref<MonitorHealthState> &GetHealthState() const { return _healthState; }

private:
   Brask::Ref<MonitorHealthState> _healthState;
   VmHealth::FailureType _failureType;
   ResetProgressType _progress = ResetNotStarted;
   bool _result = false;
};

// A reset that the VM-monitoring policy wants at once; it replaces whatever the VM was doing and
// is retried on every pass until it succeeds or is cancelled.
class ImmediateResetState : public InitialState, public Visitable<ImmediateResetState> {
public:
   enum ImmediateResetProgressType : uint32_t {
      ImmediateResetNotStarted = 0,
      ImmediateResetInProgress = 1,
      ImmediateResetDone = 2,
   };

   explicit ImmediateResetState(const std::string &vmId);

   void Accept(VisitorBase *visitor) override { Visitable<ImmediateResetState>::AcceptAs(visitor); }

   Brask::Ref<State> Place(const std::string &vmId, Vask::PlacementType type) override;
   // Ends the entry at once.
   Brask::Ref<State> Cancel(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Monitor(const std::string &vmId, int64_t seconds) override;
   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   // Heartbeats are ignored while the reset is pending.
   Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                               bool guestKernelCrashed, VmMonitoringConfigProvider *provider) override;
   std::string ToString() const override;

   void SetResetIssued() { _progress = ImmediateResetInProgress; }
   // A failure goes back to not started, so that the next pass resets again.
   void ResetCompleted(bool success);

   ImmediateResetProgressType GetProgress() const { return _progress; }
   bool GetResult() const { return _result; }

private:
   ImmediateResetProgressType _progress = ImmediateResetNotStarted;
   bool _result = false;
};

// A terminate that the component state decided, with a capacity reservation first unless the
// settings say otherwise. Evaluation goes back to the component state once it is over.
class TerminateState : public InitialState, public Visitable<TerminateState> {
public:
   enum TerminateProgressType : uint32_t {
      TerminateNotStarted = 0,
      TerminateReservationRequested = 1,
      TerminateReady = 2,
      TerminateInProgress = 3,
      TerminateDone = 4,
   };

   TerminateState(const std::string &vmId, bool checkCapacity, const Brask::Ref<MonitorComponentState> &componentState);

   void Accept(VisitorBase *visitor) override { Visitable<TerminateState>::AcceptAs(visitor); }

   Brask::Ref<State> Place(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Cancel(const std::string &vmId, Vask::PlacementType type) override;
   Brask::Ref<State> Monitor(const std::string &vmId, int64_t seconds) override;
   Brask::Ref<State> Evaluate(const std::string &vmId) override;
   Brask::Ref<State> Heartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                               bool guestKernelCrashed, VmMonitoringConfigProvider *provider) override;
   // Storage that is no longer in APD timeout while the reservation is awaited abandons the
   // terminate.
   Brask::Ref<State> Component(const std::string &vmId, ComponentType type, ComponentState state,
                               VmcpConfigProvider *provider) override;
   std::string ToString() const override;

   void SetReservationRequested() { _progress = TerminateReservationRequested; }
   void SetTerminateIssued() { _progress = TerminateInProgress; }
   // Each applies only when current (the VM's state in the table) is this state: an answer that
   // arrives after the VM moved on is dropped.
   void ReservationGranted(const State *current);
   // invalidRequest counts as a terminate attempt; no capacity does not.
   void ReservationFailed(const State *current, bool invalidRequest);
   // failure is the exception of a failed terminate, or null.
   void TerminateCompleted(bool success, const State *current, const Brask::Exception *failure);

   TerminateProgressType GetProgress() const { return _progress; }
   bool GetResult() const { return _result; }
   const Brask::Ref<MonitorComponentState> &GetComponentState() const { return _componentState; }

private:
   Brask::Ref<MonitorComponentState> _componentState;
   TerminateProgressType _progress;
   bool _result = false;
};

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
