/*
 * Turns health states and posted events into short texts, so that a test can be written as a list
 * of steps with expected strings. Run applies each action to the driver and compares the current
 * state through Describe, which sends a DescribeVisitor through Accept. Times appear as whole
 * seconds elapsed up to a given moment, so expectations need no absolute clock values. TakeEvents
 * renders events one per line.
 */
#include "zarv/vask/ravik/policies/vmOperations/vmOpStatesTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"

namespace VmOpStatesTesting {

namespace {

// Seconds since the storage timer began, or "-" without one. The division drops fractions: a timer
// begun 2.9 seconds ago prints 2.
std::string Timer(const std::map<ComponentType, int64_t> &timers, int64_t now) {
   auto found = timers.find(StorageComponent);
   return found == timers.end() ? "-" : std::to_string((now - found->second) / kSecond);
}

// A state that fits none of these kinds leaves the text at "none".
class DescribeVisitor : public Visitor<InitialState>,
                        public Visitor<MonitorHeartbeatState>,
                        public Visitor<MonitorComponentState>,
                        public Visitor<ResetState>,
                        public Visitor<ImmediateResetState>,
                        public Visitor<TerminateState> {
public:
   explicit DescribeVisitor(int64_t now_) : now(now_) {}

   void Visit(InitialState &state) override { text = std::string("Initial") + (state.reap ? " reap" : ""); }
   void Visit(MonitorHeartbeatState &state) override {
      text = "Heartbeat resets=" + std::to_string(state.GetResetCount()) + " timers=[";
      const char *separator = "";
      // Types print as their numbers, followed by the age: type 3 begun 5 seconds ago gives "3:5".
      for (const auto &[type, start] : state.GetFailureTimers()) {
         text += separator;
         text += std::to_string(type) + ":" + std::to_string((now - start) / kSecond);
         separator = " ";
      }
      text += "]";
   }
   void Visit(MonitorComponentState &state) override {
      // Only the storage component is shown; entries for other components do not appear in the
      // text.
      auto storage = state.GetComponentStates().find(StorageComponent);
      text = "Component " +
             (storage == state.GetComponentStates().end() ? std::string("-") : std::to_string(storage->second)) +
             " terminates=" + std::to_string(state.GetTerminateCount()) +
             " resets=" + std::to_string(state.GetResetCount()) + " timer=" + Timer(state.GetFailureTimers(), now);
   }
   void Visit(ResetState &state) override {
      text = "Reset " + std::to_string(state.GetFailureType()) + " p=" + std::to_string(state.GetProgress()) +
             " resets=" + std::to_string(state.GetHealthState()->GetResetCount());
   }
   void Visit(ImmediateResetState &state) override {
      text = "Immediate p=" + std::to_string(state.GetProgress()) + " result=" + (state.GetResult() ? "1" : "0");
   }
   void Visit(TerminateState &state) override {
      text = "Terminate p=" + std::to_string(state.GetProgress()) +
             " terminates=" + std::to_string(state.GetComponentState()->GetTerminateCount());
   }

   int64_t now;
   std::string text = "none";
};

// The suffix "i" keeps the number 5 ("5i") apart from the string "5". Null and other types give
// "?", since the casts then yield null.
std::string Value(const Pektra::Any *value) {
   if (const auto *text = dynamic_cast<const Pektra::Primitive<std::string> *>(value)) {
      return text->GetValue();
   }
   if (const auto *number = dynamic_cast<const Pektra::Primitive<int32_t> *>(value)) {
      return std::to_string(number->GetValue()) + "i";
   }
   return "?";
}

// Appends to out without clearing it. An unset severity prints as "-", and an event without
// arguments ends after it.
void AddEvents(const std::vector<Ref<Tamsk::Event::EventEx>> &events, std::vector<std::string> &out) {
   for (const auto &event : events) {
      std::string line = event->eventTypeId + " " + (event->severity.isSet ? event->severity.value : "-");
      if (event->arguments) {
         for (uint32_t i = 0; i < event->arguments->GetLength(); ++i) {
            const Pektra::KeyAnyValue *argument = event->arguments->Get(i);
            line += " " + argument->key + "=" + Value(argument->value.GetPtr());
         }
      }
      out.push_back(line);
   }
}

}  // namespace

std::string Describe(State &state, int64_t now) {
   DescribeVisitor visitor(now);
   state.Accept(&visitor);
   return visitor.text;
}

// Wraps the fault in its exception type without throwing, for callers that take a failure as a
// value.
std::shared_ptr<Brask::Exception> FaultFailure(const Ref<Pektra::MethodFault> &fault) {
   return std::make_shared<Pektra::MethodFault::Exception>(fault.GetPtr());
}

std::vector<std::string> TakeEvents() {
   std::vector<std::string> out;
   AddEvents(EventTesting::TakeEvents(), out);
   return out;
}

void HealthStatesTest::Run(const std::string &name, Driver &driver, const std::vector<Step> &steps) {
   // An existing state is kept, so several calls with one driver continue the same sequence.
   if (!driver.state) {
      driver.state = Ref<State>(new InitialState(driver.vm));
   }
   for (size_t i = 0; i < steps.size(); ++i) {
      steps[i].action(driver);
      // An empty expectation runs the action without a check. Now() is read after the action, so
      // clock time it advanced is included, and a mismatch does not stop later steps.
      if (!steps[i].expect.empty()) {
         EXPECT_EQ(Describe(*driver.state, Now()), steps[i].expect) << name << ", step " << i + 1;
      }
   }
}

}  // namespace VmOpStatesTesting
