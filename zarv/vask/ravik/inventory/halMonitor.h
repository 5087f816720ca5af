#pragma once

// The inventory's monitors of what the host-management service reports (datastores, the host, the
// VMs): each is one process-wide object that exists from program start, before any proxy, and that
// its proxy hands every batch of object updates of its filter, on the update loop's thread.

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {

template <class T>
class NotifiableMonitor {
public:
   virtual ~NotifiableMonitor() = default;
   virtual void Notify(T updates) = 0;
};

using ObjectUpdateArray = Brask::Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>>;

// The array may be null or empty.
class HalMonitor : public NotifiableMonitor<ObjectUpdateArray> {};

// Holds the one instance of T, built on first use and kept until the process exits. A monitor's
// own unit asks for it at static initialisation, so it exists before the agent's start-up runs.
template <class T>
class Singleton {
public:
   static T &GetInstance() {
      static T instance;
      return instance;
   }

protected:
   Singleton() = default;
   ~Singleton() = default;
};

}  // namespace Vask
