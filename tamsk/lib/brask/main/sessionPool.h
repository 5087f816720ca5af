#pragma once

// The process-wide registry of logical client sessions: lookup by id and by user, reaping of
// sessions whose idle time ran out, and one-time tickets that stand for a session and can be
// redeemed once within a limited time. Expirations are monotonic microseconds (GetMonotonicMicros).
//
// RegisterSession and AcquireTicket schedule their work (the reaper, the ticket expiry) on the
// long-task queue of the calling thread's pool: from any other thread they throw
// WrongThreadException and change nothing.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

namespace Brask {

// The key of a session's ticket record among its session objects.
extern const char *const SESSION_TICKET_DATA_KEY;

// Lifetime of a ticket when "brask/sessionTicketTimeoutSeconds" is absent or negative.
constexpr int32_t kDefaultSessionTicketTimeoutSeconds = 120;

class SessionPool : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   // Enters the session, or takes its current expiration when it is registered already; a closed
   // session is ignored.
   virtual void RegisterSession(Session *session) = 0;
   // Removes and closes the session; false when it was not registered.
   virtual bool UnregisterSession(const std::string &id) = 0;
   // False, out untouched, when the id is not registered.
   virtual bool FindSession(const std::string &id, Ref<Session> &out) = 0;
   // Appends in id order every session whose user name equals userName exactly.
   virtual void GetSessionsForUser(const std::string &userName, std::vector<Ref<Session>> &out) = 0;
   // Appends every registered session in id order.
   virtual void GetSessions(std::vector<Ref<Session>> &out) = 0;
   // A new ticket for the registered session; false, out untouched, for an unknown id or a session
   // being closed.
   virtual bool AcquireTicket(const std::string &id, std::string &ticket) = 0;
   // Spends the ticket: true and its session the first time, false for an unknown or spent ticket
   // or a session gone or closing since.
   virtual bool UseTicket(const std::string &ticket, Ref<Session> &out) = 0;

protected:
   virtual ~SessionPool() = default;
};

class SessionPoolImpl : public SessionPool, public System::RWLockableObjectImpl {
public:
   // Settings are read from config, or from the application's configuration when it is null.
   explicit SessionPoolImpl(Service::Config *config = nullptr);

   void CollectStats(PerfCounter::LwStatsBuilder &builder) override;
   void RegisterSession(Session *session) override;
   bool UnregisterSession(const std::string &id) override;
   bool FindSession(const std::string &id, Ref<Session> &out) override;
   void GetSessionsForUser(const std::string &userName, std::vector<Ref<Session>> &out) override;
   void GetSessions(std::vector<Ref<Session>> &out) override;
   bool AcquireTicket(const std::string &id, std::string &ticket) override;
   bool UseTicket(const std::string &ticket, Ref<Session> &out) override;

   size_t GetExpiringCount();
   bool IsReaperPending();

protected:
   ~SessionPoolImpl() override;

private:
   struct Entry {
      Ref<Session> session;
      int64_t expiration;
   };
   using SessionMap = std::map<std::string, Entry>;

   void SetExpiration(int64_t oldExpiration, const std::string &id, int64_t expiration);
   void ScheduleReaper(int64_t delayMicros);
   void ReapSessions(uint64_t run);
   int32_t ReadTicketLifetime();
   bool LogsTrivia() const { return _logger->level >= Service::kLogTrivia; }

   Ref<Service::Config> _config;
   std::map<std::string, std::string> _tickets;  // ticket -> session id
   SessionMap _sessions;
   std::set<std::pair<int64_t, std::string>> _expireMap;  // never holds a negative expiration
   Ref<Service::Logger> _logger;
   Ref<System::ScheduledItem> _reaper;
   int64_t _nextReapTime = 0;
   uint64_t _reaperRun = 0;  // number of the latest scheduled reaper run
};

// The record of a session's outstanding tickets; spends them when the session closes.
class SessionTicketData : public SessionObject, public System::RWLockableObjectImpl {
public:
   explicit SessionTicketData(SessionPool *pool);

   void AddTicket(const std::string &ticket);
   void RemoveTicket(const std::string &ticket);
   void CollectStats(PerfCounter::LwStatsBuilder &builder) override;
   void OnSessionClosed() override;

protected:
   ~SessionTicketData() override = default;

private:
   std::set<std::string> _tickets;
   SessionPool *const _pool;  // the process-wide pool, which outlives its sessions' records
};

void CreateSessionPool(Ref<SessionPool> &out);

}  // namespace Brask
