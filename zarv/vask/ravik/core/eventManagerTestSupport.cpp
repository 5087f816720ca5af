#include "zarv/vask/ravik/core/eventManagerTestSupport.h"

#include <mutex>

#include "tamsk/tamskTypes.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/core/eventManager.h"

namespace EventTesting {

namespace {

using EventNotification = Vask::Notifications::Notification<Tamsk::Event::Event>;

class Recorder : public Vask::Notifications::NotificationHandler<Tamsk::Event::Event>, public Brask::ObjectImpl {
public:
   void Handle(const EventNotification *notification) override {
      std::lock_guard<std::mutex> hold(mutex);
      for (const Brask::Ref<Tamsk::Event::Event> &event : notification->changes) {
         if (auto *extended = dynamic_cast<Tamsk::Event::EventEx *>(event.GetPtr())) {
            extendedEvents.emplace_back(extended);
         } else {
            plainEvents.push_back(event);
         }
      }
   }

   std::mutex mutex;
   std::vector<Brask::Ref<Tamsk::Event::EventEx>> extendedEvents;
   std::vector<Brask::Ref<Tamsk::Event::Event>> plainEvents;
};

// Registered again whenever a test's start of the notifications module dropped the list.
Recorder &Registered() {
   static Brask::Ref<Recorder> recorder(new Recorder());
   auto &list = Vask::Notifications::NotificationList<Tamsk::Event::Event>::Instance();
   if (!list.lock) {
      Vask::Notifications::CreateListLock<Tamsk::Event::Event>();
   }
   Vask::Notifications::AddListener<Tamsk::Event::Event>(recorder.GetPtr());
   Vask::EventManagerImpl::Get()->WaitForQueuedEvents();
   return *recorder;
}

template <class T>
std::vector<T> Take(std::vector<T> &kept, std::mutex &mutex) {
   std::lock_guard<std::mutex> hold(mutex);
   std::vector<T> events;
   events.swap(kept);
   return events;
}

}  // namespace

ScopedEventHost::ScopedEventHost(const std::string &hostId) { Vask::EventManagerImpl::Get()->SetHostId(hostId); }

ScopedEventHost::~ScopedEventHost() { Vask::EventManagerImpl::Get()->SetHostId(std::string()); }

std::vector<Brask::Ref<Tamsk::Event::EventEx>> TakeEvents() {
   Recorder &recorder = Registered();
   return Take(recorder.extendedEvents, recorder.mutex);
}

std::vector<Brask::Ref<Tamsk::Event::Event>> TakePlainEvents() {
   Recorder &recorder = Registered();
   return Take(recorder.plainEvents, recorder.mutex);
}

}  // namespace EventTesting
