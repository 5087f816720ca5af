#pragma once

// The agent's SOAP layer: served objects bound to their managed-object references and found
// through them, the statistics walk over every served object, and the SOAP adapters that the
// agent starts on its listening sockets.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {
class AdapterServer;
class SoapAdapter;
}  // namespace Pektra

namespace ZarvPektra {

// Binds the object to its own reference under the key, or under the reference's identifier when
// the key is empty. A second registration of a reference is a programming error and ends the
// process.
void RegisterMo(Pektra::ManagedObject *object, const std::string &key);
void RegisterMo(Pektra::ManagedObject *object);
// Keeps the object as the layer's root object (until the layer stops) and registers it.
void RegisterRootMo(Pektra::ManagedObject *object);
// True when an object was bound. The object's journal is closed either way, so that its
// listeners learn that it is gone.
bool UnregisterMo(Pektra::ManagedObject *object);
// The bound object when its managed type is the reference's type or derives from it. A reference
// of another server finds the object of the local reference with the same type and identifier.
bool FindMo(const Pektra::MoRef *ref, Brask::Ref<Pektra::ManagedObject> &out);
// FindMo, or the fault ManagedObjectNotFound naming the reference.
void GetMo(const Pektra::MoRef *ref, Brask::Ref<Pektra::ManagedObject> &out);
// By identifier alone, among the local references.
bool FindMoById(const std::string &id, Brask::Ref<Brask::Object> &out);

// Counts the served objects per class with their journals' and property caches' figures.
class ManagedObjectMapper : public Pektra::ManagedObjectIterator {
public:
   // One class's figures. Objects report into it as into any statistics builder; only the names
   // it knows are kept.
   class Stats : public Brask::PerfCounter::LwStatsBuilder {
   public:
      void PushName(const std::string &) override {}
      void PushKeyValue(const std::string &, const std::string &) override {}
      void PopName() override {}
      void PushScope() override {}
      void PopScope() override {}
      std::string GetPath() override { return std::string(); }
      // Never called on a class entry: the process ends.
      Brask::PerfCounter::LwAccumulator *AddCounter(const std::string &name, int64_t value,
                                                    Brask::PerfCounter::FactoryBase &factory) override;
      Brask::PerfCounter::LwAccumulator *AddCounter(const std::string &name, int64_t value) override;
      Brask::PerfCounter::LwAccumulator *MergeCounter(const std::string &name, Brask::PerfCounter::LwAccumulator *other,
                                                      Brask::PerfCounter::FactoryBase &factory) override;

      uint64_t instanceCount = 0;
      uint64_t journalEntriesCount = 0;
      uint64_t journalEntryVersionsCount = 0;
      uint64_t journalSize = 0;
      uint64_t journalOverflows = 0;
      uint64_t versionMappingCount = 0;
      uint64_t versionsSize = 0;
      uint64_t providerOverflows = 0;
      std::unordered_map<std::string, uint64_t> properties;
   };

   ManagedObjectMapper();
   // Counts only: the walk holds a registry lock while it visits.
   void Visit(Brask::Object *object) override;
   // Lets the visited objects report their figures, then writes the report.
   void Report(Brask::PerfCounter::LwStatsBuilder &builder);

private:
   std::unordered_map<const char *, Stats> _classes;
   uint64_t _visited = 0;
   uint64_t _journalEntries = 0;
   uint64_t _journalEntryVersions = 0;
   uint64_t _journalSize = 0;
   uint64_t _journalOverflows = 0;
   uint64_t _versionMappings = 0;
   uint64_t _versionsSize = 0;
   uint64_t _providerOverflows = 0;
   std::deque<std::pair<Brask::Ref<Brask::Object>, Stats *>> _pending;
};

void CollectManagedObjectStats(Brask::PerfCounter::LwStatsBuilder &builder);

// Installs the adapter server, takes the layer's logger and reads the invocation trace settings.
bool Init(Pektra::AdapterServer *server);

// Called with every adapter before it starts, to bind the API versions it serves.
using SetupCallback = std::function<void(Pektra::SoapAdapter *adapter)>;

// A plain adapter when tcpPort > 0, a TLS one when tlsPort > 0 and the agent has a server TLS
// context, one on the named socket when the path is not empty; then the started flag is set.
// A failure leaves the function; adapters already started stay.
void StartWebServices(int tcpPort, int tlsPort, bool pipeUseTls, const std::string &pipePath,
                      const std::string &servicePath, const SetupCallback &setup);
void StartWebServices(int tcpPort, int tlsPort, const std::string &pipePath, const std::string &servicePath,
                      const SetupCallback &setup);
// One adapter; port -1 is the named socket at the path. A socket failure is logged and thrown on.
void StartWebService(bool useTls, int port, const std::string &pipePath, const std::string &servicePath,
                     const SetupCallback &setup);
// Stops and drops every adapter, uninstalls the adapter server and releases the root object.
void StopWebServices();
// Whoever reaches a served port can make the HTTP and SOAP layers write a line per connection or
// request, before logging in. From the start on, each kind is summed: the first line of an
// interval in full, the rest counted by address into one line at its end. The stop writes what
// was counted and lets every line through in full again. StartWebService and StopWebServices
// call them; a second start keeps the summing that runs.
void StartSummingStrangerLines();
void StopSummingStrangerLines();
// Whether the services have been started; served objects journal their changes only from then on.
bool IsWebServiceStarted();
// Tests only.
void SetWebServiceStartedForTest(bool started);

}  // namespace ZarvPektra
