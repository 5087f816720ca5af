#pragma once

// The inventory's monitors of what the host-management service reports (datastores, the host, the
// VMs): each is one process-wide object that exists from program start, before any proxy, and that
// its proxy hands every batch of object updates of its filter, on the update loop's thread.

#include <string>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"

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

// A monitor's map of strings in the state dump: "<title> (<size>)" and one "\t<key> -> <value>" line
// per entry.
template <class Map>
void WriteDumpMap(Brask::Writer &writer, const char *title, const Map &map) {
   std::string text = Brask::FormatToString("%1 (%2)\n", title, map.size());
   for (const auto &entry : map) {
      text += "\t" + entry.first + " -> " + entry.second + "\n";
   }
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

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
