/*
 * Binds managed objects to their references, looks them up again, gathers statistics over the
 * bound ones and runs the SOAP adapters that serve them. Bindings are kept by Pektra::MoRef, while
 * the logger, the adapters and the root object sit in one process-wide Layer. Init supplies the
 * adapter server that StartWebService hands to each adapter, so it has to come before the services
 * start. StopWebServices takes the adapters out of the layer and stops them before it clears the
 * adapter server and the root.
 */
#include "zarv/common/zarvPektra.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/misc/verify.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/http/strangerLines.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvMoBase.h"
#include "zarv/common/zarvPektraTrace.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/common/earlyInit.h"

namespace ZarvPektra {

namespace {

using Brask::Ref;
using namespace Brask::Service;

Logger *PektraLogger() { return ZarvCommon::GetModuleLogger("Pektra"); }

// The binding of a reference lives in the local record; a reference that names another server
// stands for the local one of the same type and identifier.
Ref<Pektra::MoRef> LocalRef(const Pektra::MoRef *ref) {
   // A null reference, or one without a server GUID, comes back as it is; otherwise Get puts the
   // local reference in its place.
   Ref<Pektra::MoRef> local(const_cast<Pektra::MoRef *>(ref));
   if (ref != nullptr && !ref->GetServerGuid().empty()) {
      Pektra::MoRef::Get(local, ref->GetObjectType(), ref->GetId());
   }
   return local;
}

// The layer's state; written on the main thread during start-up and shutdown only.
struct Layer {
   Ref<Logger> logger;
   Ref<Pektra::SoapAdapter> plain;
   Ref<Pektra::SoapAdapter> secure;
   Ref<Pektra::SoapAdapter> pipe;
   Ref<Pektra::ManagedObject> root;
};

// The Layer is allocated once and never deleted, so no static destructor releases adapters or the
// logger while the process exits.
Layer &GetLayer() {
   static Layer *layer = new Layer();
   return *layer;
}

Logger *LayerLogger() {
   Layer &layer = GetLayer();
   // Until Init has set the layer's logger, lines go to the default one.
   return layer.logger ? layer.logger.GetPtr() : GetDefaultLogger();
}

std::atomic<bool> gWebServiceStarted{false};

std::mutex gStrangerLinesMutex;
Ref<ZarvSummedLines> gStrangerLines;  // under gStrangerLinesMutex

std::string DocumentRoot() {
   // The docRoot default stands unless the application is initialised and has a configuration in
   // which zarvd/webServerRoot can be looked up.
   std::string root = Vask::GetConfigFilePath("docRoot");
   if (IsAppInitialized() && GetApp()->GetConfig() != nullptr) {
      Ref<Config::View> view;
      if (GetApp()->GetConfig()->GetRootView(view) && view) {
         view->GetString("zarvd/webServerRoot", root);
      }
   }
   return root;
}

bool IsDirectory(const std::string &path) {
   struct stat info;
   // stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
   // examined for whatever reason counts as no directory.
   return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void LogSocketFailure(const char *secure, const Brask::Exception &e) {
   if (LayerLogger()->level >= kLogError) {
      // The exception's text alone: a port that is taken is an operator's fault, and its type and
      // backtrace would read as a crash.
      Log(LayerLogger(), kLogError, "[ZarvPektra] Failed to create %1WebService socket: %2", secure, e.GetMessage());
   }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registration

void RegisterMo(Pektra::ManagedObject *object, const std::string &key) {
   Pektra::MoRef *ref = object->_GetMoRef();
   try {
      // An empty key binds the object under its reference's own identifier. That is what the
      // overload without a key and RegisterRootMo rely on.
      ref->BindObject(object, key.empty() ? ref->GetId() : key);
   } catch (const Brask::AlreadyExistsException &) {
      Logger *logger = PektraLogger();
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "[ZarvPektra] Double register of key: '%1' and name: '%2'", key, ref->GetId());
      }
      // Binding the same key twice is treated as a programming error, not as a condition that
      // callers could handle.
      NOT_REACHED();
   }
   // Marked only once the binding has succeeded; objects that do not derive from ZarvMoBase carry
   // no such mark.
   if (auto *base = dynamic_cast<ZarvMoBase *>(object)) {
      base->SetRegistered(true);
   }
}

void RegisterMo(Pektra::ManagedObject *object) { RegisterMo(object, std::string()); }

void RegisterRootMo(Pektra::ManagedObject *object) {
   // The layer holds its own reference to the root object until StopWebServices drops it.
   GetLayer().root = object;
   RegisterMo(object, std::string());
}

bool UnregisterMo(Pektra::ManagedObject *object) {
   Ref<Pektra::MoRef> ref = LocalRef(object->_GetMoRef());
   bool bound = ref->UnbindObject();
   // The object is told of its end even when nothing was bound; only the return value tells the
   // two cases apart.
   object->NotifyDestroyed();
   return bound;
}

bool FindMo(const Pektra::MoRef *ref, Ref<Pektra::ManagedObject> &out) {
   // Cleared first, so that every false return leaves the caller with null and not an object from
   // an earlier lookup.
   out = nullptr;
   if (ref == nullptr) {
      return false;
   }
   Ref<Brask::Object> bound;
   LocalRef(ref)->GetBoundObject(bound);
   // The cast yields null both when nothing is bound and when the bound object is not a managed
   // object, so one check covers both.
   auto *object = dynamic_cast<Pektra::ManagedObject *>(bound.GetPtr());
   if (object == nullptr) {
      return false;
   }
   const Pektra::ManagedObjectType *type = object->GetManagedType();
   // An identifier alone is not enough: the object must be of the reference's type or one derived
   // from it.
   if (type == nullptr || !type->IsA(ref->GetObjectType())) {
      return false;
   }
   out = object;
   return true;
}

void GetMo(const Pektra::MoRef *ref, Ref<Pektra::ManagedObject> &out) {
   if (FindMo(ref, out)) {
      return;
   }
   Ref<Pektra::Fault::ManagedObjectNotFound> fault(new Pektra::Fault::ManagedObjectNotFound());
   // The fault carries the reference as the caller gave it, not the local one used for the lookup.
   fault->obj = const_cast<Pektra::MoRef *>(ref);
   fault->Throw();
}

bool FindMoById(const std::string &id, Ref<Brask::Object> &out) {
   // Searches by identifier alone, without the type check that FindMo makes, so the caller has to
   // check what kind of object it got.
   Pektra::MoRef::FindBoundObject(out, id);
   return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------------------------
// The statistics walk

Brask::PerfCounter::LwAccumulator *ManagedObjectMapper::Stats::AddCounter(const std::string &, int64_t,
                                                                          Brask::PerfCounter::FactoryBase &) {
   // GetJournalStats is expected to report through the overload taking a name and a value; the two
   // that deal in accumulators must not be called.
   NOT_REACHED();
}

Brask::PerfCounter::LwAccumulator *ManagedObjectMapper::Stats::MergeCounter(const std::string &,
                                                                            Brask::PerfCounter::LwAccumulator *,
                                                                            Brask::PerfCounter::FactoryBase &) {
   NOT_REACHED();
}

// Receives the figures that an object reports in GetJournalStats and adds them to its class's
// entry, so instances of one class sum up. No accumulator is made, hence the null result in every
// case. A name such as "#config" adds to the property "config", names in the table add to their
// field, and others are ignored.
Brask::PerfCounter::LwAccumulator *ManagedObjectMapper::Stats::AddCounter(const std::string &name, int64_t value) {
   if (name.empty()) {
      return nullptr;
   }
   uint64_t amount = static_cast<uint64_t>(value);
   if (name[0] == '#') {
      properties[name.substr(1)] += amount;
      return nullptr;
   }
   static const std::pair<const char *, uint64_t Stats::*> kCounters[] = {
      {"NumJournalEntries", &Stats::journalEntriesCount},
      {"TotalEntryVersions", &Stats::journalEntryVersionsCount},
      {"TotalSize", &Stats::journalSize},
      {"Overflows", &Stats::journalOverflows},
      {"ERPVersionMappingCount", &Stats::versionMappingCount},
      {"ERPVersionsSize", &Stats::versionsSize},
      {"ERPOverflows", &Stats::providerOverflows},
   };
   for (const auto &[counterName, field] : kCounters) {
      if (name == counterName) {
         this->*field += amount;
         break;
      }
   }
   return nullptr;
}

ManagedObjectMapper::ManagedObjectMapper() : _classes(1) { _classes.max_load_factor(1.0f); }

void ManagedObjectMapper::Visit(Brask::Object *object) {
   if (object == nullptr) {
      return;
   }
   const char *typeName = typeid(*object).name();
   // A leading '*' is a marker that some ABIs put before a type's name and is no part of the name
   // itself.
   if (*typeName == '*') {
      ++typeName;
   }
   // The address of this entry is kept in _pending while later visits add further classes, so
   // _classes must be a map whose elements stay in place when it grows, as those of
   // std::unordered_map do.
   Stats &entry = _classes[typeName];
   ++entry.instanceCount;
   if (dynamic_cast<Pektra::PropertyProviderMixin *>(object) != nullptr) {
      // The journal is not read during the walk but later, in Report; the reference keeps the
      // object alive until then.
      _pending.emplace_back(Ref<Brask::Object>(object), &entry);
   }
   ++_visited;
}

void ManagedObjectMapper::Report(Brask::PerfCounter::LwStatsBuilder &builder) {
   // All journals are read before the first class is written, since an entry's sums are complete
   // only after its last instance. The cast cannot fail here because Visit queued only objects
   // that passed it.
   for (auto &[object, entry] : _pending) {
      dynamic_cast<Pektra::PropertyProviderMixin *>(object.GetPtr())->GetJournalStats(*entry);
   }
   auto add = [&builder](const char *name, uint64_t value) { builder.AddCounter(name, static_cast<int64_t>(value)); };
   auto addToTotal = [&add](const char *name, uint64_t value, uint64_t &total) {
      add(name, value);
      total += value;
   };
   for (auto &[typeName, entry] : _classes) {
      std::string label(typeName);
      // Some compilers put "class " before the type's name; cutting those six characters turns
      // "class Foo" into "Foo".
      size_t prefix = label.find("class ");
      if (prefix != std::string::npos) {
         label.erase(prefix, 6);
      }
      // Each push needs its own pop, for the builder nests names: the groups and properties below
      // belong to this class until the last PopName of the loop body.
      builder.PushKeyValue("Class", label);
      add("InstanceCount", entry.instanceCount);
      builder.PushName("PropJournalStats");
      ++_visited;
      addToTotal("JournalEntriesCount", entry.journalEntriesCount, _journalEntries);
      addToTotal("JournalEntryVersionsCount", entry.journalEntryVersionsCount, _journalEntryVersions);
      addToTotal("JournalSize", entry.journalSize, _journalSize);
      addToTotal("Overflows", entry.journalOverflows, _journalOverflows);
      builder.PopName();
      builder.PushName("ERProviderMixin");
      addToTotal("VersionMappingCount", entry.versionMappingCount, _versionMappings);
      addToTotal("VersionsSize", entry.versionsSize, _versionsSize);
      addToTotal("Overflows", entry.providerOverflows, _providerOverflows);
      builder.PopName();
      for (const auto &[property, size] : entry.properties) {
         builder.PushKeyValue("Property", property);
         add("TotalCacheSize", size);
         builder.PopName();
      }
      builder.PopName();
   }
   // Written outside the loop, when every class has been popped and addToTotal has finished the
   // sums over all classes.
   add("EntryCount", _classes.size());
   builder.PushName("PropJournalStats");
   add("TotalCount", _visited);
   add("TotalJournalEntriesCount", _journalEntries);
   add("TotalOverflows", _journalOverflows);
   add("TotalJournalEntryVersionsCount", _journalEntryVersions);
   add("TotalJournalSize", _journalSize);
   builder.PopName();
   builder.PushName("ERProviderMixin");
   add("TotalVersionMappingCount", _versionMappings);
   add("TotalVersionsSize", _versionsSize);
   add("TotalOverflows", _providerOverflows);
   builder.PopName();
}

void CollectManagedObjectStats(Brask::PerfCounter::LwStatsBuilder &builder) {
   // Each collection uses a new mapper, because Report adds to the mapper's counts and a second
   // Report would add the same journals again.
   ManagedObjectMapper mapper;
   Pektra::MoRef::ForEachBoundObject(mapper);
   mapper.Report(builder);
}

// ---------------------------------------------------------------------------------------------
// Web services

bool Init(Pektra::AdapterServer *server) {
   Pektra::SetAdapterServer(server);
   GetLayer().logger = GetDefaultLogger();
   InitDebuggingInfo();
   return true;
}

void StartWebServices(int tcpPort, int tlsPort, bool pipeUseTls, const std::string &pipePath,
                      const std::string &servicePath, const SetupCallback &setup) {
   // A port of zero or less means that this service is not wanted, as does an empty pipe path
   // below.
   if (tcpPort > 0) {
      StartWebService(false, tcpPort, std::string(), servicePath, setup);
   }
   Ref<Brask::Ssl::SSLContext> context = ZarvCommon::GetServerSslContext();
   // Without a server SSL context the TLS port is passed over and the other services still start.
   if (tlsPort > 0 && context) {
      StartWebService(true, tlsPort, std::string(), servicePath, setup);
   }
   if (!pipePath.empty()) {
      StartWebService(pipeUseTls, -1, pipePath, servicePath, setup);
   }
   // Reached only if no start threw; an exception from StartWebService leaves the flag as it was.
   gWebServiceStarted.store(true);
}

void StartWebServices(int tcpPort, int tlsPort, const std::string &pipePath, const std::string &servicePath,
                      const SetupCallback &setup) {
   StartWebServices(tcpPort, tlsPort, false, pipePath, servicePath, setup);
}

void StartWebService(bool useTls, int port, const std::string &pipePath, const std::string &servicePath,
                     const SetupCallback &setup) {
   Layer &layer = GetLayer();
   const char *secure = useTls ? "Secure " : "";
   // Set up before the socket exists, so the gate is in place before any connection can arrive.
   // Repeated calls, one per service, change nothing.
   StartSummingStrangerLines();
   try {
      Ref<Brask::System::ServerSocket> socket;
      CreateServerSocket(useTls, port, pipePath, socket);
      std::string root = DocumentRoot();
      Ref<Logger> logger = CreateLogger(Ref<Logger>(LayerLogger()), useTls ? "SSL SoapAdapter" : "SoapAdapter");
      Ref<Pektra::SoapAdapter> adapter;
      // The adapter would report the missing directory itself, as a failure; here it is not one.
      if (IsDirectory(root)) {
         Pektra::CreateSoapAdapter(logger.GetPtr(), servicePath, Pektra::GetAdapterServer(), socket.GetPtr(), root,
                                   adapter);
      } else {
         if (LayerLogger()->level >= kLogWarning) {
            Log(LayerLogger(), kLogWarning, "Document root directory not found at %1", root);
         }
         Pektra::CreateSoapAdapter(logger.GetPtr(), Pektra::GetAdapterServer(), socket.GetPtr(), adapter);
      }
      // The callback sees the adapter before Start, so what it sets up is in place before the
      // first request.
      if (setup) {
         setup(adapter.GetPtr());
      }
      Ref<Pektra::SoapAdapter> &slot = useTls ? layer.secure : !pipePath.empty() ? layer.pipe : layer.plain;
      // Stored before Start, so an adapter whose start throws is still found and stopped by
      // StopWebServices.
      slot = adapter;
      adapter->Start();
      if (LayerLogger()->level >= kLogInfo) {
         Log(LayerLogger(), kLogInfo, "[ZarvPektra] %1SOAP adapter started on %2 %3", secure,
             pipePath.empty() ? "port" : "named pipe", pipePath.empty() ? std::to_string(port) : pipePath);
      }
   } catch (const Brask::SystemException &e) {
      // The failure is logged here and still passed on, so the caller decides whether to continue
      // without this service.
      LogSocketFailure(secure, e);
      throw;
   } catch (const Brask::ResourceInUseException &e) {
      // What the socket layer raises for a port that is taken.
      LogSocketFailure(secure, e);
      throw;
   }
}

void StartSummingStrangerLines() {
   std::vector<ZarvSummedLines::Kind> kinds;
   // The order must be kept: the gate below uses the numeric value of a StrangerLine as an index
   // into this list.
   for (const Brask::Http::StrangerLineKind &kind : Brask::Http::StrangerLineKinds()) {
      kinds.push_back({kind.level, kind.what});
   }
   std::lock_guard<std::mutex> hold(gStrangerLinesMutex);
   if (gStrangerLines) {
      return;
   }
   // The default logger: it lives as long as the process, as the summaries' timer may.
   Ref<ZarvSummedLines> lines(new ZarvSummedLines(GetDefaultLogger(), std::move(kinds)));
   gStrangerLines = lines;
   // The gate holds its own reference to the summing object, which therefore lives at least as
   // long as the gate is installed.
   Brask::Http::SetStrangerLineGate([lines](Brask::Http::StrangerLine kind, const std::string &address) {
      return lines->Note(static_cast<size_t>(kind), address);
   });
}

void StopSummingStrangerLines() {
   Ref<ZarvSummedLines> lines;
   {
      std::lock_guard<std::mutex> hold(gStrangerLinesMutex);
      // The swap leaves the shared reference empty, so a later start builds a new object, and a
      // second stop finds nothing to close.
      lines.Swap(gStrangerLines);
      Brask::Http::SetStrangerLineGate(Brask::Http::StrangerLineGate());
   }
   if (lines) {
      // Called after the mutex is released and the gate removed, so closing does not hold up
      // another thread that wants the lock.
      lines->Close();
   }
}

void StopWebServices() {
   Layer &layer = GetLayer();
   for (Ref<Pektra::SoapAdapter> *slot : {&layer.plain, &layer.secure, &layer.pipe}) {
      if (*slot) {
         Ref<Pektra::SoapAdapter> adapter;
         // The slot is emptied before Stop, so a repeated call does not stop the same adapter
         // twice.
         adapter.Swap(*slot);
         adapter->Stop();
      }
   }
   // Comes after the adapters have stopped, so lines about strangers logged until then still pass
   // through the gate.
   StopSummingStrangerLines();
   Pektra::SetAdapterServer(nullptr);
   layer.root = nullptr;
   if (LayerLogger()->level >= kLogInfo) {
      Log(LayerLogger(), kLogInfo, "[ZarvPektra] stopped");
   }
}

bool IsWebServiceStarted() { return gWebServiceStarted.load(); }

// Lets a test set the flag without opening a socket.
void SetWebServiceStartedForTest(bool started) { gWebServiceStarted.store(started); }

}  // namespace ZarvPektra
