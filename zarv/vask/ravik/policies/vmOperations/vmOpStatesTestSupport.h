#pragma once

// What the health-state tests share: settings providers whose values a test sets, a compact
// description of a state for the tables, a driver that installs each event's result as the
// operation table would, and a fixture on a simulated clock with the "Policy" lines captured.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStates.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace VmOpStatesTesting {

using Brask::Ref;
using namespace Vask::Policies::VmOperations;

using ZarvCommon::kSecond;
inline const std::string kVm = "/dunmar/volumes/ds-1/vm-42/vm-42.cfg";

class FakeMonitoringProvider : public Brask::ObjectImpl, public VmMonitoringConfigProvider {
public:
   void GetVmMonitoringSettings(const std::string &, std::shared_ptr<VmMonitoringSettings> &out) override {
      out = std::make_shared<VmMonitoringSettings>(settings);
   }
   uint32_t GetMaxIoStatsSamples() override { return 1; }
   int32_t GetIoStatsInterval() override { return 0; }
   bool IsVmMonitoringEnabled() override { return true; }

   VmMonitoringSettings settings;
};

// The per-VM settings as the cache fills them when nothing is configured: an APD that restarts
// conservatively after 180 s, no reaction when the storage returns. APD terminates follow the
// restart reaction, as the cache's provider decides them.
class FakeVmcpProvider : public Brask::ObjectImpl, public VmcpConfigProvider {
public:
   FakeVmcpProvider() : settings(new Settings()) {
      settings->vmStorageProtectionForAPD = std::string("restartConservative");
      settings->vmStorageProtectionForPDL = std::string("restartAggressive");
      settings->vmReactionOnAPDCleared = std::string("none");
      settings->vmTerminateDelayForAPDSec = 180;
   }

   void GetVmcpSettings(const std::string &, Brask::Ref<Settings> &out) override { out = settings; }
   bool IsVmcpEnabled() override { return true; }
   bool IsApdResponseReset(const std::string &, const Settings *s) override {
      return s->vmReactionOnAPDCleared.isSet && s->vmReactionOnAPDCleared.value == "reset";
   }
   bool IsApdTerminationEnabled(const std::string &, const Settings *s) override {
      const auto &apd = s->vmStorageProtectionForAPD;
      return apd.isSet && (apd.value == "restartConservative" || apd.value == "restartAggressive");
   }
   bool IsPdlTerminationEnabled(const std::string &, const Settings *) override { return true; }
   bool IsReservationNotNeeded(const std::string &, const Settings *) override { return false; }

   Brask::Ref<Settings> settings;
};

// "Initial reap", "Heartbeat resets=1 timers=[1:10]" (type:whole seconds running),
// "Reset 1 p=3 resets=0" (failure type, progress, the health state's reset count),
// "Immediate p=1 result=0", "Component 4 terminates=1 resets=0 timer=12" (storage state, counts,
// seconds of the storage timer or "-"), "Terminate p=2 terminates=0".
std::string Describe(State &state, int64_t now);

// A failure as the host reports it.
std::shared_ptr<Brask::Exception> FaultFailure(const Ref<Pektra::MethodFault> &fault);
template <class F>
std::shared_ptr<Brask::Exception> Fails() {
   return FaultFailure(Ref<Pektra::MethodFault>(new F()));
}

// The type ids and arguments of the events posted through both stand-ins since the last call,
// as "type severity key=value...".
std::vector<std::string> TakeEvents();

// Holds the VM's current state as the table does and installs each event's result.
struct Driver {
   Ref<State> state;
   Ref<FakeMonitoringProvider> monitoring{new FakeMonitoringProvider()};
   Ref<FakeVmcpProvider> vmcp{new FakeVmcpProvider()};
   std::string vm = kVm;

   void Heartbeat(HeartbeatType type, HeartbeatValue value, bool crashed = false) {
      state = state->Heartbeat(vm, type, value, crashed, monitoring.GetPtr());
   }
   void Component(ComponentState value) { state = state->Component(vm, StorageComponent, value, vmcp.GetPtr()); }
   void Evaluate() { state = state->Evaluate(vm); }
};

// One step of a table case: an action on the driver, then the expected description (empty: not
// checked).
struct Step {
   std::function<void(Driver &)> action;
   std::string expect;
};

struct ScriptCase {
   const char *name;
   std::vector<Step> steps;
};

// The driver's state as a T; a test error when it is another kind.
template <class T>
T &As(Driver &d) {
   auto *state = dynamic_cast<T *>(d.state.GetPtr());
   if (state == nullptr) {
      throw std::logic_error("unexpected state " + d.state->ToString());
   }
   return *state;
}

inline Step Eval(std::string expect = "") {
   return {[](Driver &d) { d.Evaluate(); }, std::move(expect)};
}

// The pending-work pass and, for the guest causes, an IO check that confirms the reset.
inline Step Issue(std::string expect = "") {
   return {[](Driver &d) {
              ResetState &reset = As<ResetState>(d);
              if (reset.GetFailureType() != VmHealth::AppHeartbeatFailure &&
                  reset.GetFailureType() != VmHealth::ComponentFailure) {
                 reset.SetCheckingIoStats();
                 reset.SetIoStatsChecked();
              }
              reset.SetResetIssued();
           },
           std::move(expect)};
}

inline Step Completed(bool success, std::string expect = "", std::shared_ptr<Brask::Exception> failure = nullptr) {
   return {[success, failure](Driver &d) { As<ResetState>(d).ResetCompleted(success, failure.get()); },
           std::move(expect)};
}

class HealthStatesTest : public ZarvTesting::AppTest {
protected:
   HealthStatesTest() { EventTesting::TakeEvents(); }

   int64_t Now() { return clock_.MonotonicMicros(); }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Policy"); }
   // Runs the steps from an InitialState; false when a description differs (reported).
   void Run(const std::string &name, Driver &driver, const std::vector<Step> &steps);

   // A step that lets time pass.
   Step After(int64_t seconds, std::string expect = "") {
      return {[this, seconds](Driver &) { clock_.Advance(seconds * kSecond); }, std::move(expect)};
   }

   Brask::System::SimulatedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped_{clock_};
   Brask::Service::LogCapture capture_{{"Policy"}};
};

}  // namespace VmOpStatesTesting
