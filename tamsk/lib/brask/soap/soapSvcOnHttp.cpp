/*
 * Serves SOAP over an HTTP service: POSTs go to a SOAP request handler, GETs get an instance
 * document or a file below a WSDL root. The service object installs its inner request handler as
 * the HTTP default on construction, takes the SOAP handler later through SetRequestHandler, and
 * applies session settings in Start before the HTTP service runs. A POST passes through session
 * lookup and is then wrapped into a request and a reply object for the SOAP handler. A GET is
 * tried as a service state request first and only then resolved to a file, with real paths
 * deciding whether the root contains it. Stop drops the service and the handler for good.
 */
#include "tamsk/lib/brask/soap/soapSvcOnHttp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/uuid/uuid.h"
#include "tamsk/lib/brask/http/strangerLines.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/service.h"

namespace Brask {
namespace Soap {
namespace {

const char *const kSessionCookie = "velmor_soap_session";
const char *const kClientCookie = "velmor_client";

// A null configuration falls back to the application's. The result is still null when there is no
// application, so callers check it.
Service::Config *ConfigOrApplication(Service::Config *config) {
   if (config == nullptr && Service::GetApp() != nullptr) {
      return Service::GetApp()->GetConfig();
   }
   return config;
}

// The real path, or empty when there is none.
std::string RealPath(const std::string &path) {
   char resolved[PATH_MAX];
   if (::realpath(path.c_str(), resolved) == nullptr) {
      return std::string();
   }
   return resolved;
}

// stat follows symbolic links, so a link to a directory counts as one. A path that does not exist,
// the empty path included, gives false.
bool IsDirectory(const std::string &path) {
   struct stat info;
   return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A segment ".." anywhere, or a NUL byte, means the path tries to leave the root.
bool ClimbsOut(const std::string &path) {
   if (path.find('\0') != std::string::npos) {
      return true;
   }
   size_t start = 0;
   // Only a whole segment counts: "a/../b" is refused at its second segment, while "a..b/c"
   // passes. The bound includes the size, so a path ending in a slash checks one last empty
   // segment and stops.
   while (start <= path.size()) {
      size_t slash = path.find('/', start);
      size_t end = slash == std::string::npos ? path.size() : slash;
      if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
         return true;
      }
      if (slash == std::string::npos) {
         break;
      }
      start = slash + 1;
   }
   return false;
}

// Both paths must already be resolved. The character after the prefix has to be a slash, so with
// root "/w" the path "/w/a" is inside but "/wx/a" is not; a root that ends in a slash, such as "/"
// itself, needs no further one. The root is not under itself.
bool UnderRoot(const std::string &path, const std::string &root) {
   return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          (root.back() == '/' || path[root.size()] == '/');
}

}  // namespace

SoapRequestImpl::SoapRequestImpl(Service::Logger *logger, Http::Request *request, Value soapAction, Value userAgent,
                                 Value clientCookie)
    : _logger(logger),
      _request(request),
      _soapAction(std::move(soapAction)),
      _userAgent(std::move(userAgent)),
      _clientCookie(std::move(clientCookie)) {}

// A null out only asks whether the value was there. An absent value leaves the caller's string
// untouched.
bool SoapRequestImpl::Copy(const Value &value, std::string *out) {
   if (value.present && out != nullptr) {
      *out = value.text;
   }
   return value.present;
}

// There is one slot for the completion, so a second read may start only once the first has
// completed. The captured reference keeps this object alive until then, even if the caller lets go
// of it.
void SoapRequestImpl::AsyncRead(char *buffer, int64_t length, const SoapReadCompletion &done) {
   _done = done;
   Ref<SoapRequestImpl> self(this);
   _request->AsyncRead(buffer, length, [self](Http::Request *, Exception *error, int64_t count) {
      // The completion is moved out and the slot emptied before the call, because the completion
      // may itself start the next read, which fills the slot again. Emptying it afterwards would
      // lose that one.
      SoapReadCompletion call = std::move(self->_done);
      self->_done = nullptr;
      if (call) {
         call(self.GetPtr(), error, count);
      }
   });
}

SoapSvcOnHttpImpl::RequestHandlerImpl::RequestHandlerImpl(Service::Logger *logger, const std::string &wsdlRoot,
                                                          Service::Config *config, Http::HttpSessionMap *sessions)
    : Http::RequestHandlerMixin(logger ? logger : Service::GetDefaultLogger()),
      _handlerLogger(logger ? logger : Service::GetDefaultLogger()),
      _wsdlRoot(wsdlRoot),
      _sessions(sessions) {
   config = ConfigOrApplication(config);
   Ref<Service::Config::View> view;
   // Without a configuration or a "brask/soap" view, chunking stays at its default of on.
   if (config != nullptr && config->GetView("brask/soap", view)) {
      view->GetBool("enableChunkedResponses", _chunkedResponses);
   }
   Service::Log(_handlerLogger, Service::kLogInfo, "enableChunkedResponses: %1", _chunkedResponses);
   char *id = UUID_CreateRandom();
   // The document is built once, so its instance id stays the same for the life of this handler
   // and differs between handlers. The id is a C string owned here, released once it has been
   // formatted into the text.
   _serviceState =
      FormatToString("<?xml version=\"1.0\" encoding=\"UTF-8\"?><service><instanceId>%1</instanceId></service>", id);
   std::free(id);
}

int SoapSvcOnHttpImpl::RequestHandlerImpl::Resolve(Http::Request *request, Http::Response *response,
                                                   Ref<Session> &session) {
   // The process-wide map is looked up at each request and not stored, so _sessions stays null
   // when none was given.
   Http::HttpSessionMap *map = _sessions ? _sessions.GetPtr() : Http::GetHttpSessionMap();
   return map->ResolveSession(request, kSessionCookie, response, session);
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::HandlePost(Http::Request *request, Http::Response *response) {
   response->SetCacheable(false);
   response->SetContentType("text/xml", "utf-8");
   if (_chunkedResponses && request->GetVersion() > 0x10F) {
      response->EnableChunking();
   }
   Ref<Session> session;
   // -1 means no session could be had, for instance at the session limit, and the caller has to
   // send the error itself.
   if (Resolve(request, response, session) == -1) {
      response->SendError(Http::GetHttpStatus(503));
      return;
   }
   // The local reference keeps the SOAP handler alive through the call even if another one is set
   // meanwhile.
   Ref<SoapRequestHandler> handler = _soapHandler;
   if (!handler) {
      // Nobody to dispatch to yet: the service is up but cannot serve calls.
      response->SendError(Http::GetHttpStatus(503));
      return;
   }
   SoapRequestImpl::Value agent, action, client;
   agent.present = request->GetHeader("User-Agent", agent.text);
   Ref<Http::Cookie> cookie;
   if (request->GetCookie(kClientCookie, cookie)) {
      client.text = cookie->GetValue();
   }
   // The client cookie counts as present even when the request had none, so GetClientCookie
   // answers true with an empty string. The agent and the action are present only when their
   // headers were sent.
   client.present = true;
   action.present = request->GetHeader("SOAPAction", action.text);
   Ref<HttpReplyImpl> reply(new HttpReplyImpl(response, _handlerLogger.GetPtr()));
   Ref<SoapRequestImpl> soapRequest(new SoapRequestImpl(_handlerLogger.GetPtr(), request, action, agent, client));
   std::string context;
   handler->HandleRequest(soapRequest.GetPtr(), reply.GetPtr(), session.GetPtr(), &context);
}

bool SoapSvcOnHttpImpl::RequestHandlerImpl::AnswerServiceState(Http::Request *request, Http::Response *response) {
   if (_serviceState.empty()) {
      return false;
   }
   // The query or fragment is cut off before the ending is compared. For "/service?x" p is 8 and
   // the 8 characters before it are "/service"; for "/sdk/service" p is 12 and the comparison
   // starts at 4. The check for p below 8 keeps that subtraction from wrapping around.
   std::string uri = request->GetUri();
   size_t p = uri.find_first_of("?#");
   if (p == std::string::npos) {
      p = uri.size();
   }
   if (p < 8 || uri.compare(p - 8, 8, "/service") != 0) {
      return false;
   }
   Ref<Session> session;
   // The result is not looked at, so the document is served even when no session could be had.
   Resolve(request, response, session);
   response->SetContentType("text/xml", "utf-8");
   response->SetCacheable(false);
   response->SetContentLength(static_cast<int64_t>(_serviceState.size()));
   response->Write(_serviceState.data(), static_cast<int32_t>(_serviceState.size()));
   if (_handlerLogger->level >= Service::kLogVerbose) {
      Service::Log(_handlerLogger, Service::kLogVerbose, "Responded to service state request");
   }
   return true;
}

std::string SoapSvcOnHttpImpl::RequestHandlerImpl::ResolveFile(const std::string &uri) const {
   std::string name = uri;
   if (EndsWith(name, "?wsdl")) {
      // Turns the question mark into a dot: "/sdk/tamsk?wsdl" names the file "/sdk/tamsk.wsdl".
      // The match is case-sensitive, and other queries stay part of the file name.
      name[name.size() - 5] = '.';
   }
   std::string path = _wsdlRoot + "/" + name;
   if (ClimbsOut(path)) {
      return std::string();
   }
   std::string root = RealPath(_wsdlRoot);
   std::string real = RealPath(path);
   // The real paths decide, so a symbolic link cannot lead out of the root either.
   if (root.empty() || real.empty() || IsDirectory(real) || !UnderRoot(real, root)) {
      return std::string();
   }
   return real;
}

void SoapSvcOnHttpImpl::RequestHandlerImpl::HandleGet(Http::Request *request, Http::Response *response) {
   if (AnswerServiceState(request, response)) {
      return;
   }
   if (_wsdlRoot.empty()) {
      // Said for whoever asks, as often as it asks: summed with the other refused requests.
      if (Http::NoteStrangerLine(Http::StrangerLine::kRefusedRequest, Http::PeerAddress(request))) {
         Service::Log(_handlerLogger, Service::kLogWarning, "Empty WSDL root, failing");
      }
      response->SendError(Http::GetHttpStatus(501));
      return;
   }
   std::string file = ResolveFile(request->GetUri());
   // A name that resolves to nothing, a file that cannot be opened and a failing fstat all end in
   // the same 404.
   int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
   struct stat info;
   if (fd < 0 || ::fstat(fd, &info) != 0) {
      if (fd >= 0) {
         ::close(fd);
      }
      response->SendError(Http::GetHttpStatus(404));
      return;
   }
   try {
      response->SetCacheable(false);
      response->SetContentType("text/xml", "utf-8");
      // The length comes from the open descriptor, so it belongs to the very file that is read
      // below.
      response->SetContentLength(static_cast<int64_t>(info.st_size));
      if (_chunkedResponses && request->GetVersion() > 0x10F) {
         response->EnableChunking();
      }
      char buffer[1024];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
         response->Write(buffer, static_cast<int32_t>(n));
      }
      if (n < 0) {
         ThrowLastSystemError();
      }
      // An empty file never enters the loop and so never writes, which leaves completing the
      // response to this call.
      if (info.st_size == 0) {
         response->Complete();
      }
   } catch (...) {
      ::close(fd);
      // The descriptor has no owner that would close it, so it is closed here before the exception
      // travels on.
      throw;
   }
   ::close(fd);
}

SoapSvcOnHttpImpl::SoapSvcOnHttpImpl(Service::Logger *logger, Http::HttpSvc *service, const std::string &wsdlRoot,
                                     Service::Config *config, Http::HttpSessionMap *sessions)
    : _service(service),
      _handler(new RequestHandlerImpl(logger, wsdlRoot, config, sessions)),
      _config(config),
      _sessions(sessions) {
   // From here on the HTTP service sends its requests to the handler. Until SetRequestHandler is
   // called, POSTs are answered with 503, while GETs are already served.
   _service->SetDefaultRequestHandler(_handler.GetPtr());
}

void SoapSvcOnHttpImpl::SetRequestHandler(SoapRequestHandler *handler) { _handler->SetSoapRequestHandler(handler); }

void SoapSvcOnHttpImpl::Start() {
   Http::HttpSessionMap *map = _sessions ? _sessions.GetPtr() : Http::GetHttpSessionMap();
   // Starts from the map's current settings, so fields not read below go back as they were. They
   // are applied before the service starts, so the first request already meets them.
   Http::SessionMapSettings settings = map->GetSettings();
   Service::Config *config = ConfigOrApplication(_config.GetPtr());
   Ref<Service::Config::View> root;
   if (config != nullptr && config->GetRootView(root)) {
      root->GetLong("brask/soap/sessionTimeout", settings.timeoutMinutes);
      root->GetLong("brask/soap/maxSessionCount", settings.maxSessionCount);
      root->GetString("brask/soap/csrfTokenHeaderName", settings.csrfTokenHeaderName);
   }
   map->SetSettings(settings);
   _service->Start();
}

// A second call finds no service and does nothing. Start and SetRequestHandler use the references
// cleared here without a check, so neither may follow.
void SoapSvcOnHttpImpl::Stop() {
   if (_service) {
      _service->Stop();
   }
   _service = nullptr;
   _handler = nullptr;
}

// The empty root means no files: GETs other than for the service state get 501.
void CreateSoapSvcOnHttp(Service::Logger *logger, Http::HttpSvc *service, Ref<SoapSvc> &out) {
   Ref<SoapSvc> created(new SoapSvcOnHttpImpl(logger, service, std::string()));
   out = created;
}

void CreateSoapSvcOnHttp(Service::Logger *logger, Http::HttpSvc *service, const std::string &wsdlRoot,
                         Ref<SoapSvc> &out) {
   // An empty root is refused as well, so serving without files needs the overload that takes no
   // root. The out reference is assigned only after construction, so on an exception it keeps what
   // it had.
   if (!IsDirectory(wsdlRoot)) {
      throw NotFoundException("CreateSoapSvcOnHttp: wsdlRoot = " + wsdlRoot);
   }
   Ref<SoapSvc> created(new SoapSvcOnHttpImpl(logger, service, wsdlRoot));
   out = created;
}

}  // namespace Soap
}  // namespace Brask
