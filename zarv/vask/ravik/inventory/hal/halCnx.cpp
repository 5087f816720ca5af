// The host-agent connection: version discovery, the stub adapter, the local-ticket login and the
// credential check of the agent's own login.

#include "zarv/vask/ravik/inventory/hal/halCnx.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "tamsk/lib/brask/http/userAgent.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/pektra/soapStubAdapter.h"
#include "tamsk/lib/pektra/versionDiscovery.h"
#include "zarv/common/zarvCertificate.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using HalCnxState::LoopbackHost;

namespace HalCnxState {

State &Get() {
   static State *state = [] {
      auto *made = new State();
      made->connectLock = new ZarvMutex("HalCnx::Connect", 7);
      made->listenerLock = new ZarvMutex("HalCnx:Listener", 8);
      return made;
   }();
   return *state;
}

Brask::Service::Logger *Logger() {
   static Ref<Brask::Service::Logger> logger = Brask::Service::CreateLogger("HalCnx");
   return logger.GetPtr();
}

ZarvSummedLines &TimeOutLines() {
   // Made once and kept to the end of the process: its interval's timer may still run then. The
   // agent tries again every few seconds, and each try that stalls takes a handshake's time-out:
   // a line a few minutes is enough to say where to look.
   static auto *lines = new Ref<ZarvSummedLines>(Brask::MakeRef<ZarvSummedLines>(
      Logger(),
      std::vector<ZarvSummedLines::Kind>{
         {kLogError, "handshakes or logins with the host-management service timed out"}},
      kTimeOutLinesMicros));
   return **lines;
}

void NoteTimeOut(uint32_t port, const char *step, const Brask::Exception &failure, int64_t startedMicros,
                 int64_t limitMicros) {
   const bool timedOut = dynamic_cast<const Brask::TimeoutException *>(&failure) != nullptr ||
                         dynamic_cast<const Brask::Ssl::SSLHandshakeTimeoutException *>(&failure) != nullptr ||
                         (limitMicros >= 0 && Brask::System::GetMonotonicMicros() - startedMicros >= limitMicros);
   if (!timedOut) {
      return;
   }
   const std::string address = std::string(LoopbackHost()) + ":" + std::to_string(port);
   if (TimeOutLines().Note(0, address)) {
      Log(Logger(), kLogError,
          "The host-management service at %1 did not complete a handshake or a login within the time-out (%2)", address,
          step);
   }
}

}  // namespace HalCnxState

namespace {

using HalCnxState::Get;

const char kServicePath[] = "/sdk/tamskService";
constexpr size_t kTicketMax = 512;
// "ravik.loginCheckTimeoutSecs": how long one call of a login's check may wait.
constexpr int64_t kDefaultLoginCheckTimeoutSecs = 10;

// The host-agent API version the agent speaks: the newest of its namespace.
const Pektra::Version *BuiltInVersion() { return Pektra::GetVersion("tamsk.version.v7_0"); }

// The TLS connection to the loop-back host on the port, trusted only when it presents the agent's own
// certificate. An agent without its thumbprint would pin nothing and so trust any peer: it gets no
// connection (null, logged).
Ref<Brask::Http::ConnectionSpec> PinnedLoopbackSpec(uint32_t port) {
   const std::string thumbprint = ZarvCommon::GetCertificateThumbprint();
   if (thumbprint.empty()) {
      Log(HalCnxState::Logger(), kLogError, "Failed to discover version: %1",
          "the agent's certificate thumbprint is not known");
      return Ref<Brask::Http::ConnectionSpec>();
   }
   Ref<Brask::Http::ConnectionSpec> tcp;
   Brask::Http::CreateTCPConnectionSpec(LoopbackHost(), static_cast<int32_t>(port), false, {}, tcp);
   Ref<Brask::Http::ConnectionSpec> tls;
   Brask::Http::CreateSSLConnectionSpec(tcp.GetPtr(), ZarvCommon::GetClientSslContext().GetPtr(), LoopbackHost(),
                                        thumbprint, tls);
   return tls;
}

// A login's check names its port, and anyone may ask for one: only a check on the port that the
// agent knows as its service's says that the service did not answer.
void NoteLoginCheckTimeOut(uint32_t port, const Brask::Exception &failure, int64_t startedMicros, int64_t limitMicros) {
   HalCnxState::State &state = HalCnxState::Get();
   uint32_t known;
   {
      ZarvMutexHold hold(state.connectLock.GetPtr());
      known = state.servicePort;
   }
   if (port == known) {
      HalCnxState::NoteTimeOut(port, "login check", failure, startedMicros, limitMicros);
   }
}

// Zeroes the ticket buffer whatever way the read ends.
class TicketBuffer {
public:
   TicketBuffer() { _bytes.fill(0); }
   ~TicketBuffer() { Wipe(); }
   char *Data() { return _bytes.data(); }
   void Wipe() {
      volatile char *p = _bytes.data();
      for (size_t i = 0; i < _bytes.size(); ++i) {
         p[i] = 0;
      }
   }

private:
   std::array<char, kTicketMax> _bytes;
};

}  // namespace

HalCnx::HalCnx() {
   // The locks come with the state.
   HalCnxState::State &state = Get();
   HalCnxState::Logger();
   Ref<TaskInfoPublisher> publisher(new RavikTaskInfoPublisher());
   Brask::AtomicStore(state.publisher, publisher);
   CalydMonitor::Init();
}

HalCnx::~HalCnx() = default;

bool HalCnx::GetStubAdapter(Ref<Pektra::StubAdapter> &out) {
   HalCnxState::State &state = Get();
   ZarvMutexHold hold(state.connectLock.GetPtr());
   if (!state.clientAdapter) {
      return false;
   }
   out = state.clientAdapter.GetPtr();
   return true;
}

bool HalCnx::IsConnected() { return Get().connected.load(); }

void HalCnx::SetConnected(bool connected) { Get().connected.store(connected); }

ZarvMutex *HalCnx::GetConnectLock() { return Get().connectLock.GetPtr(); }
ZarvMutex *HalCnx::GetListenerLock() { return Get().listenerLock.GetPtr(); }
Ref<TaskInfoPublisher> HalCnx::GetPublisher() { return Brask::AtomicSnapshot(Get().publisher); }
const Pektra::Version *HalCnx::GetApiVersion() { return Get().apiVersion.load(); }

uint32_t HalCnx::GetServicePort() {
   HalCnxState::State &state = Get();
   ZarvMutexHold hold(state.connectLock.GetPtr());
   return state.servicePort;
}

bool HalCnx::CreateStubAdapter(Brask::Http::ConnectionSpec *given, Ref<Pektra::StubAdapter> &out) {
   HalCnxState::State &state = Get();
   Brask::Service::Logger *logger = HalCnxState::Logger();
   Ref<Brask::Http::ConnectionSpec> spec(given);
   uint32_t port = 0;
   if (!spec) {
      {
         ZarvMutexHold hold(state.connectLock.GetPtr());
         if (state.cachedHost == LoopbackHost() && state.cachedPort == state.servicePort && state.clientAdapter) {
            out = state.clientAdapter.GetPtr();
            return true;
         }
         if (state.clientAdapter) {
            state.clientAdapter->Reset();
            state.clientAdapter = nullptr;
         }
         state.cachedHost = LoopbackHost();
         state.cachedPort = state.servicePort;
         port = state.servicePort;
      }
      LogIfEnabled(logger, kLogVerbose, "Creating temporary connect spec: %1:%2", LoopbackHost(), port);
      spec = PinnedLoopbackSpec(port);
      if (!spec) {
         return false;
      }
   }
   Ref<Brask::Http::UserAgent> agent;
   Brask::Http::CreateUserAgent(spec.GetPtr(), agent);
   const Pektra::Version *version = nullptr;
   const int64_t started = Brask::System::GetMonotonicMicros();
   try {
      version = Pektra::DiscoverVersion(agent.GetPtr(), BuiltInVersion());
   } catch (const Brask::Exception &e) {
      Log(logger, kLogError, "Failed to discover version: %1", e.GetMessage());
      if (!given) {
         // The discovery reports every failure alike: one that took the whole handshake time ran out of it.
         HalCnxState::NoteTimeOut(port, "version discovery", e, started, Brask::Ssl::GetHandshakeTimeoutUs());
      }
      return false;
   }
   state.apiVersion.store(version);
   if (version == nullptr) {
      Log(logger, kLogWarning, "Could not resolve version for connecting to calyd");
      return false;
   }
   ZarvMutexHold hold(state.connectLock.GetPtr());
   LogIfEnabled(logger, kLogVerbose, "Connecting to calyd with version %1", version->GetName());
   Ref<Pektra::SoapStubAdapterImpl> soap;
   Pektra::CreateSoapStubAdapterForPath(agent.GetPtr(), kServicePath, version, Brask::Service::GetDefaultLogger(),
                                        nullptr, {}, soap);
   Ref<RavikClientAdapter> client(new RavikClientAdapter(soap.GetPtr()));
   out = client.GetPtr();
   state.clientAdapter = client;
   return true;
}

bool HalCnx::AcquireLocalTicket(Tamsk::SessionManager *sessionManager, std::string &userName, std::string &password) {
   Brask::Service::Logger *logger = HalCnxState::Logger();
   try {
      Ref<Tamsk::SessionManager::LocalTicket> ticket;
      sessionManager->AcquireLocalTicket(userName, ticket);
      if (!ticket) {
         throw Brask::InvalidArgumentException("no local ticket");
      }
      Ref<Brask::Reader> file;
      Brask::System::GetSystemFactory()->CreateFileReader(ticket->passwordFilePath, &file);
      TicketBuffer buffer;
      size_t total = 0;
      try {
         while (total < kTicketMax) {
            int32_t n = file->Read(buffer.Data() + total, static_cast<int32_t>(kTicketMax - total));
            if (n <= 0) {
               break;
            }
            total += static_cast<size_t>(n);
         }
      } catch (...) {
         file->Close();
         throw;
      }
      file->Close();
      if (total == 0) {
         Log(logger, kLogError, "Empty ticket file: %1", ticket->passwordFilePath);
         return false;
      }
      password.assign(buffer.Data(), total);
      buffer.Wipe();
      userName = ticket->userName;
      return true;
   } catch (const Brask::Exception &e) {
      Log(logger, kLogError, "Failed to get a local ticket for %1: %2", userName, e.GetMessage());
      return false;
   }
}

void HalCnx::Login(Pektra::StubAdapter *adapter, Tamsk::ServiceInstanceContent *content, std::string &userName,
                   const std::string &password) {
   if (content == nullptr || !content->sessionManager) {
      ThrowHostCommunication();
   }
   Ref<Tamsk::SessionManager> sessionManager;
   GetStubOnAdapter<Tamsk::SessionManager>(content->sessionManager->GetId(), adapter, sessionManager);
   Pektra::Optional<std::string> locale{std::string()};
   Ref<Tamsk::UserSession> session;
   sessionManager->Login(userName, password, locale, session);
   if (session && !session->userName.empty()) {
      userName = session->userName;
   }
}

bool HalCnx::LoginLocal() {
   HalCnxState::State &state = Get();
   Brask::Service::Logger *logger = HalCnxState::Logger();
   Ref<Pektra::StubAdapter> temporary;
   if (!CreateStubAdapter(nullptr, temporary)) {
      return false;
   }
   std::string userName = "zarvuser";
   std::string password;
   // The ticket lives only for the two logins, whichever way this ends.
   struct Wipe {
      std::string &text;
      ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
   } wipe{password};
   Ref<Tamsk::ServiceInstanceContent> content;

   Ref<Tamsk::ServiceInstance> instance;
   GetStub<Tamsk::ServiceInstance>("ServiceInstance", instance);
   instance->RetrieveServiceContent(content);
   if (!content || !content->sessionManager) {
      ThrowHostCommunication();
   }
   // The direct endpoint is read through the collector of this content.
   Brask::AtomicStore(state.serviceContent, content);
   Ref<Tamsk::SessionManager> sessionManager;
   GetStub<Tamsk::SessionManager>(content->sessionManager->GetId(), sessionManager);
   LogIfEnabled(logger, kLogVerbose, "Logging in with local ticket for %1", userName);
   if (!AcquireLocalTicket(sessionManager.GetPtr(), userName, password)) {
      return false;
   }
   if (ZarvConfig::GetBool(true, "ravik.CalydCnxBypassProxy")) {
      Login(temporary.GetPtr(), content.GetPtr(), userName, password);
      Ref<Brask::Http::ConnectionSpec> direct;
      GetSdkServiceSpec(temporary.GetPtr(), direct);
      sessionManager->Logout();
      Ref<Pektra::StubAdapter> current;
      if (!CreateStubAdapter(direct.GetPtr(), current)) {
         return false;
      }
      std::fill(password.begin(), password.end(), '\0');
      if (!AcquireLocalTicket(sessionManager.GetPtr(), userName, password)) {
         return false;
      }
      Login(current.GetPtr(), content.GetPtr(), userName, password);
   } else {
      // Through the reverse proxy: the ticket's login on the temporary adapter, which stays current.
      Login(temporary.GetPtr(), content.GetPtr(), userName, password);
   }
   return RetrieveServiceObjects();
}

bool HalCnx::GetSdkServiceSpec(Pektra::StubAdapter *adapter, Ref<Brask::Http::ConnectionSpec> &out) {
   HalCnxState::State &state = Get();
   Brask::Service::Logger *logger = HalCnxState::Logger();
   if (state.apiVersion.load() == nullptr) {
      return false;
   }
   try {
      Ref<Tamsk::ServiceInstance> instance;
      GetStubOnAdapter<Tamsk::ServiceInstance>("ServiceInstance", adapter, instance);
      Ref<Tamsk::InternalServiceInstanceContent> internal;
      instance->RetrieveInternalContent(internal);
      if (!internal || !internal->proxyService) {
         Log(logger, kLogError, "Couldn't find sdk service");
         return false;
      }
      Ref<Tamsk::ServiceInstanceContent> content = Brask::AtomicSnapshot(state.serviceContent);
      if (!content) {
         instance->RetrieveServiceContent(content);
      }
      Ref<Pektra::Any> value = ReadProperty(adapter, content.GetPtr(), internal->proxyService.GetPtr(), "endpointList");
      auto *endpoints = dynamic_cast<Pektra::DataArray<Tamsk::ProxyService::ServiceSpec> *>(value.GetPtr());
      for (uint32_t i = 0; endpoints != nullptr && i < endpoints->GetLength(); ++i) {
         Tamsk::ProxyService::ServiceSpec *endpoint = endpoints->Get(i);
         if (endpoint == nullptr || endpoint->serverNamespace != "/sdk") {
            continue;
         }
         if (auto *pipe = dynamic_cast<Tamsk::ProxyService::NamedPipeServiceSpec *>(endpoint)) {
            Brask::Http::CreateNamedPipeConnectionSpec(pipe->pipeName, false, out);
         } else if (auto *local = dynamic_cast<Tamsk::ProxyService::LocalServiceSpec *>(endpoint)) {
            Brask::Http::CreateTCPConnectionSpec(LoopbackHost(), local->port, false, {}, out);
         } else {
            Log(logger, kLogError, "calyd tamsk service has unsupported service spec");
            return false;
         }
         return true;
      }
      Log(logger, kLogError, "Couldn't find sdk service");
      return false;
   } catch (const Brask::Exception &e) {
      Log(logger, kLogError, "Failed to retrieve sdk service spec: %1", e.GetMessage());
      return false;
   }
}

void HalCnx::Disconnect() {
   HalCnxState::State &state = Get();
   if (state.clientAdapter) {
      state.clientAdapter->Reset();
      state.clientAdapter = nullptr;
   }
   ClearServiceObjects();
   state.apiVersion.store(nullptr);
   state.cachedPort = HalCnxState::kNoCachedPort;
}

void HalCnx::Disconnected() {
   HalCnxState::State &state = Get();
   Ref<TaskInfoPublisher> publisher = GetPublisher();
   if (publisher) {
      publisher->SetAdapter(nullptr);
      if (auto *listener = dynamic_cast<RavikHalPropertyListener *>(publisher.GetPtr())) {
         UnregisterListener(listener);
      }
   } else {
      Log(HalCnxState::Logger(), kLogError, "Disconnected] Unexpected nullptr value for _publisher");
   }
   // The update state is reset before the connect lock is taken: the loop takes the connect lock
   // under the listener lock, never the other way round.
   ResetUpdates();
   ZarvMutexHold hold(state.connectLock.GetPtr());
   Disconnect();
}

bool HalCnx::Authenticate(const std::string &userName, const std::string &password, uint32_t port,
                          bool &administrator) {
   HalCnxState::State &state = Get();
   administrator = false;
   Ref<Brask::Http::ConnectionSpec> spec = PinnedLoopbackSpec(port);
   if (!spec) {
      return false;
   }
   Ref<Brask::Http::UserAgent> agent;
   Brask::Http::CreateUserAgent(spec.GetPtr(), agent);
   Ref<Pektra::ServiceUserAgent> service(new Pektra::ServiceUserAgent(agent.GetPtr(), kServicePath));
   // The caller names the port, and a port that accepts and never answers would hold the caller's
   // operation thread for as long as a call may wait: every call of the check, the connect and
   // handshake of the first included, has a short time of its own.
   Pektra::SoapStubAdapterTimeouts timeouts;
   timeouts.blockingTimeoutMicros =
      std::max<int64_t>(1, ZarvConfig::GetLong(kDefaultLoginCheckTimeoutSecs, "ravik.loginCheckTimeoutSecs")) * 1000000;
   // The check's adapter lives for its few calls: a keep-alive check of the service would only
   // open a second connection per login and, cut short by the reset at the end, write a failed
   // connect for every refused login of a flood.
   timeouts.pingIntervalMicros = -1;
   Pektra::SoapStubAdapterConnectionSpec selection;
   const int64_t started = Brask::System::GetMonotonicMicros();
   try {
      selection = Pektra::NegotiateConnectionSpec(BuiltInVersion()->GetPackageIndex(), service.GetPtr(),
                                                  Brask::Service::GetDefaultLogger(), timeouts);
   } catch (const Brask::InvalidArgumentException &) {
      Log(Brask::Service::GetDefaultLogger(), kLogError, "Version selection failed");
      return false;
   } catch (const Brask::Exception &e) {
      NoteLoginCheckTimeOut(port, e, started, timeouts.blockingTimeoutMicros.value_or(-1));
      throw;
   }
   Ref<Pektra::SoapStubAdapterImpl> adapter;
   if (selection.state == Pektra::SoapStubAdapterConnectionSpec::kNegotiated) {
      Pektra::CreateSoapStubAdapterFromSpec(selection, nullptr, timeouts, adapter);
   } else {
      Pektra::CreateSoapStubAdapterForPath(agent.GetPtr(), kServicePath, BuiltInVersion(),
                                           Brask::Service::GetDefaultLogger(), nullptr, timeouts, adapter);
   }
   try {
      Ref<Tamsk::ServiceInstance> instance;
      GetStubOnAdapter<Tamsk::ServiceInstance>("ServiceInstance", adapter.GetPtr(), instance);
      Ref<Tamsk::ServiceInstanceContent> content;
      instance->RetrieveServiceContent(content);
      std::string user = userName;
      Login(adapter.GetPtr(), content.GetPtr(), user, password);
      Ref<Pektra::Any> roles =
         ReadProperty(adapter.GetPtr(), content.GetPtr(), content->rootFolder.GetPtr(), "effectiveRole");
      if (auto *list = dynamic_cast<Pektra::Array<int32_t> *>(roles.GetPtr())) {
         for (int32_t role : list->GetValues()) {
            administrator = administrator || role == -1;
         }
      }
      Ref<Tamsk::SessionManager> sessionManager;
      GetStubOnAdapter<Tamsk::SessionManager>(content->sessionManager->GetId(), adapter.GetPtr(), sessionManager);
      sessionManager->Logout();
      adapter->Reset();
   } catch (const Brask::Exception &e) {
      adapter->Reset();
      NoteLoginCheckTimeOut(port, e, started, -1);
      throw;
   }
   {
      ZarvMutexHold hold(state.connectLock.GetPtr());
      state.servicePort = port;
   }
   LogIfEnabled(HalCnxState::Logger(), kLogVerbose, "Authenticate succeeded: userName=%1", userName);
   return true;
}
