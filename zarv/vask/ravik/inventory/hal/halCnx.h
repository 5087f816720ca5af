#pragma once

// The agent's one connection to the local host-management service: it finds the service's API
// version, builds the stub adapter through which every host call of the agent travels, logs in with
// a local ticket, walks the service content for the managed objects the agent calls, and drops all
// of it when the connection is lost. All state is process-wide; the operations are class-level.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/http/connectionSpec.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

class ZarvMutex;
class TaskInfoPublisher;
class RavikHalPropertyListener;
namespace HalCnxState {
struct ListenerEntry;
}

class HalCnx : public Brask::ObjectImpl {
public:
   // Makes the connect and listener locks and the logger; one object per process.
   HalCnx();
   ~HalCnx() override;

   // A copy of the current stub adapter; false, out untouched, when there is none.
   static bool GetStubAdapter(Brask::Ref<Pektra::StubAdapter> &out);
   static bool IsConnected();
   static void SetConnected(bool connected);

   // Without a connection given: TLS to the loop-back host on the service port, pinned to the agent's own
   // certificate; a second call on the same port reuses the current adapter.
   static bool CreateStubAdapter(Brask::Http::ConnectionSpec *spec, Brask::Ref<Pektra::StubAdapter> &out);
   static bool LoginLocal();
   static bool AcquireLocalTicket(Tamsk::SessionManager *sessionManager, std::string &userName, std::string &password);
   // Throws what the service throws.
   static void Login(Pektra::StubAdapter *adapter, Tamsk::ServiceInstanceContent *content, std::string &userName,
                     const std::string &password);
   // The direct "/sdk" endpoint of the proxy service, without TLS.
   static bool GetSdkServiceSpec(Pektra::StubAdapter *adapter, Brask::Ref<Brask::Http::ConnectionSpec> &out);
   // The caller holds the connect lock. The update loop's state is reset by Disconnected.
   static void Disconnect();
   static void Disconnected();
   // Checks credentials against the service on the port, which later temporary specs then use.
   // Each call of the check, with the connect and handshake of its connection, waits at most
   // "ravik.loginCheckTimeoutSecs" (default 10).
   static bool Authenticate(const std::string &userName, const std::string &password, uint32_t port,
                            bool &administrator);

   // The service-content walk and its undoing.
   static bool RetrieveServiceObjects();
   static void ClearServiceObjects();

   // A stub of T for the identifier on the current adapter: HostNotReachable without one,
   // HostCommunication for a null stub, TypeMismatch for one of another type.
   template <class T>
   static void GetStub(const std::string &id, Brask::Ref<T> &out) {
      Brask::Ref<Pektra::StubAdapter> adapter;
      if (!GetStubAdapter(adapter)) {
         ThrowHostNotReachable();
      }
      GetStubOnAdapter<T>(id, adapter.GetPtr(), out);
   }
   template <class T>
   static void GetStubOnAdapter(const std::string &id, Pektra::StubAdapter *adapter, Brask::Ref<T> &out) {
      Brask::Ref<Pektra::ManagedObject> made;
      MakeStub(Pektra::GetManagedType<T>(), id, adapter, made);
      T *typed = dynamic_cast<T *>(made.GetPtr());
      if (typed == nullptr) {
         const auto &actual = *made.GetPtr();
         Brask::ThrowTypeMismatchException(typeid(T), typeid(actual));
      }
      out = typed;
   }

   static void GetAboutInfo(Brask::Ref<Tamsk::AboutInfo> &out);
   static uint32_t GetHttpProxyPort();
   static const Pektra::Version *GetApiVersion();

   // The service objects of the last walk; each a counted copy, null when not found.
   static Brask::Ref<Tamsk::ServiceInstance> GetServiceInstance();
   static Brask::Ref<Tamsk::ServiceInstanceContent> GetServiceContent();
   static Brask::Ref<Tamsk::InternalServiceInstanceContent> GetInternalContent();
   static Brask::Ref<Tamsk::SessionManager> GetSessionManager();
   static Brask::Ref<Tamsk::PerformanceManager> GetPerfManager();
   static Brask::Ref<Tamsk::Datacenter> GetDatacenter();
   static Brask::Ref<Tamsk::Folder> GetVmFolder();
   static Brask::Ref<Tamsk::ComputeResource> GetComputeResource();
   static Brask::Ref<Tamsk::ResourcePool> GetResourcePool();
   static Brask::Ref<Tamsk::HostSystem> GetHost();
   static Brask::Ref<Tamsk::Host::ConfigManager> GetConfigManager();
   static Brask::Ref<Tamsk::Host::FirewallSystem> GetFirewallSystem();
   static Brask::Ref<Tamsk::Host::FirmwareSystem> GetFirmwareSystem();
   static Brask::Ref<Tamsk::Host::ServiceSystem> GetServiceSystem();
   static Brask::Ref<Tamsk::Host::DatastoreSystem> GetDatastoreSystem();
   static Brask::Ref<Tamsk::Host::MemoryManagerSystem> GetMemoryManager();
   static Brask::Ref<Tamsk::Host::SystemDebugManager> GetSystemDebugManager();
   static Brask::Ref<Tamsk::ServiceManager> GetServiceManager();
   static Brask::Ref<Tamsk::Host::FaultToleranceManager> GetFtManager();
   static Brask::Ref<Tamsk::Dvs::HostDistributedVirtualSwitchManager> GetDvsManager();
   static Brask::Ref<Tamsk::ProxyService> GetProxyService();
   static Brask::Ref<Tamsk::Vm::MetadataManager> GetVmMetadataManager();
   // Null clears it.
   static void SetDatastoreSystem(Tamsk::Host::DatastoreSystem *stub);

   // The process-wide locks ("HalCnx::Connect" 7, "HalCnx:Listener" 8) and task publisher; null
   // before the object is made.
   static ZarvMutex *GetConnectLock();
   static ZarvMutex *GetListenerLock();
   static Brask::Ref<TaskInfoPublisher> GetPublisher();
   static uint32_t GetServicePort();

   // One property of a managed object, read through the service's property collector on the
   // adapter; null when the object does not have it set.
   static Brask::Ref<Pektra::Any> ReadProperty(Pektra::StubAdapter *adapter, Tamsk::ServiceInstanceContent *content,
                                               Pektra::MoRef *object, const std::string &path);

   // The update loop: one filter per registered listener and one outstanding wait for updates,
   // whose result goes to the listeners by filter.
   static void RegisterListener(RavikHalPropertyListener *listener);
   static void UnregisterListener(RavikHalPropertyListener *listener);
   // Once per connection: the proxy endpoints, the publisher's registration, the filters, the first
   // wait.
   static bool StartListener();
   static bool IsListenerStarted();
   // The caller holds the listener lock.
   static void StartUpdates(bool force);
   static void StopUpdates();
   static void GetPropertyCollector(Brask::Ref<Pektra::Core::PropertyCollector> &out);
   // An invalid property in the filter is logged and leaves out untouched.
   static void CreateFilter(Pektra::Core::FilterSpec *spec, bool partialUpdates, Brask::Ref<Pektra::MoRef> &out);
   static void DestroyFilter(Pektra::MoRef *filter);
   static void SetMaxObjectUpdates(int32_t count);
   static int32_t GetMaxObjectUpdates();
   // The completion of a wait; error and result may each be null.
   static void OnWaitForUpdatesDone(Brask::Exception *error, Pektra::Any *result);
   // The caller holds the listener lock.
   static void ProcessUpdateSet(Pektra::Core::UpdateSet *updates);

   // Brings the connection up at start and back after every loss.
   class CalydMonitor : public Brask::ObjectImpl {
   public:
      CalydMonitor();
      static void Init();
      // Checks once, now, on the caller's thread.
      static bool Start();
      static void OnTimer();
      static void ScheduleReconnect();
      static void SetComponentHealthEnabled(bool enabled);
      // Tests see the component-health support's two calls through these; empty functions restore
      // the support's own.
      static void SetComponentHealthCalls(std::function<void()> startMonitoring, std::function<void()> connected);
      static Brask::Ref<CalydMonitor> Get();
      void Check();
      uint32_t GetFailureCount() const { return _failures; }

   private:
      bool _stop = false;
      uint32_t _failures = 0;
      int64_t _periodMicros;
   };

   // Keeps the host's reverse proxy forwarding the agent's SOAP adapter and object browser paths.
   static void UpdateProxyEndpoints(Tamsk::ProxyService *proxy);
   // Opens or closes the agent's firewall ruleset for its cluster ports.
   static bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort);

   [[noreturn]] static void ThrowHostNotReachable();
   [[noreturn]] static void ThrowHostCommunication();

private:
   static void CreateListenerFilter(HalCnxState::ListenerEntry &entry);
   // The caller holds the listener lock.
   static void WaitForUpdates();
   // Issues the next wait when the loop still runs; otherwise ends it.
   static void ContinueUpdates();
   // Ends the loop of this connection: flags and version cleared, and the completion of a wait
   // issued before is not taken for one of the next connection.
   static void ResetUpdates();
   static void CompleteWait(uint64_t generation, Brask::Exception *error, Pektra::Any *result);
   static void MakeStub(const Pektra::ManagedObjectType *type, const std::string &id, Pektra::StubAdapter *adapter,
                        Brask::Ref<Pektra::ManagedObject> &out);
};
