#include "tamsk/lib/brask/http/httpSession.h"

#include <cstdint>

#include "lib/misc/random.h"
#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/http/strangerLines.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"

namespace Brask {
namespace Http {

const char *const kHttpSessionObjectKey = "soapSessionId";

namespace {

using Hold = System::RWLockHolder<HttpSessionMap>;

template <class... A>
void Trivia(Service::Logger *logger, const char *format, const A &...args) {
   if (logger->level >= Service::kLogTrivia) {
      Service::Log(logger, Service::kLogTrivia, format, args...);
   }
}

Ref<HttpSessionMap> gMap;

}  // namespace

bool HttpSessionImpl::GetSession(Ref<Session> &out) {
   SessionPool *pool = _map->GetPool();
   if (pool != nullptr && pool->FindSession(_key, out)) {
      return true;
   }
   Service::Log(Service::GetDefaultLogger(), Service::kLogError, "Http session outlived its logical session %1", _key);
   return false;
}

HttpSessionMap::HttpSessionMap(SessionPool *pool, Service::Config *config)
    : System::RWLockableObjectImpl(System::kRWLockWriterPreferring),
      _logger(Service::CreateLogger("HTTP session map")),
      _pool(pool),
      _config(config) {}

HttpSessionMap::~HttpSessionMap() = default;

SessionPool *HttpSessionMap::GetPool() {
   if (_pool) {
      return _pool.GetPtr();
   }
   Service::App *app = Service::GetApp();
   return app ? app->GetSessionPool() : nullptr;
}

void HttpSessionMap::GetCookieSettings(bool &httpOnly, bool &secure) {
   std::call_once(_cookieSettingsOnce, [this] {
      Service::Config *config = _config.GetPtr();
      if (config == nullptr && Service::GetApp() != nullptr) {
         config = Service::GetApp()->GetConfig();
      }
      Ref<Service::Config::View> view;
      if (config != nullptr && config->GetView("brask/http", view)) {
         view->GetBool("httpOnlySessionCookie", _httpOnlyCookie);
         view->GetBool("secureSessionCookie", _secureCookie);
      }
   });
   httpOnly = _httpOnlyCookie;
   secure = _secureCookie;
}

SessionMapSettings HttpSessionMap::GetSettings() {
   Hold hold(*this, System::RWHold::Shared);
   return _settings;
}

void HttpSessionMap::SetSettings(const SessionMapSettings &settings) {
   Hold hold(*this, System::RWHold::Exclusive);
   if (settings.timeoutMinutes > 0) {
      _settings.timeoutMinutes = settings.timeoutMinutes;
   }
   if (!settings.csrfTokenHeaderName.empty()) {
      _settings.csrfTokenHeaderName = settings.csrfTokenHeaderName;
   }
   _settings.maxSessionCount = settings.maxSessionCount;
}

size_t HttpSessionMap::GetRegisteredCount() {
   Hold hold(*this, System::RWHold::Shared);
   return _sessions.size();
}

size_t HttpSessionMap::GetCreatedCount() {
   Hold hold(*this, System::RWHold::Shared);
   return _created.size();
}

int HttpSessionMap::ResolveSession(Request *request, const std::string &cookieName, Response *response,
                                   Ref<Session> &out) {
   Service::Logger *defaultLogger = Service::GetDefaultLogger();
   Trivia(defaultLogger, "ResolveSession called");
   std::string headerName = GetSettings().csrfTokenHeaderName;
   auto requestToken = [request, &headerName] {
      std::string token;
      if (request->GetHeader(headerName, token)) {
         return token;
      }
      std::string uri = request->GetUri();
      size_t question = uri.find('?');
      if (question != std::string::npos) {
         std::map<std::string, std::string> parameters;
         ParseQueryString(uri.substr(question + 1), parameters);
         auto found = parameters.find(headerName);
         if (found != parameters.end()) {
            return found->second;
         }
      }
      return std::string();
   };
   int result = 1;
   Ref<Cookie> cookie;
   if (request->GetCookie(cookieName, cookie)) {
      Ref<HttpSession> session = FindHttpSession(cookie->GetValue(), requestToken);
      Ref<Session> logical;
      if (session && session->GetSession(logical)) {
         Ref<SessionObject> object;
         logical->GetObject(kHttpSessionObjectKey, object);
         if (auto *http = dynamic_cast<HttpSessionObj *>(object.GetPtr())) {
            http->SetResponse(response);
         }
         response->SetSession(logical.GetPtr());
         out = logical;
         return 0;
      }
      result = 2;
   }
   std::string csrf;
   request->GetHeader(headerName, csrf);
   std::string key = GenerateUuid();
   if (!NewSession(key, cookieName, csrf, response, out)) {
      out = nullptr;
      response->SetSession(nullptr);
      return -1;
   }
   response->SetSession(out.GetPtr());
   RecordRequest(request, out.GetPtr());
   return result;
}

void HttpSessionMap::RecordRequest(Request *request, Session *session) {
   Service::Logger *defaultLogger = Service::GetDefaultLogger();
   if (auto *mixin = dynamic_cast<SessionMixin *>(session)) {
      Ref<System::BindingInfo> local, peer;
      request->GetBindingInfo(typeid(System::TCPBindingInfo), local, peer);
      if (!local && !peer) {
         request->GetBindingInfo(typeid(System::NamedPipeBindingInfo), local, peer);
      }
      if (local || peer) {
         mixin->AddBinding(local, peer);
      }
      request->GetBindingInfo(typeid(System::SSLBindingInfo), local, peer);
      if (local || peer) {
         mixin->AddBinding(local, peer);
      }
   }
   std::string agent;
   request->GetHeader("User-Agent", agent);
   session->SetUserAgent(agent);
   Trivia(defaultLogger, "Session's UserAgent : %1", agent);
   Ref<Cookie> client;
   if (request->GetCookie("velmor_client", client)) {
      session->SetClientId(client->GetValue());
      Trivia(defaultLogger, "Session's velmor_client : %1", client->GetValue());
   }
   std::string address = request->GetClientAddress();
   session->SetClientAddress(address);
   Trivia(defaultLogger, "Session's UserBinding : %1", address);
}

Ref<HttpSession> HttpSessionMap::FindHttpSession(const std::string &cookie,
                                                 const std::function<std::string()> &requestToken) {
   Ref<HttpSession> session;
   {
      Hold hold(*this, System::RWHold::Shared);
      auto found = _sessions.find(cookie);
      if (found == _sessions.end()) {
         return nullptr;
      }
      session = found->second;
   }
   std::string expected = session->GetCsrfToken();
   if (!expected.empty() && requestToken() != expected) {
      return nullptr;
   }
   return session;
}

bool HttpSessionMap::NewSession(const std::string &key, const std::string &cookieName, const std::string &csrf,
                                Response *response, Ref<Session> &out) {
   std::list<std::string>::iterator entry;
   Ref<Session> session;
   {
      WriteLock();
      int64_t count = static_cast<int64_t>(_created.size());
      int64_t maximum = _settings.maxSessionCount;
      if (maximum >= 1 && count >= maximum) {
         Unlock();
         if (!RemoveUnauthenticatedSession()) {
            // Once logged-in sessions fill the map, every newcomer's request would say so.
            if (NoteStrangerLine(StrangerLine::kUnreadRequest, std::string())) {
               Service::Log(_logger, Service::kLogError, "Out of HTTP sessions: Limited to %1", maximum);
            }
            out = nullptr;
            return false;
         }
         WriteLock();
      }
      try {
         // The pool the map registers with is also the one the session reports its uses to.
         session = new SessionImpl(key, _settings.timeoutMinutes * 60000000, GetPool());
      } catch (...) {
         Unlock();
         throw;
      }
      Trivia(_logger.GetPtr(), "Created session %1 (%2/%3)", key, count, _settings.maxSessionCount);
      _created.push_back(key);
      entry = std::prev(_created.end());
      Unlock();
   }
   Ref<HttpSessionObj> object(new HttpSessionObj(this, cookieName, key, csrf, entry, response));
   session->SetObject(kHttpSessionObjectKey, object.GetPtr());
   if (SessionPool *pool = GetPool()) {
      pool->RegisterSession(session.GetPtr());
   }
   out = session;
   return true;
}

bool HttpSessionMap::RemoveUnauthenticatedSession() {
   Trivia(_logger.GetPtr(), "RemoveUnauthenticatedSession() called");
   SessionPool *pool = GetPool();
   std::string chosen;
   if (pool != nullptr) {
      Hold hold(*this, System::RWHold::Shared);
      for (const std::string &key : _created) {
         Ref<Session> session;
         if (pool->FindSession(key, session) && !session->IsAuthenticated() && !session->IsInUse()) {
            chosen = key;
            break;
         }
      }
   }
   if (chosen.empty()) {
      Trivia(_logger.GetPtr(), "All sessions are authenticated");
      return false;
   }
   // Its close notification takes the map's lock again.
   pool->UnregisterSession(chosen);
   Trivia(_logger.GetPtr(), "Removed unauthenticated session %1", chosen);
   return true;
}

void HttpSessionMap::RegisterHttpSession(const std::string &cookie, const std::string &key, const std::string &csrf) {
   Trivia(_logger.GetPtr(), "RegisterHttpSession called for %1", key);
   Ref<HttpSession> session(new HttpSessionImpl(this, cookie, key, csrf));
   Hold hold(*this, System::RWHold::Exclusive);
   _sessions.emplace(cookie, session);
}

bool HttpSessionMap::UnregisterHttpSession(const std::string &cookie) {
   Trivia(_logger.GetPtr(), "UnregisterHttpSession called");
   Ref<HttpSession> removed;
   Hold hold(*this, System::RWHold::Exclusive);
   auto found = _sessions.find(cookie);
   if (found == _sessions.end()) {
      return false;
   }
   Trivia(_logger.GetPtr(), "UnregisterHttpSession %1", found->second->GetSessionKey());
   removed = found->second;
   _sessions.erase(found);
   return true;
}

void HttpSessionMap::RemoveHttpSession(const std::string &cookie, std::list<std::string>::iterator entry) {
   Ref<HttpSession> removed;
   Hold hold(*this, System::RWHold::Exclusive);
   _created.erase(entry);
   auto found = _sessions.find(cookie);
   if (found != _sessions.end()) {
      Trivia(_logger.GetPtr(), "Removed session %1 (%2/%3)", found->second->GetSessionKey(), _sessions.size(),
             _settings.maxSessionCount);
      removed = found->second;
      _sessions.erase(found);
   }
}

HttpSessionObj::HttpSessionObj(HttpSessionMap *map, const std::string &cookieName, const std::string &key,
                               const std::string &csrf, std::list<std::string>::iterator entry, Response *response)
    : _map(map), _cookieName(cookieName), _key(key), _csrf(csrf), _entry(entry) {
   SetResponse(response);
}

void HttpSessionObj::SetResponse(Response *response) {
   Ref<WeakLink> link;
   if (response != nullptr) {
      response->GetWeakLink(link);
   }
   System::LockHolder<HttpSessionObj> hold(*this);
   _response = link;
}

std::string HttpSessionObj::GetCookieValue() {
   System::LockHolder<HttpSessionObj> hold(*this);
   return _cookie;
}

void HttpSessionObj::OnSessionClosed() { _map->RemoveHttpSession(GetCookieValue(), _entry); }

void HttpSessionObj::OnAuthenticationChanged(bool authenticated) {
   if (!authenticated) {
      _map->UnregisterHttpSession(GetCookieValue());
      return;
   }
   uint8_t random[20];
   if (!RandomBytesPosix(sizeof random, random)) {
      Panic("VERIFY %s:%d\n", "tamsk/lib/brask/http/HttpSessionImpl", __LINE__);
   }
   std::string value = HexEncode(random, sizeof random);
   bool httpOnly, secure;
   _map->GetCookieSettings(httpOnly, secure);
   System::LockHolder<HttpSessionObj> hold(*this);
   if (!_cookie.empty()) {
      _map->UnregisterHttpSession(_cookie);
      _cookie.clear();
   }
   Ref<Response> response;
   if (!_response || !_response->GetAs(response)) {
      return;
   }
   _cookie = value;
   Ref<Cookie> cookie;
   CreateCookie(_cookieName, value, cookie);
   cookie->SetHttpOnly(httpOnly);
   cookie->SetSecure(secure);
   response->ReplaceCookie(cookie);
   _map->RegisterHttpSession(value, _key, _csrf);
}

HttpSessionMap *GetHttpSessionMap() {
   return CreateOnce(gMap, [] { return Ref<HttpSessionMap>(new HttpSessionMap()); }).GetPtr();
}

SessionMapSettings GetSessionMapSettings() { return GetHttpSessionMap()->GetSettings(); }

void SetSessionMapSettings(const SessionMapSettings &settings) { GetHttpSessionMap()->SetSettings(settings); }

int ResolveSession(Request *request, const std::string &cookieName, Response *response, Ref<Session> &out) {
   return GetHttpSessionMap()->ResolveSession(request, cookieName, response, out);
}

}  // namespace Http
}  // namespace Brask
