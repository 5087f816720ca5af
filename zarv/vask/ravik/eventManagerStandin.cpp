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
   if (!event) {
      return;
   }
   SetEventHost(event.GetPtr());
   std::lock_guard<std::mutex> hold(gEventsMutex);
   gEvents.push_back(event);
   if (gEvents.size() > kKeptEvents) {
      gEvents.pop_front();
   }
}

std::vector<Brask::Ref<Tamsk::Event::EventEx>> EventManagerStandin::TakeEvents() {
   std::lock_guard<std::mutex> hold(gEventsMutex);
   std::vector<Brask::Ref<Tamsk::Event::EventEx>> events(gEvents.begin(), gEvents.end());
   gEvents.clear();
   return events;
}

}  // namespace Standins
}  // namespace Vask
