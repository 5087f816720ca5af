/*
 * Events raised in this process go through one queue, where each gets a key and a change tag, is
 * sent as framed XML to the master if there is one, and is then announced to local listeners.
 * Frames from other hosts take a second path: they are checked for length, parsed, corrected for
 * clock skew, given a key of this host and announced. Both paths draw keys from one atomic
 * counter. The message listener looks up the published instance for each frame, so a later Create
 * takes over reception.
 */
#include "zarv/vask/ravik/core/eventManager.h"

#include <endian.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "lib/misc/random.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Vask {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

constexpr uint32_t kEventHeaderSize = 16;  // after the frame header: length, reserved, time
// The API version of the event text that slaves send; the reader takes the version the text names.
constexpr char kEventMsgVersion[] = "zarv.version.v7_0";

// Guards the pointer, not the manager's own state: Get hands out a counted reference, so an
// instance that Create replaces lives on while a caller holds it.
std::mutex gInstanceMutex;
Brask::Ref<EventManagerImpl> gInstance;  // under gInstanceMutex

using Vask::RavikLogger;

template <class... A>
void LogRavik(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(RavikLogger(), level, format, args...);
}

std::string EventText(const Tamsk::Event::Event *event) {
   std::string text;
   EventManagerImpl::FormatEvent(event, text);
   return text;
}

void Announce(const Brask::Ref<Tamsk::Event::Event> &event) {
   Notifications::Notification<Tamsk::Event::Event> notification(event);
   Notifications::Notify(&notification);
}

// The sender's skew, or -1 (no correction) when the sender had no time or the difference does
// not fit in 64 bits.
int64_t Skew(int64_t now, int64_t senderTime) {
   int64_t skew = -1;
   // The sender's time comes off the wire, so the subtraction is checked for overflow. A positive
   // skew means the sender's clock is behind: 20 s behind gives 20000000.
   if (senderTime == -1 || __builtin_sub_overflow(now, senderTime, &skew)) {
      return -1;
   }
   return skew;
}

// The sender of a frame, for the log: the host id the connection was given, else its address. A
// connection is named by the checks of its slave message, so a peer that sends an event before
// one (or never sends one) has no name yet, and its address is all there is to go by.
std::string SenderOf(MsgConnection *connection) {
   const std::string &id = connection->GetPeerId();
   if (!id.empty()) {
      return id;
   }
   std::string address;
   uint32_t port = 0;
   connection->GetPeerAddress(address, port);
   return address.empty() ? std::string("an unknown peer") : address;
}

}  // namespace

EventManagerImpl::EventManagerImpl() = default;

EventManagerImpl::~EventManagerImpl() = default;

bool EventManagerImpl::Create() {
   Brask::Ref<EventManagerImpl> manager(new EventManagerImpl());
   {
      std::lock_guard<std::mutex> hold(gInstanceMutex);
      gInstance = manager;
   }
   return manager->Initialize();
}

Brask::Ref<EventManagerImpl> EventManagerImpl::Get() {
   std::lock_guard<std::mutex> hold(gInstanceMutex);
   if (!gInstance) {
      gInstance = new EventManagerImpl();
      gInstance->Initialize();
   }
   return gInstance;
}

bool EventManagerImpl::Initialize() {
   // Keys and tag numbers start at 0 in each instance; the random run id drawn below is what tells
   // the tags of two instances on one host apart.
   _eventKey.store(0);
   _tagSequence.store(0);
   _clockSkewThresholdMicros = ZarvConfig::GetLong(15, "ravik.event.clockSkewThresholdSeconds") * 1000000LL;
   _maxEventBytes = ReadMaxEventBytes();
   // The lock and the queue are made here, not in the constructor, so SetHostId, LogEvent and
   // LogEventAsync need an instance that Initialize has run on.
   _hostIdLock = Brask::MakeRef<ZarvMutex>("hostIdLock", 1);
   _queue = Brask::MakeRef<Vask::WorkQueue>("EventManager", 1);
   _queue->Start(true);
   int32_t runId = 0;
   if (!RandomBytesPosix(sizeof(runId), &runId)) {
      runId = 0;
   }
   _runId = runId;
   // Through the published instance: a later start step replaces this one.
   MsgLib::RegisterMsgTypeListener(kEventMsgType, [](MsgConnection *connection, MsgLib::Msg *msg) {
      EventManagerImpl::Get()->HandleEventMsg(connection, msg);
   });
   return true;
}

int64_t EventManagerImpl::ReadMaxEventBytes() {
   return ZarvConfig::GetPositiveLong(kDefaultMaxEventBytes, "ravik.event.maxEventBytes");
}

void EventManagerImpl::SetHostId(const std::string &hostId) {
   ZarvMutexHold hold(_hostIdLock.GetPtr());
   _hostId = hostId;
}

void EventManagerImpl::LogEvent(Tamsk::Event::Event *event) {
   // Held to the end, so that the id tested for emptiness is the one put into the event.
   ZarvMutexHold hold(_hostIdLock.GetPtr());
   if (_hostId.empty()) {
      LogRavik(kLogError, "[EventManagerImpl] Event logged when not part of a cluster: %1", EventText(event));
      return;
   }
   Tamsk::Event::Event::SetHostArgument(event, _hostId);
}

void EventManagerImpl::LogEventAsync(const Brask::Ref<Tamsk::Event::Event> &event) {
   if (!event) {
      return;
   }
   // The task holds references to the manager and the event, so both outlive the caller. From here
   // on the queue writes to the event, so it must be filled in already.
   Brask::Ref<EventManagerImpl> self(this);
   _queue->Enqueue([self, event] { self->AppendEventInt(event); });
}

void EventManagerImpl::Post(const Brask::Ref<Tamsk::Event::Event> &event) {
   Brask::Ref<EventManagerImpl> manager = Get();
   manager->LogEvent(event.GetPtr());
   manager->LogEventAsync(event);
}

void EventManagerImpl::AppendEventInt(const Brask::Ref<Tamsk::Event::Event> &event) {
   event->key = static_cast<int32_t>(_eventKey.fetch_add(1));
   std::string hostId;
   // With no cluster manager the host part stays empty and the tag reads like :481:0, the form
   // that IsLocalTag accepts and AdoptUntaggedEvent completes.
   if (Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetHostId(hostId);
   }
   event->changeTag = hostId + ":" + std::to_string(_runId) + ":" + std::to_string(_tagSequence.fetch_add(1));
   // Key and tag are set by now because the text is taken from the event as it stands. The
   // announcement follows even when there is no master.
   SendEventToMaster(event.GetPtr());
   Announce(event);
}

void EventManagerImpl::SendEventToMaster(Tamsk::Event::Event *event) {
   Brask::Ref<Cluster::ClusterMaster> master;
   if (Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetMaster(master);
   }
   if (!master) {
      return;
   }
   static const Pektra::Version *const version = Pektra::GetVersion(kEventMsgVersion);
   std::string text = ZarvCommon::SerializeObject(event, version);
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(kEventHeaderSize + text.size()), kEventMsgType));
   // If the clock cannot be read, -1 goes out and the receiver's Skew makes no correction.
   int64_t now = -1;
   try {
      now = Brask::DateTime::NowUtc().ToMicros();
   } catch (const Brask::Exception &e) {
      LogRavik(kLogError, "[EventManagerImpl] Failed to get current utc time: %1", e.GetMessage());
   }
   char *body = msg->GetBody();
   Vask::Cluster::PutU32(body, static_cast<uint32_t>(text.size()));
   Vask::Cluster::PutU32(body + 4, 0);
   Vask::Cluster::PutU64(body + 8, static_cast<uint64_t>(now));
   std::memcpy(body + kEventHeaderSize, text.data(), text.size());
   // A Brask exception ends here: passed on, it would keep AppendEventInt from announcing the
   // event locally. The event is not sent again.
   try {
      master->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      LogRavik(kLogError, "[EventManagerImpl] Failed to send event to master: %1", e.GetMessage());
   }
}

// A text over the limit is skipped and the connection kept; a frame with wrong lengths or text
// that does not parse leaves the event null and closes the connection; an object of another type
// is thrown back to the caller as a type mismatch.
void EventManagerImpl::HandleEventMsg(MsgConnection *connection, MsgLib::Msg *msg) {
   if (msg->GetType() != kEventMsgType) {
      return;
   }
   const std::string sender = SenderOf(connection);
   LogRavik(kLogVerbose, "[EventManagerImpl] Received event from %1", sender);
   uint32_t payload = msg->GetBodyLength();
   Brask::Ref<Tamsk::Event::Event> event;
   int64_t senderTime = -1;
   if (payload < kEventHeaderSize) {
      LogRavik(kLogError, "[EventManagerImpl] RAVIKEventMsg too short: %1 < %2", payload, kEventHeaderSize);
   } else {
      uint32_t length = Vask::Cluster::GetU32(msg->GetBody());
      senderTime = static_cast<int64_t>(Vask::Cluster::GetU64(msg->GetBody() + 8));
      // In 64 bits: a declared length near 4 GB must not wrap around to match.
      if (static_cast<uint64_t>(length) + kEventHeaderSize != payload) {
         LogRavik(kLogError, "[EventManagerImpl] RAVIKEventMsg wrong length: %1 != %2", payload,
                  static_cast<uint64_t>(length) + kEventHeaderSize);
      } else if (length > _maxEventBytes) {
         // Refused unread: the object read from a frame near the message limit would be as large
         // again, for an event no agent raises. The connection stays; it is a member's.
         LogRavik(kLogWarning, "[EventManagerImpl] RAVIKEventMsg from %1 too long: %2 > %3 bytes - skipping event",
                  sender, length, _maxEventBytes);
         return;
      } else {
         Brask::Ref<Pektra::Any> object =
            ZarvCommon::DeserializeObject(std::string(msg->GetBody() + kEventHeaderSize, length), false);
         if (object) {
            event = dynamic_cast<Tamsk::Event::Event *>(object.GetPtr());
            if (!event) {
               const auto &actual = *object;
               Brask::ThrowTypeMismatchException(typeid(Tamsk::Event::Event), typeid(actual));
            }
         }
      }
   }
   if (!event) {
      LogRavik(kLogError, "[EventManagerImpl] Could not deserialize event msg from %1", sender);
      connection->CloseAsync();
      return;
   }
   int64_t skew = -1;
   try {
      skew = Skew(Brask::DateTime::NowUtc().ToMicros(), senderTime);
   } catch (const Brask::Exception &e) {
      LogRavik(kLogError, "[EventManagerImpl] Failed to get utc time to calculate clock skew: %1", e.GetMessage());
   }
   int64_t created = 0;
   // With a threshold of 15 s a sender 10 s off is left alone, while one 20 s behind has its event
   // moved 20 s later and one 20 s ahead 20 s earlier.
   if (skew != -1 && (skew > _clockSkewThresholdMicros || skew < -_clockSkewThresholdMicros)) {
      try {
         // The created time is the sender's too; if the sum does not fit in 64 bits, the event
         // keeps the time it came with.
         if (!__builtin_add_overflow(event->createdTime.ToMicros(), skew, &created)) {
            event->createdTime = Brask::DateTime::FromMicros(created, false);
         }
      } catch (const Brask::Exception &e) {
         LogRavik(kLogError, "[EventManagerImpl] Failed to get utc time to calculate clock skew: %1", e.GetMessage());
      }
   }
   // The sender's own key is replaced, as each host counts from 0 and their keys would collide
   // here; the tag stays and still names the origin.
   event->key = static_cast<int32_t>(_eventKey.fetch_add(1));
   Announce(event);
}

void EventManagerImpl::FormatEvent(const Tamsk::Event::Event *event, std::string &out) {
   const auto *extended = dynamic_cast<const Tamsk::Event::EventEx *>(event);
   std::string vm = event->vm && event->vm->vm ? event->vm->vm->GetId() : std::string();
   std::string host = event->host && event->host->host ? event->host->host->GetId() : std::string();
   std::string tag = event->changeTag.isSet ? event->changeTag.value : std::string();
   if (extended != nullptr) {
      out = "EventEx=" + extended->eventTypeId;
   } else {
      out = "Event=" + event->GetType()->GetName();
   }
   out += " vm=" + vm + " host=" + host + " tag=" + tag;
}

bool EventManagerImpl::IsLocalTag(const Tamsk::Event::Event *event, const std::string &hostId) {
   // The id must be the tag's whole host part: host-1 must not claim host-12's events.
   const std::string &tag = event->changeTag.value;
   if (tag.rfind(":", 0) == 0) {
      return true;
   }
   // compare fails on a tag shorter than the id, so the index is not read past the end. For
   // host-1, host-12:5:2 matches six characters but then has a 2, not a colon.
   return tag.compare(0, hostId.size(), hostId) == 0 && (tag.size() == hostId.size() || tag[hostId.size()] == ':');
}

bool EventManagerImpl::AdoptUntaggedEvent(const std::string &hostId, Tamsk::Event::Event *event) {
   // An empty tag is refused as well. After :5:2 has become host-12:5:2 a second call returns
   // false.
   if (event->changeTag.value.rfind(":", 0) != 0) {
      return false;
   }
   event->changeTag = hostId + event->changeTag.value;
   Tamsk::Event::Event::SetHostArgument(event, hostId);
   return true;
}

void EventManagerImpl::WaitForQueuedEvents() {
   std::mutex mutex;
   std::condition_variable done;
   bool ran = false;
   _queue->Enqueue([&] {
      // Notifying under the mutex keeps the waiter from returning, and the locals from going away,
      // while the task still uses the condition variable.
      std::lock_guard<std::mutex> hold(mutex);
      ran = true;
      done.notify_all();
   });
   std::unique_lock<std::mutex> hold(mutex);
   done.wait(hold, [&] { return ran; });
}

}  // namespace Vask
