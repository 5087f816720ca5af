#include "zarv/vask/ravik/ravikLoginChecks.h"

#include <algorithm>
#include <utility>

#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvMutex.h"

namespace {

bool Below(int64_t count, int64_t bound) { return bound <= 0 || count < bound; }

}  // namespace

RavikLoginChecks::Limits RavikLoginChecks::ReadLimits() {
   const Limits defaults;
   Limits limits;
   limits.places = ZarvConfig::GetLong(defaults.places, "ravik.maxLoginChecks");
   limits.otherPortPlaces = ZarvConfig::GetLong(defaults.otherPortPlaces, "ravik.maxLoginChecksOnOtherPorts");
   limits.perClient = ZarvConfig::GetLong(defaults.perClient, "ravik.maxLoginChecksPerClient");
   limits.waitMicros =
      std::max<int64_t>(0, ZarvConfig::GetLong(defaults.waitMicros / 1000000, "ravik.loginCheckWaitSecs")) * 1000000;
   return limits;
}

RavikLoginChecks &RavikLoginChecks::Get() {
   // Logins may run while the process ends.
   static RavikLoginChecks *checks = new RavikLoginChecks();
   return *checks;
}

RavikLoginChecks::RavikLoginChecks() : _lock(new ZarvMutex("RavikLoginChecks", 1)) {}

RavikLoginChecks::~RavikLoginChecks() = default;

RavikLoginChecks::Place::Place(RavikLoginChecks &checks, std::string client, Port port, const Limits &limits)
    : _checks(checks), _client(std::move(client)), _port(port) {
   _taken = _checks.Take(_client, _port, limits);
}

RavikLoginChecks::Place::~Place() {
   if (_taken) {
      _checks.Release(_client, _port);
   }
}

int64_t RavikLoginChecks::Checking() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _checking;
}

size_t RavikLoginChecks::Waiting() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _waiting.size();
}

bool RavikLoginChecks::Fits(const std::string &client, Port port) const {
   if (!Below(_checking, _limits.places)) {
      return false;
   }
   if (port == Port::kOther && !Below(_otherPortChecking, _limits.otherPortPlaces)) {
      return false;
   }
   auto found = _checkingByClient.find(client);
   return found == _checkingByClient.end() || Below(found->second, _limits.perClient);
}

void RavikLoginChecks::Count(const std::string &client, Port port) {
   ++_checking;
   if (port == Port::kOther) {
      ++_otherPortChecking;
   }
   ++_checkingByClient[client];
}

bool RavikLoginChecks::Grant() {
   bool granted = false;
   for (auto it = _waiting.begin(); it != _waiting.end();) {
      Waiter *waiter = *it;
      if (!Fits(waiter->client, waiter->port)) {
         ++it;
         continue;
      }
      Count(waiter->client, waiter->port);
      waiter->state = Waiter::State::kGranted;
      it = _waiting.erase(it);
      granted = true;
   }
   return granted;
}

bool RavikLoginChecks::Admit(const std::string &client, Port port) {
   if (port == Port::kHostService) {
      return true;
   }
   const int64_t room = _limits.otherPortPlaces;
   std::unordered_map<std::string, int64_t> waitingByClient;
   int64_t waiting = 0;
   for (const Waiter *waiter : _waiting) {
      if (waiter->port == Port::kOther) {
         ++waitingByClient[waiter->client];
         ++waiting;
      }
   }
   if (Below(waiting, room)) {
      return true;
   }
   // Among the addresses with most waiting logins, the newest login of any gives way: a newcomer
   // with one fewer than them would only swap places with them, round after round.
   int64_t most = 0;
   for (const auto &[address, count] : waitingByClient) {
      most = std::max(most, count);
   }
   if (waitingByClient[client] + 1 >= most) {
      return false;
   }
   for (auto it = _waiting.rbegin(); it != _waiting.rend(); ++it) {
      Waiter *waiter = *it;
      if (waiter->port == Port::kOther && waitingByClient[waiter->client] == most) {
         waiter->state = Waiter::State::kRefused;
         _waiting.erase(std::next(it).base());
         return true;
      }
   }
   return false;
}

bool RavikLoginChecks::Take(const std::string &client, Port port, const Limits &limits) {
   ZarvMutexHold hold(_lock.GetPtr());
   _limits = limits;
   // Limits raised since the last login may already let waiting logins in; they come first.
   if (Grant()) {
      _lock->Broadcast();
   }
   if (Fits(client, port)) {
      Count(client, port);
      return true;
   }
   if (limits.waitMicros <= 0 || !Admit(client, port)) {
      return false;
   }
   // Whoever refused a waiting login to make room wakes it.
   _lock->Broadcast();
   Waiter self{client, port};
   _waiting.push_back(&self);
   const int64_t deadline = Brask::System::GetMonotonicMicros() + limits.waitMicros;
   while (self.state == Waiter::State::kWaiting) {
      const int64_t left = deadline - Brask::System::GetMonotonicMicros();
      if (left <= 0) {
         _waiting.remove(&self);
         return false;
      }
      _lock->Wait((left + 999) / 1000);
   }
   return self.state == Waiter::State::kGranted;
}

void RavikLoginChecks::Release(const std::string &client, Port port) {
   ZarvMutexHold hold(_lock.GetPtr());
   --_checking;
   if (port == Port::kOther) {
      --_otherPortChecking;
   }
   auto found = _checkingByClient.find(client);
   if (found != _checkingByClient.end() && --found->second <= 0) {
      _checkingByClient.erase(found);
   }
   if (Grant()) {
      _lock->Broadcast();
   }
}
