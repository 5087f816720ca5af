#pragma once

// The per-VM operation states. A VM's state is an object and an event is a virtual operation of
// it that returns the VM's next state: the receiver itself when the VM stays, another object for a
// transition, which the operation table installs. Time-driven work happens in Evaluate, which every
// pending-work pass delivers to every entry. States never act themselves; the pass finds out what
// they want through a visitor.
//
// States have no lock: the table uses them only under its manager's lock.

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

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

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
