#include "tamsk/lib/brask/main/sessionPool.h"

#include <algorithm>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/threadPool.h"

namespace Brask {

using System::RWHold;
using System::RWLockHolder;

const char *const SESSION_TICKET_DATA_KEY = "SESSION_TICKET_DATA_KEY";

namespace {

constexpr const char *kTicketTimeoutKey = "brask/sessionTicketTimeoutSeconds";

}  // namespace

SessionPoolImpl::SessionPoolImpl(Service::Config *config)
    : System::RWLockableObjectImpl(System::kRWLockReaderPreferring),
      _config(config),
      _logger(Service::CreateLogger("session pool")) {}

SessionPoolImpl::~SessionPoolImpl() = default;

void SessionPoolImpl::RegisterSession(Session *session) {
   System::ThreadPool::GetCurrentChecked();  // the reaper is armed on it: fail before anything changes
   if (LogsTrivia()) {
      Service::Log(_logger, Service::kLogTrivia, "[RegisterSession] RegisterSession called");
   }
   RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Exclusive);
   if (session->IsClosed()) {
      return;
   }
   const std::string id = session->GetId();
   int64_t oldExpiration = -1;
   auto found = _sessions.find(id);
   if (found != _sessions.end()) {
      oldExpiration = found->second.expiration;
      if (LogsTrivia()) {
         Service::Log(_logger, Service::kLogTrivia, "[RegisterSession] found session %1", id);
         Service::Log(_logger, Service::kLogTrivia, "[RegisterSession] Continue with session %1; oldExpiration = %2",
                      id, oldExpiration);
      }
      if (session->GetExpiration() == oldExpiration) {
         if (LogsTrivia()) {
            Service::Log(_logger, Service::kLogTrivia,
                         "[RegisterSession] found session %1; oldExpiration is same as session expiration time", id);
         }
         return;
      }
      if (LogsTrivia()) {
         Service::Log(_logger, Service::kLogTrivia, "[RegisterSession] found session %1; erase from session map", id);
      }
      _sessions.erase(found);
   }
   if (LogsTrivia()) {
      Service::Log(_logger, Service::kLogTrivia, "[RegisterSession] updating session %1; oldExpiration = %2", id,
                   oldExpiration);
   }
   const int64_t expiration = session->GetExpiration();
   _sessions.emplace(id, Entry{Ref<Session>(session), expiration});
   if (LogsTrivia()) {
      Service::Log(_logger, Service::kLogTrivia, "[RegisterSession] sessionID: %1; sessions count %2", id,
                   static_cast<uint64_t>(_sessions.size()));
   }
   SetExpiration(oldExpiration, id, expiration);
}

void SessionPoolImpl::SetExpiration(int64_t oldExpiration, const std::string &id, int64_t expiration) {
   auto old = _expireMap.find({oldExpiration, id});
   if (old != _expireMap.end()) {
      if (LogsTrivia()) {
         Service::Log(_logger, Service::kLogTrivia, "[SetExpiration] sessionID: %1 remove frpm expireMap", id);
      }
      _expireMap.erase(old);
   }
   const int64_t now = System::GetMonotonicMicros();
   if (LogsTrivia()) {
      Service::Log(_logger, Service::kLogTrivia, "[SetExpiration] sessionID: %1; expTime = %2, oldExpiration = %3", id,
                   expiration, oldExpiration);
   }
   if (expiration < 0) {
      if (LogsTrivia()) {
         Service::Log(_logger, Service::kLogTrivia, "[SetExpiration] sessionID: %1; never expires", id);
      }
      return;
   }
   _expireMap.emplace(expiration, id);
   if (LogsTrivia()) {
      Service::Log(_logger, Service::kLogTrivia, "[SetExpiration] sessionID: %1; sessions count %2", id,
                   static_cast<uint64_t>(_expireMap.size()));
   }
   if (_reaper) {
      if (expiration >= _nextReapTime) {
         return;  // the pending run comes first
      }
      _reaper->Cancel();
      _reaper = nullptr;
   }
   ScheduleReaper(std::max<int64_t>(expiration - now, 0));
}

void SessionPoolImpl::ScheduleReaper(int64_t delayMicros) {
   _nextReapTime = System::GetMonotonicMicros() + delayMicros;
   // A run whose cancel came too late sees a newer number and leaves the newer run in charge.
   const uint64_t run = ++_reaperRun;
   Ref<SessionPoolImpl> self(this);
   Ref<System::ScheduledItem> item;
   System::ThreadPool::GetCurrentChecked()->ScheduleLongTask([self, run] { self->ReapSessions(run); }, delayMicros,
                                                             item);
   _reaper = item;
}

void SessionPoolImpl::ReapSessions(uint64_t run) {
   std::vector<Ref<Session>> reaped;
   {
      RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Exclusive);
      const bool current = run == _reaperRun;
      if (current) {
         _reaper = nullptr;
      }
      const int64_t now = System::GetMonotonicMicros();
      while (!_expireMap.empty() && now > _expireMap.begin()->first) {
         auto session = _sessions.find(_expireMap.begin()->second);
         if (session != _sessions.end()) {
            reaped.push_back(session->second.session);
            _sessions.erase(session);
         }
         _expireMap.erase(_expireMap.begin());
      }
      if (current && !_expireMap.empty()) {
         ScheduleReaper(std::max<int64_t>(_expireMap.begin()->first - now, 0));
      }
   }
   for (Ref<Session> &session : reaped) {
      if (LogsTrivia()) {
         Service::Log(_logger, Service::kLogTrivia, "[ReapSessions] Reaping session %1", session->GetId());
      }
      session->Close();
      session = nullptr;
   }
}

bool SessionPoolImpl::UnregisterSession(const std::string &id) {
   if (LogsTrivia()) {
      Service::Log(_logger, Service::kLogTrivia, "[UnregisterSession] UnregisterSession called for session id=%1", id);
   }
   Ref<Session> session;
   size_t sessions = 0;
   size_t expiring = 0;
   {
      RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Exclusive);
      auto found = _sessions.find(id);
      if (found == _sessions.end()) {
         if (LogsTrivia()) {
            Service::Log(_logger, Service::kLogTrivia, "[UnregisterSession] session %1 not found", id);
         }
         return false;
      }
      if (found->second.expiration != -1) {
         _expireMap.erase({found->second.expiration, id});
      }
      session = found->second.session;
      _sessions.erase(found);
      sessions = _sessions.size();
      expiring = _expireMap.size();
   }
   if (LogsTrivia()) {
      Service::Log(_logger, Service::kLogTrivia,
                   "[UnregisterSession] UnregisterSession called for session id=%1; sessions count is %2; expire "
                   "sessions count %3",
                   id, static_cast<uint64_t>(sessions), static_cast<uint64_t>(expiring));
   }
   session->Close();
   return true;
}

bool SessionPoolImpl::FindSession(const std::string &id, Ref<Session> &out) {
   RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Shared);
   auto found = _sessions.find(id);
   if (found == _sessions.end()) {
      return false;
   }
   out = found->second.session;
   return true;
}

void SessionPoolImpl::GetSessions(std::vector<Ref<Session>> &out) {
   RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Shared);
   for (const auto &entry : _sessions) {
      out.push_back(entry.second.session);
   }
}

void SessionPoolImpl::GetSessionsForUser(const std::string &userName, std::vector<Ref<Session>> &out) {
   RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Shared);
   for (const auto &entry : _sessions) {
      Ref<SessionAuthData> auth;
      entry.second.session->GetAuthData(auth);
      if (auth && auth->GetUserName() == userName) {
         out.push_back(entry.second.session);
      }
   }
}

int32_t SessionPoolImpl::ReadTicketLifetime() {
   int32_t lifetime = kDefaultSessionTicketTimeoutSeconds;
   Service::Config *config = _config.GetPtr();
   if (!config && Service::IsAppInitialized()) {
      config = Service::GetApp()->GetConfig();
   }
   Ref<Service::Config::View> root;
   if (config && config->GetRootView(root) && root->GetInt(kTicketTimeoutKey, lifetime) && lifetime < 0) {
      // A negative delay cannot be scheduled, which would leave the ticket alive for ever.
      if (_logger->level >= Service::kLogWarning) {
         Service::Log(_logger, Service::kLogWarning, "Invalid value %1 for %2; using %3 seconds", lifetime,
                      kTicketTimeoutKey, kDefaultSessionTicketTimeoutSeconds);
      }
      lifetime = kDefaultSessionTicketTimeoutSeconds;
   }
   return lifetime;
}

bool SessionPoolImpl::AcquireTicket(const std::string &id, std::string &ticket) {
   System::ThreadPool *pool = System::ThreadPool::GetCurrentChecked();
   const int32_t lifetime = ReadTicketLifetime();
   RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Exclusive);
   auto found = _sessions.find(id);
   if (found == _sessions.end()) {
      return false;
   }
   Session &session = *found->second.session;
   Ref<SessionObject> object;
   session.GetObject(SESSION_TICKET_DATA_KEY, object);
   Ref<SessionTicketData> data;
   if (object) {
      data = DynamicCast<SessionTicketData>(object);
      if (!data) {
         const auto &actual = *object;
         ThrowTypeMismatchException(typeid(SessionTicketData), typeid(actual));
      }
   } else {
      data = MakeRef<SessionTicketData>(this);
      try {
         session.SetObject(SESSION_TICKET_DATA_KEY, data.GetPtr());
      } catch (const InvalidStateException &) {
         if (_logger->level >= Service::kLogError) {
            Service::Log(_logger, Service::kLogError, "failed to add session ticket data to session %1", id);
         }
         return false;
      }
   }
   std::string text = GenerateUuid();
   data->AddTicket(text);
   _tickets[text] = id;
   Ref<SessionPoolImpl> self(this);
   Ref<System::ScheduledItem> expiry;  // released at once: an expiry is never cancelled
   pool->ScheduleLongTask(
      [self, text] {
         if (self->LogsTrivia()) {
            Service::Log(self->_logger, Service::kLogTrivia, "session ticket expired");
         }
         Ref<Session> ignored;
         self->UseTicket(text, ignored);
      },
      static_cast<int64_t>(lifetime) * 1000000, expiry);
   ticket = text;
   return true;
}

bool SessionPoolImpl::UseTicket(const std::string &ticket, Ref<Session> &out) {
   std::string id;
   {
      RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Exclusive);
      auto found = _tickets.find(ticket);
      if (found == _tickets.end()) {
         if (LogsTrivia()) {
            Service::Log(_logger, Service::kLogTrivia, "attempt to use invalid ticket");
         }
         return false;
      }
      id = found->second;
      _tickets.erase(found);
   }
   // The ticket is spent from here on, whatever happens.
   if (!FindSession(id, out)) {
      return false;
   }
   try {
      Ref<SessionObject> object;
      out->GetObject(SESSION_TICKET_DATA_KEY, object);
      if (Ref<SessionTicketData> data = DynamicCast<SessionTicketData>(object)) {
         data->RemoveTicket(ticket);
      }
   } catch (const InvalidStateException &) {
      if (LogsTrivia()) {
         Service::Log(_logger, Service::kLogTrivia, "session %1 invalidated while using ticket", id);
      }
      return false;
   }
   if (LogsTrivia()) {
      Service::Log(_logger, Service::kLogTrivia, "used ticket for session %1", id);
   }
   return true;
}

void SessionPoolImpl::CollectStats(PerfCounter::LwStatsBuilder &builder) {
   std::vector<Ref<Session>> sessions;
   GetSessions(sessions);
   builder.PushName("SessionPool");
   builder.AddCounter("NumSessions", static_cast<int64_t>(sessions.size()));
   builder.PushName("Session");
   for (const Ref<Session> &session : sessions) {
      std::string user;
      Ref<SessionAuthData> auth;
      session->GetAuthData(auth);
      if (auth) {
         user = auth->GetUserName();
      }
      builder.PushKeyValue("Id", session->GetId());
      builder.PushKeyValue("Username", user);
      builder.PushKeyValue("ClientIP", session->GetClientAddress());
      session->CollectStats(builder);
      builder.PopName();
      builder.PopName();
      builder.PopName();
   }
   builder.PopName();
   builder.PopName();
}

size_t SessionPoolImpl::GetExpiringCount() {
   RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Shared);
   return _expireMap.size();
}

bool SessionPoolImpl::IsReaperPending() {
   RWLockHolder<SessionPoolImpl> hold(*this, RWHold::Shared);
   return static_cast<bool>(_reaper);
}

SessionTicketData::SessionTicketData(SessionPool *pool) : System::RWLockableObjectImpl(3), _pool(pool) {}

void SessionTicketData::AddTicket(const std::string &ticket) {
   RWLockHolder<SessionTicketData> hold(*this, RWHold::Exclusive);
   _tickets.insert(ticket);
}

void SessionTicketData::RemoveTicket(const std::string &ticket) {
   RWLockHolder<SessionTicketData> hold(*this, RWHold::Exclusive);
   if (_tickets.erase(ticket) == 0) {
      Service::Logger *log = Service::GetDefaultLogger();
      if (log->level >= Service::kLogError) {
         Service::Log(log, Service::kLogError, "session ticket not found during removal");
      }
   }
}

void SessionTicketData::OnSessionClosed() {
   std::set<std::string> tickets;
   {
      RWLockHolder<SessionTicketData> hold(*this, RWHold::Shared);
      tickets = _tickets;
   }
   for (const std::string &ticket : tickets) {
      Ref<Session> ignored;
      _pool->UseTicket(ticket, ignored);
   }
}

void SessionTicketData::CollectStats(PerfCounter::LwStatsBuilder &builder) {
   size_t count;
   {
      RWLockHolder<SessionTicketData> hold(*this, RWHold::Shared);
      count = _tickets.size();
   }
   builder.AddCounter("SessionTicket/OutstandingTickets", static_cast<int64_t>(count));
}

void CreateSessionPool(Ref<SessionPool> &out) { out = MakeRef<SessionPoolImpl>(); }

}  // namespace Brask
