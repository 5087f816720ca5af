#pragma once

// The places of the login checks. Login is open to every caller, and each check holds an operation
// thread until the service on the port the caller named answers, for as long as the check time when
// the port accepts and never answers. The places bound those threads without letting the callers
// that fill them first decide who else gets in:
//  - a check that names a port other than the host-management service's (the one the agent's own
//    connection uses, which has shown the agent's pinned certificate) may take only some of them,
//    so logins naming a silent port never hold the places the management server's login needs;
//  - one caller may hold only some of them; the caller is the address the connection came from,
//    never one the request names, which costs nothing to vary;
//  - a login that finds no place waits for one, in arrival order, for a bounded time, and a place
//    that comes free goes to the longest-waiting login that may take it;
//  - a check of the host service's port answers in milliseconds, so its login always waits for
//    its turn: refusing it would let any flood of wrong passwords refuse the right one. Those
//    logins are bounded by the operation threads that run them already;
//  - few logins naming another port wait at once, as many as may check; when their list is full,
//    a newcomer from a caller with fewer waiting logins than the one with most takes the place of
//    that caller's newest waiting login.

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/main/ref.h"

class ZarvMutex;

class RavikLoginChecks {
public:
   // Which port a check names.
   enum class Port { kHostService, kOther };

   // A bound of zero or less is none.
   struct Limits {
      // "ravik.maxLoginChecks": checks at once over all callers.
      int64_t places = 4;
      // "ravik.maxLoginChecksOnOtherPorts": checks at once that name another port than the host
      // service's. As many logins naming another port may wait.
      int64_t otherPortPlaces = 2;
      // "ravik.maxLoginChecksPerClient": checks at once of logins from one caller.
      int64_t perClient = 3;
      // "ravik.loginCheckWaitSecs": how long a login waits for its place, in microseconds; longer
      // than a check may last, so that a login behind checks of a silent port outlasts them.
      int64_t waitMicros = 20 * 1000000LL;
   };
   // The limits the settings give now.
   static Limits ReadLimits();

   // The process's places.
   static RavikLoginChecks &Get();

   RavikLoginChecks();
   ~RavikLoginChecks();
   RavikLoginChecks(const RavikLoginChecks &) = delete;
   RavikLoginChecks &operator=(const RavikLoginChecks &) = delete;

   // One login's place: taken by the constructor, which waits for it at most the limits' wait time
   // on the installed clock, and given back by the destructor.
   class Place {
   public:
      Place(RavikLoginChecks &checks, std::string client, Port port, const Limits &limits);
      ~Place();
      Place(const Place &) = delete;
      Place &operator=(const Place &) = delete;
      bool Taken() const { return _taken; }

   private:
      RavikLoginChecks &_checks;
      const std::string _client;
      const Port _port;
      bool _taken = false;
   };

   // Tests: the checks that hold a place, and the logins that wait for one.
   int64_t Checking();
   size_t Waiting();

private:
   struct Waiter {
      std::string client;
      Port port;
      enum class State { kWaiting, kGranted, kRefused } state = State::kWaiting;
   };

   bool Take(const std::string &client, Port port, const Limits &limits);
   void Release(const std::string &client, Port port);
   // The lock held, for all that follows.
   bool Fits(const std::string &client, Port port) const;
   void Count(const std::string &client, Port port);
   // Gives every waiting login that may take a place one, oldest first; true when any got one.
   bool Grant();
   // Whether a login of the client may wait: always for the host service's port; for another port
   // when its list has room, made by refusing another waiting login there where the client has
   // fewer waiting than the caller with most.
   bool Admit(const std::string &client, Port port);

   Brask::Ref<ZarvMutex> _lock;
   // The limits of the latest login; the places that come free are handed out under them.
   Limits _limits;
   int64_t _checking = 0;
   int64_t _otherPortChecking = 0;
   std::unordered_map<std::string, int64_t> _checkingByClient;
   // In arrival order; each entry lives on its login's stack.
   std::list<Waiter *> _waiting;
};
