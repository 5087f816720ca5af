// The start of the agent's SOAP layer and the descriptions of its endpoints behind the host's
// reverse proxy.

#include "zarv/vask/ravik/ravikPektra.h"

#include <mutex>
#include <string>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/pektra/debugBrowseAdapter.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "vask/vaskTypes.h"
#include "zarv/common/workItems.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/agentEndpoints.h"
#include "zarv/vask/ravik/logsvcManager.h"
#include "zarv/common/processEntry.h"
#include "zarv/vask/ravik/ravikAccessChecker.h"
#include "zarv/vask/ravik/ravikAdapterServer.h"
#include "zarv/vask/ravik/ravikService.h"
#include "zarv/vask/ravik/ravikSessionAuthData.h"

using Brask::Ref;
using namespace Brask::Service;

namespace {

const char kServicePath[] = "/ravik";
const char kBrowserPath[] = "/mobravik";
const int32_t kDefaultSoapPort = 9089;
const int32_t kDefaultBrowserPort = 9090;

struct Layer {
   std::mutex mutex;
   Ref<Logger> logger;
   Ref<RavikAdapterServer> server;
   Ref<Pektra::Core::PropertyCollector> collector;
   Ref<RavikAccessChecker> checker;
   Ref<Pektra::DebugBrowseAdapter> browser;
   int32_t soapPort = kDefaultSoapPort;
   int32_t browserPort = kDefaultBrowserPort;
   // The next try of a SOAP port another process held; none once the layer stops.
   Ref<Brask::System::ScheduledItem> soapRetry;
   bool stopped = false;
};

// A SOAP port another process holds is tried again this often, as the cluster port is.
constexpr int64_t kSoapRetryMicros = 10 * 1000 * 1000;

Layer &GetLayer() {
   static Layer *layer = new Layer();
   return *layer;
}

Logger *LayerLogger() {
   Layer &layer = GetLayer();
   std::lock_guard<std::mutex> hold(layer.mutex);
   return layer.logger ? layer.logger.GetPtr() : GetDefaultLogger();
}

template <typename... Args>
void LogLayer(int level, const char *format, const Args &...args) {
   Brask::Service::LogIfEnabled(LayerLogger(), level, format, args...);
}

Ref<Tamsk::ProxyService::LocalServiceSpec> Endpoint(const char *serverNamespace, int32_t port, const char *accessMode) {
   Ref<Tamsk::ProxyService::LocalServiceSpec> spec(new Tamsk::ProxyService::LocalServiceSpec());
   spec->serverNamespace = std::string(serverNamespace);
   spec->accessMode = std::string(accessMode);
   spec->port = port;
   return spec;
}

int32_t ReadPort(int32_t fallback, const char *key) {
   int64_t value = ZarvConfig::GetLong(fallback, key);
   return value > 0 && value <= 65535 ? static_cast<int32_t>(value) : fallback;
}

// Binds the agent's API, in every version of its package, on the adapter.
void BindApi(Pektra::SoapAdapter *adapter) {
   adapter->RegisterPackage(Pektra::GetVersion("vask.version.version1")->GetPackageIndex());
}

bool ResolveServed(const std::string &moid, Ref<Pektra::ManagedObject> &out) {
   Ref<Brask::Object> found;
   if (!ZarvPektra::FindMoById(moid, found)) {
      return false;
   }
   out = dynamic_cast<Pektra::ManagedObject *>(found.GetPtr());
   return out.GetPtr() != nullptr;
}

// The browser's pages are for debugging: nobody is let past its root check.
bool RefuseRootAccess(Brask::Session *session) {
   Ref<Brask::SessionAuthData> auth;
   if (session != nullptr) {
      session->GetAuthData(auth);
   }
   if (dynamic_cast<RavikSessionAuthData *>(auth.GetPtr()) == nullptr) {
      LogLayer(kLogWarning, "[RavikAccessChecker] No auth data found for privileged operation");
   }
   return false;
}

void StartBrowser(Layer &layer, RavikAdapterServer *server, int32_t port) {
   try {
      Ref<Logger> logger = CreateLogger(Ref<Logger>(LayerLogger()), "DebugBrowser");
      Ref<Brask::System::ServerSocket> socket;
      ZarvPektra::CreateServerSocket(false, port, std::string(), socket);
      Ref<Pektra::DebugBrowseAdapter> browser;
      Pektra::CreateDebugBrowseAdapter(logger.GetPtr(), server, socket.GetPtr(),
                                       Pektra::GetVersion("vask.version.version1"), kBrowserPath, browser);
      Pektra::DebugBrowseRoots roots;
      if (Ref<RavikServiceImpl> service = RavikServiceImpl::Get()) {
         roots.emplace_back(service.GetPtr());
      }
      if (Ref<LogsvcManager> logs = LogsvcManager::GetInstance()) {
         roots.emplace_back(logs.GetPtr());
      }
      browser->Initialize(
         roots,
         [](const std::string &user, const std::string &password) {
            return RavikServiceImpl::MobLogin(user, password);
         },
         [](Brask::Session *) { RavikServiceImpl::MobLogout(); }, &ResolveServed, &RefuseRootAccess);
      browser->Start();
      {
         std::lock_guard<std::mutex> hold(layer.mutex);
         layer.browser = browser;
      }
      LogLayer(kLogInfo, "[RavikPektra] MOB started on port %1", port);
   } catch (const Brask::Exception &e) {
      LogLayer(kLogError, "[RavikPektra] Failed to start debug browsing service: %1", &e);
   }
}

}  // namespace

namespace ZarvPektra {

namespace {

// The endpoints as the host connection asks for them, through the interface room.
class LayerEndpoints : public Vask::AgentEndpoints, public Brask::ObjectImpl {
public:
   void MakeSoapAdapterServiceSpec(Ref<Tamsk::ProxyService::LocalServiceSpec> &out) override {
      ZarvPektra::MakeSoapAdapterServiceSpec(out);
   }
   void MakeDebugBrowserServiceSpec(Ref<Tamsk::ProxyService::LocalServiceSpec> &out) override {
      ZarvPektra::MakeDebugBrowserServiceSpec(out);
   }
};

}  // namespace

bool InitLayer() {
   Layer &layer = GetLayer();
   Vask::AgentEndpoints::Publish(Ref<Vask::AgentEndpoints>(new LayerEndpoints()));
   {
      std::lock_guard<std::mutex> hold(layer.mutex);
      layer.logger = GetDefaultLogger();
   }
   Ref<RavikAdapterServer> server;
   try {
      server = new RavikAdapterServer();
      if (!ZarvPektra::Init(server.GetPtr())) {
         throw Brask::InvalidStateException("The adapter server could not be installed");
      }
      Ref<Pektra::Core::PropertyCollector> collector;
      Pektra::PropertyCollectorInt::PropertyCollectorSingleton::Create("propertyCollector", server.GetPtr(), collector);
      RavikAdapterServer::DisconnectedCalls();
      Vask::SetMethodSetting(Pektra::GetManagedType<Pektra::Core::PropertyFilter>(), "destroy",
                             static_cast<uint32_t>(LroQueueKind::Blocker));
      std::lock_guard<std::mutex> hold(layer.mutex);
      layer.server = server;
      layer.collector = collector;
   } catch (const Brask::Exception &e) {
      if (Pektra::GetAdapterServer() == server.GetPtr() && server) {
         Pektra::SetAdapterServer(nullptr);
      }
      LogLayer(kLogError, "Failed to init PEKTRA layer: %1", &e);
      return false;
   }
   return true;
}

bool ReadPorts() {
   Layer &layer = GetLayer();
   int32_t soap = ReadPort(kDefaultSoapPort, "ravik.soapAdapterPort");
   int32_t browser = ReadPort(kDefaultBrowserPort, "ravik.mobPort");
   std::lock_guard<std::mutex> hold(layer.mutex);
   layer.soapPort = soap;
   layer.browserPort = browser;
   return true;
}

// The port is taken: the start goes on, the operator is told which port, setting and holder, and
// the listen is tried again until the port is free, so that no process that held it while the
// agent started keeps the API from it.
void SoapPortTaken(int32_t port, const Brask::Exception &e);

void TrySoapPort() {
   Layer &layer = GetLayer();
   int32_t port;
   {
      std::lock_guard<std::mutex> hold(layer.mutex);
      if (layer.stopped) {
         return;
      }
      layer.soapRetry = Ref<Brask::System::ScheduledItem>();
      port = layer.soapPort;
   }
   try {
      ZarvPektra::StartWebServices(port, -1, std::string(), kServicePath, &BindApi);
      LogLayer(kLogInfo, "Listening on the SOAP adapter port %1", port);
   } catch (const Brask::ResourceInUseException &e) {
      SoapPortTaken(port, e);
   } catch (const Brask::Exception &e) {
      LogLayer(kLogError, "Failed to start PEKTRA layer: %1", &e);
   }
}

void SoapPortTaken(int32_t port, const Brask::Exception &e) {
   const std::string holder = Brask::System::PortHolder(static_cast<uint32_t>(port));
   LogLayer(kLogError, "%1%2; tried again every %3 s",
            Vask::CannotListenLine("SOAP adapter", "ravik.soapAdapterPort", static_cast<uint32_t>(port),
                                   Brask::System::ListenFailureReason(e)),
            holder.empty() ? std::string() : ", held by " + holder, kSoapRetryMicros / 1000000);
   // What others' closed connections leave would keep the port a minute more: the next try finds
   // it free.
   if (const size_t ended = Brask::System::EndClosedConnections(static_cast<uint32_t>(port))) {
      LogLayer(kLogInfo, "Ended %1 closed connections that kept port %2 (TIME_WAIT)", ended, port);
   }
   Layer &layer = GetLayer();
   std::lock_guard<std::mutex> hold(layer.mutex);
   if (!layer.stopped && !layer.soapRetry) {
      ZarvUtil_ScheduleTimerWrapper([] { TrySoapPort(); }, kSoapRetryMicros, layer.soapRetry, false);
   }
}

bool StartLayer() {
   Layer &layer = GetLayer();
   Ref<RavikAdapterServer> server;
   Ref<Pektra::Core::PropertyCollector> collector;
   int32_t soapPort;
   int32_t browserPort;
   {
      std::lock_guard<std::mutex> hold(layer.mutex);
      server = layer.server;
      collector = layer.collector;
      soapPort = layer.soapPort;
      browserPort = layer.browserPort;
   }
   try {
      if (!server) {
         throw Brask::NotInitializedException("The PEKTRA layer is not initialized");
      }
      Ref<RavikAccessChecker> checker;
      RavikAccessChecker::Create(true, checker);
      server->AddValidator(checker.GetPtr());
      {
         std::lock_guard<std::mutex> hold(layer.mutex);
         layer.checker = checker;
      }
      {
         std::lock_guard<std::mutex> hold(layer.mutex);
         layer.stopped = false;
      }
      try {
         ZarvPektra::StartWebServices(soapPort, -1, std::string(), kServicePath, &BindApi);
      } catch (const Brask::ResourceInUseException &e) {
         SoapPortTaken(soapPort, e);
      }
      ZarvPektra::RegisterMo(dynamic_cast<Pektra::ManagedObject *>(collector.GetPtr()));
      if (!ZarvConfig::GetBool(false, "ravik.enableDebugBrowse")) {
         return true;
      }
   } catch (const Brask::Exception &e) {
      LogLayer(kLogError, "Failed to start PEKTRA layer: %1", &e);
      return false;
   }
   StartBrowser(layer, server.GetPtr(), browserPort);
   return true;
}

void StopLayer() {
   Layer &layer = GetLayer();
   Ref<Pektra::DebugBrowseAdapter> browser;
   Ref<RavikAdapterServer> server;
   Ref<Pektra::Core::PropertyCollector> collector;
   Ref<RavikAccessChecker> checker;
   Ref<Brask::System::ScheduledItem> retry;
   {
      std::lock_guard<std::mutex> hold(layer.mutex);
      layer.stopped = true;
      retry.Swap(layer.soapRetry);
      browser.Swap(layer.browser);
      server.Swap(layer.server);
      collector.Swap(layer.collector);
      checker.Swap(layer.checker);
   }
   if (retry) {
      retry->Cancel();
   }
   if (browser) {
      browser->Stop();
   }
   if (collector) {
      ZarvPektra::UnregisterMo(dynamic_cast<Pektra::ManagedObject *>(collector.GetPtr()));
   }
   ZarvPektra::StopWebServices();
}

void MakeSoapAdapterServiceSpec(Ref<Tamsk::ProxyService::LocalServiceSpec> &out) {
   out = Endpoint(kServicePath, GetSoapAdapterPort(),
                  ZarvConfig::GetBool(true, "ravik.useSsl") ? "httpsOnly" : "httpAndHttps");
}

void MakeDebugBrowserServiceSpec(Ref<Tamsk::ProxyService::LocalServiceSpec> &out) {
   out = Endpoint(kBrowserPath, GetDebugBrowserPort(), "httpsWithRedirect");
}

int32_t GetSoapAdapterPort() {
   Layer &layer = GetLayer();
   std::lock_guard<std::mutex> hold(layer.mutex);
   return layer.soapPort;
}

int32_t GetDebugBrowserPort() {
   Layer &layer = GetLayer();
   std::lock_guard<std::mutex> hold(layer.mutex);
   return layer.browserPort;
}

Ref<RavikAdapterServer> GetRavikAdapterServer() {
   Layer &layer = GetLayer();
   std::lock_guard<std::mutex> hold(layer.mutex);
   return layer.server;
}

bool IsDebugBrowserStarted() {
   Layer &layer = GetLayer();
   std::lock_guard<std::mutex> hold(layer.mutex);
   return layer.browser.GetPtr() != nullptr;
}

}  // namespace ZarvPektra
