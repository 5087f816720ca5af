#pragma once

// Extended events about a VM for the management server, handed to the event manager, which
// stamps this host, numbers and tags them, sends them from a slave to its master and announces
// them.

#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"

namespace Vask {

using EventArguments = Pektra::DataArray<Pektra::KeyAnyValue>;

// The fields every event about a VM (none for an empty id) carries when it reaches the event
// manager: key and chain 0, created now, no user, tagged with the calling thread's task, if any.
// The event manager adds this host.
void StampVmEvent(Tamsk::Event::Event *event, const std::string &vmId);

// An EventEx for the VM (none for an empty id) of the type and severity with the arguments and
// fault (either may be null), created now and tagged with the calling thread's task, if any; for
// callers that hand it to the event manager themselves.
Brask::Ref<Tamsk::Event::EventEx> MakeEventEx(const std::string &vmId, const std::string &eventTypeId,
                                              const std::string &severity, const Brask::Ref<EventArguments> &arguments,
                                              const Brask::Ref<Pektra::MethodFault> &fault);

// An EventEx of the type and severity with the arguments and fault (either may be null) for the
// VM (none for an empty id), created now and tagged with the calling thread's task, if any, posted
// through the event manager: the host first, then the VM, then queued.
void PostEventEx(const std::string &vmId, const std::string &eventTypeId, const std::string &severity,
                 const Brask::Ref<EventArguments> &arguments, const Brask::Ref<Pektra::MethodFault> &fault);

// The arguments of one string value, as most events carry.
Brask::Ref<EventArguments> StringArgument(const std::string &key, const std::string &value);

}  // namespace Vask
