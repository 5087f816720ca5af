#pragma once

// The object browser: a diagnostic HTML front end on its own HTTP service that shows the served
// managed objects, follows references and property paths, and invokes methods through a form
// guarded by the session's nonce. Every request gets its own renderer and activation.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/entityAuthorize/entityAuthorize.h"
#include "tamsk/lib/brask/http/httpSession.h"
#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/http/requestHandlerMixin.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/pektra/debugBrowseRenderer.h"

namespace Pektra {

using DebugBrowseLogin = std::function<bool(const std::string &user, const std::string &password)>;
using DebugBrowseLogout = std::function<void(Brask::Session *session)>;
using DebugBrowseRootAccess = std::function<bool(Brask::Session *session)>;
using DebugBrowseRoots = std::vector<Brask::Ref<ManagedObject>>;
// Form field name to posted text.
using DebugBrowsePosted = std::map<std::string, std::string>;

class DebugBrowseAdapter : public virtual Brask::Object {
public:
   virtual void Initialize(const DebugBrowseRoots &roots, const DebugBrowseLogin &login,
                           const DebugBrowseLogout &logout, const DebugBrowseResolver &resolver,
                           const DebugBrowseRootAccess &rootAccess) = 0;
   // With the default root-access check: "System.View" on the root entity. Both the process-wide
   // authorization manager and privilege checker must be installed (InvalidStateException).
   virtual void Initialize(const DebugBrowseRoots &roots, const DebugBrowseLogin &login,
                           const DebugBrowseLogout &logout, const DebugBrowseResolver &resolver) = 0;
   virtual void Start() = 0;
   virtual void Stop() = 0;

protected:
   ~DebugBrowseAdapter() = default;
};

class DebugBrowseAdapterImpl : public DebugBrowseAdapter,
                               public virtual Brask::Http::RequestHandler,
                               public Brask::ObjectImpl,
                               public Brask::Http::RequestHandlerMixin {
public:
   DebugBrowseAdapterImpl(Brask::Service::Logger *logger, AdapterServer *server, Brask::System::ServerSocket *socket,
                          const Version *version, const std::string &servicePath, Brask::Service::Config *config,
                          Brask::Http::HttpSessionMap *sessions);
   ~DebugBrowseAdapterImpl() override;

   void Initialize(const DebugBrowseRoots &roots, const DebugBrowseLogin &login, const DebugBrowseLogout &logout,
                   const DebugBrowseResolver &resolver, const DebugBrowseRootAccess &rootAccess) override;
   void Initialize(const DebugBrowseRoots &roots, const DebugBrowseLogin &login, const DebugBrowseLogout &logout,
                   const DebugBrowseResolver &resolver) override;
   void Start() override;
   void Stop() override;
   void HandlePost(Brask::Http::Request *request, Brask::Http::Response *response) override;
   void HandleGet(Brask::Http::Request *request, Brask::Http::Response *response) override;
   // Only the logout-finish page answers HEAD; every other path is refused as the mixin does.
   void HandleHead(Brask::Http::Request *request, Brask::Http::Response *response) override;

   bool DefaultHasRootAccess(Brask::Authorize::AuthorizeManager *manager, Brask::Authorize::AuthEntity *root,
                             Brask::Session *session);
   static void ParseRequestUri(const std::string &uri, std::string &moid, std::string &doPath, std::string &method,
                               bool &pektl);
   bool ResolveObject(const std::string &moid, Brask::Ref<ManagedObject> &out);

   int64_t GetMaxPostRequestSizeKB() const { return _maxPostRequestSizeKB; }
   bool GetDisplayObjectNames() const { return _displayObjectNames; }
   const std::string &GetServicePath() const { return _servicePath; }

private:
   // The session and the activation of one request; false when it has been answered (503).
   bool BeginRequest(Brask::Http::Request *request, Brask::Http::Response *response,
                     Brask::Ref<Brask::Session> &session, Brask::Ref<Activation> &activation);
   Brask::Ref<DebugBrowseRenderer> MakeRenderer(bool pektl, Brask::Session *session);
   void RenderHomePage(DebugBrowseRenderer &renderer, Brask::Http::Response *response);
   void RenderObjectPage(DebugBrowseRenderer &renderer, ManagedObject *object, const std::string &moid,
                         Brask::Writer &writer);
   // False when the page could not be made; nothing has been written then.
   bool RenderPropertyPathPage(DebugBrowseRenderer &renderer, ManagedObject *object, const std::string &moid,
                               const std::string &path, Brask::Writer &writer);
   void Invoke(DebugBrowseRenderer &renderer, ManagedObject *object, const ManagedMethod *method,
               const DebugBrowsePosted &posted, Brask::Http::Response *response);

   Brask::Ref<Brask::Service::Logger> _logger;
   Brask::Ref<AdapterServer> _server;
   Brask::Ref<Brask::Http::HttpSvc> _http;
   Brask::Ref<Brask::Service::Config> _config;
   Brask::Ref<Brask::Http::HttpSessionMap> _sessions;
   DebugBrowseRoots _roots;
   const Version *_version;
   DebugBrowseLogin _login;
   DebugBrowseResolver _resolver;
   DebugBrowseRootAccess _rootAccess;
   DebugBrowseLogout _logout;
   bool _displayObjectNames = true;
   std::string _servicePath;
   int64_t _maxPostRequestSizeKB = 1024;
   std::string _logoutPath;
   std::string _logoutFinishPath;
};

// The socket is the listening socket of the browser's own HTTP service; the settings are read
// from config (the application's when null) at Initialize. Sessions live in the process-wide
// session map unless another is given.
void CreateDebugBrowseAdapter(Brask::Service::Logger *logger, AdapterServer *server,
                              Brask::System::ServerSocket *socket, const Version *version,
                              const std::string &servicePath, Brask::Ref<DebugBrowseAdapter> &out,
                              Brask::Service::Config *config = nullptr,
                              Brask::Http::HttpSessionMap *sessions = nullptr);

// The method page: header, one input per parameter, the nonce and, after an invocation, the result.
void RenderMethodPage(const DebugBrowseRenderer &renderer, const MoRef *ref, const ManagedMethod *method,
                      const Any *result, Brask::Writer &writer, const DebugBrowsePosted *posted);
void RenderMethodResult(const DebugBrowseRenderer &renderer, const MoRef *ref, const Any *result,
                        Brask::Writer &writer);
std::string BuildSampleArgumentXml(const DebugBrowseRenderer &renderer, const DataField *parameter);
void BuildSampleValue(const Type *type, int depth, Brask::Ref<Any> &out);

// Writes the answer page of a browser invocation once its outcome is known.
class DebugActivationResponse : public virtual ActivationResponse, public Brask::ObjectImpl {
public:
   DebugActivationResponse(MoRef *ref, const ManagedMethod *method, Brask::Http::Response *response,
                           DebugBrowseRenderer *renderer, const DebugBrowsePosted &posted);
   void SetResult(const Any *result) override;
   void SetFault(const MethodFault *fault) override;

private:
   void Answer(const Any *result, bool isVoid);

   Brask::Ref<MoRef> _ref;
   Brask::Ref<ManagedMethod> _method;
   Brask::Ref<Brask::Http::Response> _response;
   Brask::Ref<DebugBrowseRenderer> _renderer;
   DebugBrowsePosted _posted;
};

}  // namespace Pektra
