// The entity-argument setters of the host-management API's events, declared by tamsk.json.

#include "tamsk/tamskTypes.h"

namespace Tamsk {
namespace Event {

namespace {

// A new argument with an empty name whose reference names the object of type Entity and that id.
template <class Entity, class Argument>
Brask::Ref<Argument> MakeArgument(Brask::Ref<Pektra::MoRef> Argument::*reference, const std::string &id) {
   Brask::Ref<Argument> argument(new Argument());
   Pektra::MoRef::Get(argument.GetPtr()->*reference, Pektra::GetManagedType<Entity>(), id);
   return argument;
}

}  // namespace

void Event::SetHostArgument(Event *event, const std::string &hostId) {
   event->host = MakeArgument<Tamsk::HostSystem>(&HostEventArgument::host, hostId);
}

void Event::SetVmArgument(Event *event, const std::string &vmId) {
   if (vmId.empty()) {
      return;
   }
   event->vm = MakeArgument<Tamsk::VirtualMachine>(&VmEventArgument::vm, vmId);
}

void Event::SetDatastoreArgument(Event *event, const std::string &datastoreId) {
   event->ds = MakeArgument<Tamsk::Datastore>(&DatastoreEventArgument::datastore, datastoreId);
}

}  // namespace Event
}  // namespace Tamsk
