#pragma once

// The master's memory of every VM placement was asked to start: the VM's placement state, the
// history of its execution attempts and the placement request it currently belongs to.
//
// The repository takes no lock of its own: every caller holds the placement manager's
// "RavikPlacementRequest" around each call. Records are counted, so a record handed out (a VM's
// last event, its request) stays valid after that lock is released.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/inventory/hostsMayRun.h"

namespace Brask {
class Writer;
}  // namespace Brask

namespace Tamsk::Event {
class Event;
}  // namespace Tamsk::Event

namespace Vask {
namespace Placement {

class PlacementPolicySettings;

// Where a VM stands in placement. Values above AWAITING_PELVO_VM_CHG are never stored.
enum VmState : uint32_t {
   TO_BE_PLACED = 0,  // waits for the next placement request
   BEING_PLACED = 1,  // in a placement request, or an execution attempt runs
   AWAITING_RRC = 2,  // not placed for lack of resources; waits for a resource change
   AWAITING_PELVO_VM_CHG = 3,  // its Pelvo datastore is not accessible; waits for an accessibility change
};

// "ToBePlaced", "BeingPlaced", "AwaitingRrc", "AwaitingPelvoVmChg"; "Unknown" for anything else.
const std::string &VmStateName(uint32_t state);

class RecordRepository : public Brask::ObjectImpl {
public:
   // One execution attempt of a VM.
   class ExecutionRecord : public Brask::ObjectImpl {
   public:
      std::string placementHost;  // the host the recommendation named
      std::string executionHost;  // the host the command was sent to; empty until known
      Vask::PlacementType type = Vask::PlacementType::VmFailover;
      std::string fault;  // fault type name that ended the attempt; empty while it runs or on success
      uint64_t finishTime = 0;  // monotonic microseconds; 0 while the attempt runs
   };

   // One placement request given to an engine.
   class RequestRecord : public Brask::ObjectImpl {
   public:
      int32_t id = 0;
      uint32_t engineId = 0;
      uint64_t issueTime = 0;  // monotonic microseconds
      std::unordered_set<std::string> vms;  // the request's VMs that had a record when it was added
   };

   class VmRecord : public Brask::ObjectImpl {
   public:
      VmRecord() = default;
      ~VmRecord() override;  // where the event type is complete

      Vask::PlacementType type = Vask::PlacementType::VmFailover;
      VmState state = TO_BE_PLACED;
      int32_t backoffSeconds = 0;  // the next back-off delay; 0 until the first back-off retry
      std::list<Brask::Ref<ExecutionRecord>> history;  // oldest first; only the newest may run
      Brask::Ref<RequestRecord> request;  // the request the VM last joined, or null
      int64_t beingPlacedSince = 0;  // monotonic microseconds; 0 = none
      uint64_t retryNotBefore = 0;  // monotonic microseconds; 0 = none
      bool faultReported = false;
      Brask::Ref<Tamsk::Event::Event> lastEvent;
      // Monotonic microseconds: when the VM's failover was asked (its first ask while the record
      // holds that type); 0 for other types.
      uint64_t failoverAskedAt = 0;
      // The hosts the failover was said to wait for, each said once; and whether it was said that
      // it waits no longer for hosts not known to run it.
      std::set<std::string> waitsForHosts;
      bool waitEnded = false;
   };

   using VmIdSet = std::unordered_set<std::string>;
   using HostIdSet = std::unordered_set<std::string>;
   // VM id -> (placement host, attempt type) of its running attempt.
   using ExecutingVms = std::unordered_map<std::string, std::pair<std::string, Vask::PlacementType>>;
   // VM id -> nothing meaningful; only the keys count.
   using VmsWithoutExecution = std::map<std::string, Vask::PlacementType>;

   RecordRepository() = default;

   // A new record waiting to be placed: true. An existing one takes the new type and, unless an
   // attempt runs, waits to be placed again: false.
   bool AddVm(Vask::PlacementType type, const std::string &vm);
   // How many of the VMs had a record, now erased.
   int32_t RemoveVms(const VmIdSet &vms);
   bool RemoveVmIfType(Vask::PlacementType type, const std::string &vm);
   void Clear();
   void ClearAllHistories();
   bool ClearHistory(const std::string &vm);

   bool GetVmStateAndType(const std::string &vm, VmState &state, Vask::PlacementType &type) const;
   bool SetVmState(const std::string &vm, VmState state);
   // False for a VM without record.
   bool IsFaultReported(const std::string &vm) const;
   // False (and nothing set) for a VM without record.
   bool SetFaultReported(const std::string &vm);
   Brask::Ref<Tamsk::Event::Event> GetLastEvent(const std::string &vm) const;
   void SetLastEvent(const std::string &vm, const Brask::Ref<Tamsk::Event::Event> &event);

   // A new running attempt on the host; false when the VM has no record or an attempt runs. A type
   // name that is not a placement type throws, and nothing changes.
   bool StartExecution(const std::string &vm, const std::string &placementHost, const std::string &typeName);
   bool SetExecutionHost(const std::string &vm, const std::string &host);
   // Ends (finish) or drops (not finish) the running attempt and moves the VM to the new state. An
   // update from another host than the one the attempt was sent to is ignored: false.
   // Whether UpdateExecution would apply an update of the VM from that host (the reason it would not
   // is logged).
   bool AcceptsUpdate(const std::string &vm, const std::string &reportingHost) const;
   bool UpdateExecution(const std::string &vm, const std::string &reportingHost, VmState newState,
                        const std::string &fault, bool finish, bool backoff, int32_t delaySeconds,
                        int32_t maxDelaySeconds);
   bool GetRunningExecution(const std::string &vm, std::string &placementHost, Vask::PlacementType &type) const;
   bool IsVmBeingExecuted(const std::string &vm) const;
   // -1 for a VM without record.
   int32_t GetAttemptCount(const std::string &vm) const;
   // From the end of the oldest attempt; 0 while it runs or without attempts; -1 without record.
   int32_t GetSecondsSinceFirstAttempt(const std::string &vm) const;
   // Placement hosts of the VM's finished attempts of the type that reached an execution host.
   void GetFinishedAttemptHosts(const std::string &vm, Vask::PlacementType type, HostIdSet &out) const;
   void GetExecutingVms(ExecutingVms &out) const;
   void GetVmsWithoutExecution(VmsWithoutExecution &out) const;
   // Over the VmFailover and FtRestartSecondary records only; true when any was counted.
   bool CountStates(int32_t &toBePlaced, int32_t &beingPlaced, int32_t &awaitingRrc, int32_t &awaitingPelvo) const;

   // VMs in the state without a running attempt wait to be placed again; returns how many.
   int32_t ResetVmsInState(VmState state);
   // VMs being placed for longer than the timeout wait to be placed again; returns how many.
   int32_t ResetTimedOutVms(int32_t timeoutSeconds, bool resetWithoutHistory);
   // VMs whose running attempt was placed on one of the hosts wait to be placed again.
   int32_t ResetVmsOnHosts(const HostIdSet &hosts);

   // Appends an entry for every VM the next placement request should hold; VMs whose restart is
   // disabled get an event and leave the repository. A failover of a VM that a host may still
   // run (running) waits in the repository for a later pass: for good while a host is known to
   // run it, else for kVmsAwaitingReportMicros from its ask.
   void BuildPlacementEntries(const PlacementPolicySettings &settings,
                              Pektra::DataArray<Vask::PlacementRequestEntry> &entries,
                              const Inventory::VmsHostsMayRun &running = Inventory::VmsHostsMayRun());
   // A request of the VMs to place with a new id, into out: true. Without any: false, out kept and
   // no id used.
   bool CreatePlacementRequest(const PlacementPolicySettings &settings, Brask::Ref<Vask::PlacementRequest> &out,
                               const Inventory::VmsHostsMayRun &running = Inventory::VmsHostsMayRun());
   // Monotonic microseconds: the earliest end of a wait that the last build left running, when a
   // pass has to look again; 0 when none.
   uint64_t GetWaitEnd() const { return _waitEnd; }
   // Records the request as given to the engine; its VMs become being placed.
   void AddRequest(const Vask::PlacementRequest &request, uint32_t engineId);
   // With release, the request's VMs that still belong to it wait to be placed again.
   bool RemoveRequest(int32_t requestId, bool release);

   // The repository's section of the state dump.
   void Dump(Brask::Writer &writer) const;

   // For tests and the dump: the records as they stand.
   const std::unordered_map<std::string, Brask::Ref<VmRecord>> &GetVmRecords() const { return _vms; }
   const std::unordered_map<int32_t, Brask::Ref<RequestRecord>> &GetRequestRecords() const { return _requests; }

private:
   VmRecord *Find(const std::string &vm) const;
   // A record that takes a type starts its waits afresh.
   static void StartWaits(VmRecord &record);
   // Whether the failover waits for hosts that may run the VM; says each host it waits for once,
   // and once that it waits no longer, and keeps the earliest end of a wait.
   bool WaitsForHosts(const std::string &vm, VmRecord &record, const Inventory::VmsHostsMayRun &running, uint64_t now);
   // The VM's record when it has a running attempt sent to the reporting host (any host when empty).
   VmRecord *FindUpdatable(const std::string &vm, const std::string &reportingHost) const;
   int32_t ResetVms(std::optional<int32_t> timeoutSeconds, const HostIdSet &hosts, bool resetWithoutHistory);

   std::unordered_map<std::string, Brask::Ref<VmRecord>> _vms;
   std::unordered_map<int32_t, Brask::Ref<RequestRecord>> _requests;
   std::atomic<uint32_t> _nextRequestId{0};
   uint64_t _waitEnd = 0;
};

}  // namespace Placement
}  // namespace Vask
