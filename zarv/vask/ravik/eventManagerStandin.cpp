#include "zarv/vask/ravik/eventManagerStandin.h"

#include <deque>
#include <mutex>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/cluster/clusterManager.h"

namespace Vask {
namespace Standins {

namespace {

constexpr size_t kKeptEvents = 256;

std::mutex gEventsMutex;
std::deque<Brask::Ref<Tamsk::Event::EventEx>> gEvents;  // under gEventsMutex
std::deque<Brask::Ref<Tamsk::Event::Event>> gPlainEvents;  // under gEventsMutex

template <class T>
void KeepAsIs(std::deque<Brask::Ref<T>> &record, const Brask::Ref<T> &event) {
   std::lock_guard<std::mutex> hold(gEventsMutex);
   record.push_back(event);
   if (record.size() > kKeptEvents) {
      record.pop_front();
   }
}

template <class T>
void Keep(std::deque<Brask::Ref<T>> &record, const Brask::Ref<T> &event) {
   EventManagerStandin::SetEventHost(event.GetPtr());
   KeepAsIs(record, event);
}

template <class T>
std::vector<Brask::Ref<T>> Take(std::deque<Brask::Ref<T>> &record) {
   std::lock_guard<std::mutex> hold(gEventsMutex);
   std::vector<Brask::Ref<T>> events(record.begin(), record.end());
   record.clear();
   return events;
}

}  // namespace

void EventManagerStandin::SetEventHost(Tamsk::Event::Event *event) {
   std::string hostId;
   Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   if (cluster) {
      cluster->GetHostId(hostId);
   }
   if (hostId.empty()) {
      Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
      if (logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(logger, Brask::Service::kLogError,
                             "[EventManagerImpl] Event logged when not part of a cluster: %1", event);
      }
      return;
   }
   Tamsk::Event::Event::SetHostArgument(event, hostId);
}

void EventManagerStandin::LogEventAsync(const Brask::Ref<Tamsk::Event::EventEx> &event) {
   if (event) {
      Keep(gEvents, event);
   }
}

std::vector<Brask::Ref<Tamsk::Event::EventEx>> EventManagerStandin::TakeEvents() {
   return Take(gEvents);
}

void EventManagerStandin::LogEventAsync(const Brask::Ref<Tamsk::Event::Event> &event) {
   if (event) {
      Keep(gPlainEvents, event);
   }
}

std::vector<Brask::Ref<Tamsk::Event::Event>> EventManagerStandin::TakePlainEvents() {
   return Take(gPlainEvents);
}

void EventManagerStandin::QueueEvent(const Brask::Ref<Tamsk::Event::EventEx> &event) {
   if (event) {
      KeepAsIs(gEvents, event);
   }
}

void EventManagerStandin::QueueEvent(const Brask::Ref<Tamsk::Event::Event> &event) {
   if (event) {
      KeepAsIs(gPlainEvents, event);
   }
}

}  // namespace Standins
}  // namespace Vask
