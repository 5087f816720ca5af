#include "zarv/vask/ravik/postEventEx.h"

#include <deque>
#include <mutex>

#include "tamsk/lib/brask/system/dateTime.h"
#include "zarv/common/zarvLro.h"

namespace Vask {

namespace {

// Enough for a dump to show what happened lately without growing in a long-running agent.
constexpr size_t kKeptEvents = 256;

std::mutex &RecordMutex() {
   static std::mutex mutex;
   return mutex;
}

std::deque<Brask::Ref<Tamsk::Event::EventEx>> &Record() {
   static std::deque<Brask::Ref<Tamsk::Event::EventEx>> record;
   return record;
}

}  // namespace

void StampVmEvent(Tamsk::Event::Event *event, const std::string &vmId) {
   event->key = 0;
   event->chainId = 0;
   event->createdTime = Brask::DateTime::Now();
   event->userName = std::string();
   ZarvLRO *task = ZarvLRO::GetCurrent();
   event->changeTag = task != nullptr ? task->GetTaskIdRef() : std::string();
   Tamsk::Event::Event::SetVmArgument(event, vmId);
}

Brask::Ref<Tamsk::Event::EventEx> MakeEventEx(const std::string &vmId, const std::string &eventTypeId,
                                              const std::string &severity, const Brask::Ref<EventArguments> &arguments,
                                              const Brask::Ref<Pektra::MethodFault> &fault) {
   Brask::Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
   StampVmEvent(event.GetPtr(), vmId);
   event->eventTypeId = eventTypeId;
   event->severity = severity;
   event->arguments = arguments;
   event->fault = fault;
   return event;
}

void PostEventEx(const std::string &vmId, const std::string &eventTypeId, const std::string &severity,
                 const Brask::Ref<EventArguments> &arguments, const Brask::Ref<Pektra::MethodFault> &fault) {
   Brask::Ref<Tamsk::Event::EventEx> event = MakeEventEx(vmId, eventTypeId, severity, arguments, fault);
   std::lock_guard<std::mutex> hold(RecordMutex());
   std::deque<Brask::Ref<Tamsk::Event::EventEx>> &record = Record();
   record.push_back(event);
   if (record.size() > kKeptEvents) {
      record.pop_front();
   }
}

Brask::Ref<EventArguments> StringArgument(const std::string &key, const std::string &value) {
   Brask::Ref<EventArguments> arguments(new EventArguments());
   Brask::Ref<Pektra::KeyAnyValue> argument(new Pektra::KeyAnyValue());
   argument->key = key;
   argument->value = new Pektra::Primitive<std::string>(value);
   arguments->Append(argument.GetPtr());
   return arguments;
}

namespace PostedEvents {

std::vector<Brask::Ref<Tamsk::Event::EventEx>> Get() {
   std::lock_guard<std::mutex> hold(RecordMutex());
   return {Record().begin(), Record().end()};
}

void Clear() {
   std::lock_guard<std::mutex> hold(RecordMutex());
   Record().clear();
}

}  // namespace PostedEvents
}  // namespace Vask
