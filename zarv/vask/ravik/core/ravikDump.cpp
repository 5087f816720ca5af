#include "zarv/vask/ravik/core/ravikDump.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "lib/unicode/codeset.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/rolloverLogWriter.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/syslogWriter.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/common/earlyInit.h"
#include "zarv/common/processEntry.h"
#include "zarv/common/workItems.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::Logger;
using Vask::Notifications::DumpStateChange;

// What a record may hold: the last byte stays free for the zero that ends the text.
constexpr uint32_t kMaxBuffered = RavikDumpWriter::kBufferSize - 2;

using Vask::RavikLogger;

[[noreturn]] void ThrowSystemError(const std::string &reason) {
   Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
   fault->reason = reason;
   fault->ThrowFault();
}

void WriteText(Brask::Writer &writer, const char *text) { writer.Write(text, static_cast<int32_t>(std::strlen(text))); }

// The characters that are there without being seen, or that change how what follows is shown:
// the controls (C0, DEL, C1), the line and paragraph separators and the format characters
// (bidirectional marks, embeddings, overrides and isolates, the zero-width ones, the byte order
// mark, the tags).
bool IsControlOrFormat(uint32_t c) {
   if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return true;
   }
   struct Range {
      uint32_t first;
      uint32_t last;
   };
   static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
   };
   for (const Range &range : kFormat) {
      if (c >= range.first && c <= range.last) {
         return true;
      }
   }
   return false;
}

// Whether a dump name would show as something other than it is: a control or format character,
// or bytes that are no UTF-8 at all (which a listing shows as whatever its character set makes of
// them, a C1 control among others).
bool IsUnfitDumpName(const std::string &name) {
   const char *at = name.data();
   const char *const end = at + name.size();
   while (at < end) {
      uint32_t c = 0;
      const int length = CodeSet_GetUtf8(at, end, &c);
      if (length == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || IsControlOrFormat(c)) {
         return true;
      }
      at += length;
   }
   return false;
}

std::mutex gInstanceMutex;
Ref<RavikDump> gInstance;  // under gInstanceMutex

}  // namespace

RavikDumpWriter::RavikDumpWriter(const Ref<Logger> &logger) : _logger(logger) {}

RavikDumpWriter::~RavikDumpWriter() = default;

void RavikDumpWriter::Write(const char *text, int32_t length) {
   if (length <= 0) {
      return;
   }
   const uint32_t size = static_cast<uint32_t>(length);
   if (_used + size > kMaxBuffered) {
      EmitLines();
      // The rest of a line kept from before and the new text may still not fit together: the rest
      // goes on first, so that nothing is written past the buffer and the text keeps its order.
      if (_used + size > kMaxBuffered) {
         EmitAll();
      }
   }
   if (size <= kMaxBuffered) {
      std::memcpy(_buffer + _used, text, size);
      _used += size;
   } else {
      LogText(text, size);
   }
}

void RavikDumpWriter::Flush() {
   if (_used > 0) {
      EmitLines();
   }
}

void RavikDumpWriter::Close() { Flush(); }

void RavikDumpWriter::EmitLines() {
   _buffer[_used] = '\0';
   uint32_t at = _used;
   while (at > 1 && _buffer[at - 1] != '\n') {
      --at;
   }
   if (at <= 1) {
      EmitAll();
      return;
   }
   const uint32_t newline = at - 1;
   LogText(_buffer, newline);
   std::memmove(_buffer, _buffer + newline, _used - newline);
   _used -= newline;
}

void RavikDumpWriter::EmitAll() {
   LogText(_buffer, _used);
   _used = 0;
}

void RavikDumpWriter::LogText(const char *text, size_t length) {
   if (length == 0 || _logger->level < kLogInfo) {
      return;
   }
   const std::string record(text, length);
   Brask::Service::Log(_logger.GetPtr(), kLogInfo, "%1", record);
}

RavikDump::RavikDump()
    : _callback(Brask::MakeRef<ZarvScheduledSingleCallback>(ZarvScheduledSingleCallback::Target([] {}))),
      _mutex(Brask::MakeRef<ZarvMutex>("RAVIKDump", -10)) {
   _callback->SetMinInterval(kMinIntervalMicros);
   // The target holds the machinery; Cancel lets it go again.
   Ref<RavikDump> self(this);
   _callback->SetTarget([self] { self->DumpState(Pektra::Optional<std::string>(), DumpStateChange::kUser); });
}

RavikDump::~RavikDump() = default;

void RavikDump::CreateDumpLog() {
   const std::string directory = ZarvConfig::GetStringOr(Vask::GetLogDirectory(), "ravik.dumpDirectory");
   const int64_t maxFileSize = ZarvConfig::GetLong(1048576, "log.maxFileSize");
   const int64_t maxFileNum = ZarvConfig::GetLong(10, "log.maxFileNum");
   const std::string syslogLevel = ZarvConfig::GetStringOrEmpty("log.syslogLevel");
   const std::string fileLevel = ZarvConfig::GetStringOrEmpty("log.level");
   const bool outputToSyslog = ZarvConfig::GetBool(true, "log.outputToSyslog");

   Ref<Brask::Writer> rolling;
   try {
      Brask::System::GetSystemFactory()->CreateRolloverLogWriter(
         directory, "ravikDump", maxFileSize, static_cast<int32_t>(maxFileNum), Brask::System::GetLogHeaderWriter(),
         Brask::System::GetLogHeaderWriter(), std::string(), true, -1, &rolling);
   } catch (const Brask::Exception &e) {
      if (RavikLogger()->level >= kLogInfo) {
         Brask::Service::Log(RavikLogger(), kLogInfo, "Failed to create rollover log writer: %1", e.GetMessage());
      }
   }
   Brask::Service::LogWriterTable writers;
   if (outputToSyslog) {
      Ref<Brask::SyslogWriter> syslog;
      Brask::CreateSyslogWriter(&syslog);
      writers["syslog"] = Brask::Service::CreateSyslogLogWriter(
         syslog, Brask::Service::ParseLogLevel(syslogLevel, Brask::Service::kLogTrivia, "log.syslogLevel"));
   }
   if (rolling) {
      writers["file"] = Brask::Service::CreatePlainLogWriter(
         rolling, Brask::Service::ParseLogLevel(fileLevel, Brask::Service::kLogTrivia, "log.level"));
   }
   UseDumpLog(Brask::Service::CreateRootLogger(writers, "RavikDump", false));
}

void RavikDump::UseDumpLog(const Ref<Logger> &output) {
   output->level = kLogInfo;
   Ref<RavikDumpWriter> writer(new RavikDumpWriter(output));
   // The replaced ones go after the lock: a dump being written still holds its own.
   Ref<Logger> previousOutput;
   Ref<RavikDumpWriter> previousWriter;
   ZarvMutexHold hold(_mutex.GetPtr());
   previousOutput = std::exchange(_output, output);
   previousWriter = std::exchange(_dumpWriter, writer);
}

void RavikDump::SetServiceSection(const Section &section) {
   ZarvMutexHold hold(_mutex.GetPtr());
   _section = section;
}

void RavikDump::DumpState(const Pektra::Optional<std::string> &fileName, uint32_t reason) {
   Ref<Brask::Writer> file;
   if (fileName.isSet) {
      // The caller names a file, not a place: it is written as root, so a name that could climb
      // out of the log directory or lead anywhere else is refused before anything is made. A
      // control or format character would make a name that listings and the tools reading the
      // directory show as something else, reordered, or as two lines.
      const std::string &name = fileName.value;
      if (name.empty() || name == "." || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
          IsUnfitDumpName(name)) {
         if (RavikLogger()->level >= kLogError) {
            Brask::Service::Log(RavikLogger(), kLogError, "Refusing dump file name %1", name);
         }
         Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
         fault->invalidProperty = Pektra::PropertyPath("filename");
         fault->ThrowFault();
      }
      const std::string path = Vask::GetLogDirectory() + "/" + name;
      try {
         // Made new and never through a link: an existing file of the directory stays as it is.
         Brask::System::GetSystemFactory()->CreateNewFileWriter(path, "0600", &file);
      } catch (const Brask::Exception &e) {
         if (RavikLogger()->level >= kLogError) {
            Brask::Service::Log(RavikLogger(), kLogError, "Failed to create dump file %1: %2", path, e.GetMessage());
         }
         ThrowSystemError(e.GetMessage());
      }
   }

   Ref<Brask::Writer> target;
   Ref<RavikDumpWriter> dumpWriter;
   Section section;
   {
      ZarvMutexHold hold(_mutex.GetPtr());
      while (_inProgress) {
         _mutex->Wait(0);
      }
      _inProgress = true;
      dumpWriter = _dumpWriter;
      section = _section;
   }
   struct Finish {
      RavikDump &dump;
      ~Finish() {
         ZarvMutexHold hold(dump._mutex.GetPtr());
         dump._inProgress = false;
         dump._mutex->Broadcast();
      }
   };
   {
      Finish finish{*this};
      if (file) {
         target = file;
      } else if (dumpWriter) {
         target = dumpWriter;
      } else {
         // No dump log yet: the sections still run, for whoever listens to them.
         target = Brask::CreateStringWriter();
      }
      WriteText(*target, "BEGIN DUMP\n");
      Brask::Format(*target, "Time=%1\n", Brask::DateTime::ToStringMs(Brask::DateTime::Now()));
      Brask::Format(*target, "OpId=%1\n", Brask::Service::GetLogContext("opID"));
      Brask::Format(*target, "Dump Reason=%1\n", Vask::Service::DumpRavikState::GetReasonText(reason));

      Ref<DumpStateChange> request(new DumpStateChange(target, reason));
      bool failed = false;
      if (section) {
         RunSection(section, *request, failed);
      }
      if (!failed) {
         Vask::Notifications::Notification<DumpStateChange> notification(request);
         Vask::Notifications::Notify(&notification);
      }

      WriteText(*target, "END DUMP\n\n\n");
      if (!file && dumpWriter) {
         dumpWriter->Flush();
      }
   }
   if (file) {
      file->Close();
   }
}

void RavikDump::RunSection(const Section &section, const DumpStateChange &request, bool &failed) {
   try {
      section(request);
   } catch (const Brask::Exception &e) {
      Logger *logger = Brask::Service::GetDefaultLogger();
      if (logger->level >= kLogError) {
         Brask::Service::Log(logger, kLogError, "Listener %1 threw exception: %2", "RavikServiceImpl", &e);
      }
      failed = true;
   }
}

void RavikDump::Dump(uint32_t reason) {
   if (_cancelled.load()) {
      return;
   }
   Ref<RavikDump> self(this);
   // Also when armed already: the armed run then writes the newest reason.
   _callback->SetTarget([self, reason] { self->DumpState(Pektra::Optional<std::string>(), reason); });
   const bool frequent = reason == DumpStateChange::kFailoverStart || reason == DumpStateChange::kIsolation ||
                         reason == DumpStateChange::kPartition;
   _callback->Schedule(0, frequent);
}

bool RavikDump::IsIdle() const { return !_callback->IsArmed() && !_callback->IsRunning(); }

void RavikDump::Cancel() {
   _cancelled.store(true);
   _callback->Cancel();
   _callback->SetTarget([] {});
}

bool RavikDump::Init(const Section &serviceSection) {
   Vask::Service::DumpRavikState::ReadPollInterval();
   Ref<RavikDump> dump(new RavikDump());
   dump->CreateDumpLog();
   // Before it is published: no dump goes without the service's section.
   dump->SetServiceSection(serviceSection);
   Publish(dump);
   return true;
}

Ref<RavikDump> RavikDump::Get() {
   std::lock_guard<std::mutex> hold(gInstanceMutex);
   if (!gInstance) {
      gInstance = new RavikDump();
   }
   return gInstance;
}

void RavikDump::Publish(const Ref<RavikDump> &dump) {
   Ref<RavikDump> previous;
   {
      std::lock_guard<std::mutex> hold(gInstanceMutex);
      previous = std::exchange(gInstance, dump);
   }
   if (previous && previous != dump) {
      previous->Cancel();
   }
}

namespace Vask {
namespace Service {
namespace DumpRavikState {

namespace {

constexpr uint32_t kDefaultPollSecs = 10;
constexpr uint32_t kMaxPollSecs = 4294;

std::atomic<uint32_t> gPollIntervalSecs{kDefaultPollSecs};
// A pass scheduled under an older generation does nothing: the poll was stopped since.
std::atomic<uint64_t> gPollGeneration{0};
std::mutex gPollMutex;
Ref<Brask::System::ScheduledItem> gNextPass;  // under gPollMutex

void Pass(uint64_t generation) {
   if (gPollGeneration.load() != generation) {
      return;
   }
   if (gDumpRequested.exchange(0) != 0) {
      try {
         RavikDump::Get()->DumpState(Pektra::Optional<std::string>(), DumpStateChange::kUser);
      } catch (const Brask::Exception &e) {
         // The poll goes on: a later signal may find the dump log writable again.
         if (RavikLogger()->level >= kLogError) {
            Brask::Service::Log(RavikLogger(), kLogError, "Failed to write the state dump: %1", e.GetMessage());
         }
      }
   }
   const uint32_t delayMicros = GetPollInterval() * 1000000u;
   Ref<Brask::System::ScheduledItem> next;
   ZarvUtil_ScheduleTimerWrapper([generation] { Pass(generation); }, delayMicros, next, false);
   std::lock_guard<std::mutex> hold(gPollMutex);
   gNextPass = std::move(next);
}

}  // namespace

const char *GetReasonText(uint32_t reason) {
   static const char *const kReasons[] = {"User", "FailoverStart", "FailoverEnd", "Isolation", "Partition"};
   return reason < sizeof kReasons / sizeof kReasons[0] ? kReasons[reason] : "User";
}

void ReadPollInterval() {
   uint32_t seconds = static_cast<uint32_t>(ZarvConfig::GetLong(kDefaultPollSecs, "ravik.dumpRequestPollInterval"));
   if (seconds == 0) {
      seconds = kDefaultPollSecs;
   } else if (seconds > kMaxPollSecs) {
      seconds = kMaxPollSecs;
   }
   gPollIntervalSecs.store(seconds);
}

uint32_t GetPollInterval() { return gPollIntervalSecs.load(); }

void ProcessStateDumpRequest() { Pass(gPollGeneration.load()); }

void StopPollForTest() {
   gPollGeneration.fetch_add(1);
   Ref<Brask::System::ScheduledItem> next;
   {
      std::lock_guard<std::mutex> hold(gPollMutex);
      next = std::move(gNextPass);
   }
   if (next) {
      next->Cancel();
   }
}

}  // namespace DumpRavikState
}  // namespace Service
}  // namespace Vask
