#include "zarv/vask/ravik/core/eventManagerTestSupport.h"

#include <endian.h>

#include <cstring>
#include <mutex>

#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvCommon.h"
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

std::string EventText(const Pektra::Any *object) {
   return ZarvCommon::SerializeObject(object, Pektra::GetVersion("zarv.version.v7_0"));
}

std::string EventFrame(const std::string &text, int64_t senderTime, int32_t declaredDelta) {
   std::string frame(24, '\0');
   uint32_t total = htole32(static_cast<uint32_t>(24 + text.size()));
   uint32_t type = htole32(17);
   uint32_t n = htole32(static_cast<uint32_t>(text.size() + declaredDelta));
   uint64_t time = htole64(static_cast<uint64_t>(senderTime));
   std::memcpy(&frame[0], &total, 4);
   std::memcpy(&frame[4], &type, 4);
   std::memcpy(&frame[8], &n, 4);
   std::memcpy(&frame[16], &time, 8);
   return frame + text;
}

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
