#include "zarv/vask/ravik/moduleStandins.h"

#include <atomic>
#include <mutex>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/dumpStateChange.h"
#include "zarv/vask/ravik/processEntry.h"
#include "zarv/vask/ravik/workItems.h"

namespace Vask {
namespace Standins {

namespace {

using Brask::Service::GetDefaultLogger;
using Brask::Service::kLogInfo;

std::atomic<uint32_t> gPollIntervalSecs{10};
std::atomic<uint32_t> gDumpsPending{0};
// Dumps are written one after another, as the service does.
std::mutex gDumpMutex;
std::mutex gPollMutex;
Brask::Ref<Brask::System::ScheduledItem> gNextPoll;  // under gPollMutex

void Write(Brask::Writer &writer, const std::string &text) {
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

bool Standin(const char *module) {
   Brask::Service::Logger *logger = GetDefaultLogger();
   if (logger->level >= kLogInfo) {
      Brask::Service::Log(logger, kLogInfo, "Module %1 is a stand-in", module);
   }
   return true;
}

bool ServiceStandin::Init() {
   uint32_t interval = static_cast<uint32_t>(ZarvConfig::GetLong(10, "ravik.dumpRequestPollInterval"));
   gPollIntervalSecs.store(interval == 0 ? 10 : interval);
   return true;
}

bool ServiceStandin::Register() {
   PollDumpRequest();
   return true;
}

uint32_t ServiceStandin::GetPollIntervalSecs() { return gPollIntervalSecs.load(); }

void ServiceStandin::PollDumpRequest() {
   if (gDumpRequested.exchange(0) != 0) {
      DumpDebugInfo();
   }
   Brask::Ref<Brask::System::ScheduledItem> next;
   ZarvUtil_ScheduleTimerWrapper([] { PollDumpRequest(); },
                                 static_cast<int64_t>(gPollIntervalSecs.load()) * 1000000, next, false);
   std::lock_guard<std::mutex> hold(gPollMutex);
   gNextPoll = std::move(next);
}

void ServiceStandin::ScheduleDumpPoll(uint32_t reason) {
   struct Written {
      ~Written() { gDumpsPending.fetch_sub(1); }
   };
   Brask::Ref<Brask::System::ScheduledItem> item;
   gDumpsPending.fetch_add(1);
   try {
      ZarvUtil_ScheduleTimerWrapper(
         [reason] {
            Written written;
            DumpDebugInfo(reason);
         },
         0, item, false);
   } catch (...) {
      gDumpsPending.fetch_sub(1);
      throw;
   }
}

uint32_t ServiceStandin::DumpsPending() { return gDumpsPending.load(); }

void ServiceStandin::DumpDebugInfo(uint32_t reason) {
   static const char *const kReasons[] = {"User", "FailoverStart", "FailoverEnd", "Isolation", "Partition"};
   std::lock_guard<std::mutex> serial(gDumpMutex);
   Brask::Ref<Brask::StringWriter> text = Brask::CreateStringWriter();
   Write(*text, "BEGIN DUMP\n");
   Write(*text, Brask::FormatToString("Time=%1\n", Brask::DateTime::ToStringMs(Brask::DateTime::Now())));
   Write(*text, Brask::FormatToString("OpId=%1\n", Brask::Service::GetLogContext("opID")));
   Write(*text, Brask::FormatToString("Dump Reason=%1\n", reason < 5 ? kReasons[reason] : "User"));
   Brask::Ref<Notifications::DumpStateChange> request(new Notifications::DumpStateChange(text, reason));
   Notifications::Notification<Notifications::DumpStateChange> notification(request);
   Notifications::Notify(&notification);
   Write(*text, "END DUMP\n\n\n");
   Brask::Service::Logger *logger = GetDefaultLogger();
   if (logger->level >= kLogInfo) {
      Brask::Service::Log(logger, kLogInfo, "%1", text->GetString());
   }
}

}  // namespace Standins
}  // namespace Vask
