#pragma once

// HTTP sessions bind requests to the process's logical sessions. A request whose session cookie
// names a known HTTP session continues it; any other request gets a new logical session. The
// cookie is issued only when a user logs in, with a fresh random value at every login, and a CSRF
// token the client chose at creation must come with every later request of the session. Sessions
// created here are limited in number; at the limit the oldest idle anonymous one is given up.

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/http/request.h"
#include "tamsk/lib/brask/http/response.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/main/sessionPool.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace Http {

// The key of a logical session's HTTP side among its session objects.
extern const char *const kHttpSessionObjectKey;

struct SessionMapSettings {
   int64_t timeoutMinutes = 30;
   // Below 1: no limit.
   int64_t maxSessionCount = 500;
   std::string csrfTokenHeaderName = "Velmor-CSRF-Token";
};

class HttpSession : public virtual Object {
public:
   virtual std::string GetId() = 0;
   virtual std::string GetCsrfToken() = 0;
   virtual std::string GetSessionKey() = 0;
   // False, with an error line, when the logical session is gone.
   virtual bool GetSession(Ref<Session> &out) = 0;

protected:
   ~HttpSession() = default;
};

class HttpSessionMap;

class HttpSessionImpl : public HttpSession, public ObjectImpl {
public:
   HttpSessionImpl(HttpSessionMap *map, const std::string &cookie, const std::string &key, const std::string &csrf)
       : _map(map), _cookie(cookie), _key(key), _csrf(csrf) {}

   std::string GetId() override { return _cookie; }
   std::string GetCsrfToken() override { return _csrf; }
   std::string GetSessionKey() override { return _key; }
   bool GetSession(Ref<Session> &out) override;

private:
   HttpSessionMap *const _map;  // the map holds its sessions and outlives them
   const std::string _cookie;
   const std::string _key;
   const std::string _csrf;
};

class HttpSessionMap : public System::RWLockableObjectImpl {
public:
   // The logical sessions are registered with the pool, and the cookie settings read from the
   // configuration; the application's of both when null.
   explicit HttpSessionMap(SessionPool *pool = nullptr, Service::Config *config = nullptr);
   ~HttpSessionMap() override;

   SessionMapSettings GetSettings();
   // A time-out above 0 and a non-empty header name replace theirs; the maximum always.
   void SetSettings(const SessionMapSettings &settings);

   // 0: the request continues its session; 1: a new one, the request had no session cookie; 2: a
   // new one, the cookie led to no usable session; -1: none could be made (out is null).
   int ResolveSession(Request *request, const std::string &cookieName, Response *response, Ref<Session> &out);

   Ref<HttpSession> FindHttpSession(const std::string &cookie, const std::function<std::string()> &requestToken);
   bool NewSession(const std::string &key, const std::string &cookieName, const std::string &csrf, Response *response,
                   Ref<Session> &out);
   bool RemoveUnauthenticatedSession();
   void RegisterHttpSession(const std::string &cookie, const std::string &key, const std::string &csrf);
   bool UnregisterHttpSession(const std::string &cookie);
   void RemoveHttpSession(const std::string &cookie, std::list<std::string>::iterator entry);

   SessionPool *GetPool();
   // HttpOnly and Secure of session cookies, read once.
   void GetCookieSettings(bool &httpOnly, bool &secure);
   size_t GetRegisteredCount();
   size_t GetCreatedCount();

private:
   void RecordRequest(Request *request, Session *session);

   std::unordered_map<std::string, Ref<HttpSession>> _sessions;
   std::list<std::string> _created;
   SessionMapSettings _settings;
   Ref<Service::Logger> _logger;
   Ref<SessionPool> _pool;
   Ref<Service::Config> _config;
   std::once_flag _cookieSettingsOnce;
   bool _httpOnlyCookie = true;
   bool _secureCookie = true;
};

// The HTTP side of one logical session, kept among its objects under kHttpSessionObjectKey.
class HttpSessionObj : public SessionObject, public System::LockableObjectImpl {
public:
   HttpSessionObj(HttpSessionMap *map, const std::string &cookieName, const std::string &key, const std::string &csrf,
                  std::list<std::string>::iterator entry, Response *response);

   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   void OnSessionClosed() override;
   // A login issues a new cookie on the latest response; a logout withdraws the cookie.
   void OnAuthenticationChanged(bool authenticated) override;
   // The response of the session's latest request.
   void SetResponse(Response *response);
   std::string GetCookieValue();

private:
   Ref<HttpSessionMap> _map;
   std::string _cookie;
   const std::string _cookieName;
   const std::string _key;
   const std::string _csrf;
   const std::list<std::string>::iterator _entry;
   Ref<WeakLink> _response;
};

// The process-wide map and its operations.
HttpSessionMap *GetHttpSessionMap();
SessionMapSettings GetSessionMapSettings();
void SetSessionMapSettings(const SessionMapSettings &settings);
int ResolveSession(Request *request, const std::string &cookieName, Response *response, Ref<Session> &out);

}  // namespace Http
}  // namespace Brask
