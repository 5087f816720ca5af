#include "zarv/vask/ravik/core/postEventEx.h"

#include "tamsk/lib/brask/system/dateTime.h"
#include "zarv/common/zarvLro.h"
#include "zarv/vask/ravik/core/eventManager.h"

namespace Vask {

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
   Brask::Ref<Tamsk::Event::EventEx> event = MakeEventEx(std::string(), eventTypeId, severity, arguments, fault);
   Brask::Ref<EventManagerImpl> manager = EventManagerImpl::Get();
   manager->LogEvent(event.GetPtr());
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), vmId);
   manager->LogEventAsync(Brask::Ref<Tamsk::Event::Event>(event.GetPtr()));
}

Brask::Ref<EventArguments> StringArgument(const std::string &key, const std::string &value) {
   Brask::Ref<EventArguments> arguments(new EventArguments());
   Brask::Ref<Pektra::KeyAnyValue> argument(new Pektra::KeyAnyValue());
   argument->key = key;
   argument->value = new Pektra::Primitive<std::string>(value);
   arguments->Append(argument.GetPtr());
   return arguments;
}

}  // namespace Vask
