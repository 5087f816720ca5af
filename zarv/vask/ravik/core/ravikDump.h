#pragma once

// State dumps: a text snapshot of every module's state for support engineers, framed by
// "BEGIN DUMP" and "END DUMP". Between the frame lines the service writes its own section and
// every module subscribed to DumpStateChange writes its own, on the dumping thread. A dump goes
// into a file the caller names or into the rolling dump log "ravikDump"; it is asked for by the
// API ("dumpDebugInfo", at once), by SIGUSR2 (the next pass of the dump-request poll) and by the
// modules (Dump, soon, off the asking thread, at most once an hour for the frequent reasons).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvScheduledSingleCallback.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"

// Gathers a dump's many small writes into log records of whole lines, none longer than the
// buffer, where each write would otherwise be a record of its own. Used by one dump at a time.
class RavikDumpWriter : public Brask::Writer, public Brask::ObjectImpl {
public:
   static constexpr uint32_t kBufferSize = 10240;

   explicit RavikDumpWriter(const Brask::Ref<Brask::Service::Logger> &logger);
   ~RavikDumpWriter() override;

   // Text that does not fit behind what waits first sends the waiting lines on; text of 10239
   // bytes or more is logged as a record of its own, after everything that came before it.
   void Write(const char *text, int32_t length) override;
   // Sends on what waits up to its last line end.
   void Flush() override;
   // As Flush; the logger stays.
   void Close() override;
   // Logs the waiting text up to its last line end as one record (info) and keeps the rest, from
   // that line end on; without a line end after the first byte all of it goes. The buffer moves on
   // the same way when the logger takes no info records.
   virtual void EmitLines();

private:
   void EmitAll();
   void LogText(const char *text, size_t length);

   char _buffer[kBufferSize];
   uint32_t _used = 0;
   Brask::Ref<Brask::Service::Logger> _logger;
};

// The dump machinery of the agent's service: the dump log, the serialisation of dumps and the
// re-armable callback of asked-for dumps. The process has one (Init, Get).
class RavikDump : public Brask::ObjectImpl {
public:
   // The service's own section, handed the request every listener gets. It is written first,
   // where the service's listener would write: the service is set up before every module that
   // subscribes. A core-runtime exception from it ends the sections as a throwing listener does.
   using Section = std::function<void(const Vask::Notifications::DumpStateChange &request)>;

   static constexpr int64_t kMinIntervalMicros = 3600 * 1000000LL;

   // Without a dump log (CreateDumpLog, UseDumpLog) a dump without a file name reaches only the
   // sections.
   RavikDump();
   ~RavikDump() override;

   // The rolling files "ravikDump" in "ravik.dumpDirectory" (else the log directory), with the
   // size and count of the agent's log, and syslog unless "log.outputToSyslog" is false. Rolling
   // files that cannot be made leave syslog only, with an info line.
   void CreateDumpLog();
   // The log output that dumps without a file name go to, its level set to info.
   void UseDumpLog(const Brask::Ref<Brask::Service::Logger> &output);
   void SetServiceSection(const Section &section);

   // Writes one dump on this thread, after any dump already being written. A file name is a file
   // of the log directory: an empty name, ".", or one that holds "/" or ".." throws InvalidArgument,
   // logged, and nothing is written. The file is made new (mode 0600): a name that exists, a link
   // included, throws SystemError with the reason, and nothing is written. Without a file name the
   // dump goes to the dump log.
   void DumpState(const Pektra::Optional<std::string> &fileName, uint32_t reason);
   // Asks for a dump into the dump log on a pool thread. A request while one is armed only
   // changes its reason; FailoverStart, Isolation and Partition are dropped within an hour of the
   // last start of an asked-for dump.
   void Dump(uint32_t reason);

   // No asked-for dump is waiting or being written.
   bool IsIdle() const;
   // For good: an armed dump is withdrawn, and Dump asks for nothing any more.
   void Cancel();

   // The module start: the poll interval, a machinery with its dump log and the service's
   // section in place of any earlier one (which is cancelled). True.
   static bool Init(const Section &serviceSection);
   // The process's machinery; one without a dump log when nothing was published.
   static Brask::Ref<RavikDump> Get();
   // Puts the machinery in place (an empty one: the next Get makes one); the earlier is cancelled.
   static void Publish(const Brask::Ref<RavikDump> &dump);

private:
   void RunSection(const Section &section, const Vask::Notifications::DumpStateChange &request, bool &failed);

   Brask::Ref<ZarvScheduledSingleCallback> _callback;
   std::atomic<bool> _cancelled{false};
   Brask::Ref<ZarvMutex> _mutex;
   // Under _mutex.
   bool _inProgress = false;
   Brask::Ref<Brask::Service::Logger> _output;
   Brask::Ref<RavikDumpWriter> _dumpWriter;
   Section _section;
};

namespace Vask {
namespace Service {
namespace DumpRavikState {

// The text written after "Dump Reason=": "User" for any number it does not know.
const char *GetReasonText(uint32_t reason);

// Reads "ravik.dumpRequestPollInterval" (seconds, default 10): low 32 bits of 0 give 10, more
// than 4294 gives 4294, the most whose microseconds fit 32 bits.
void ReadPollInterval();
uint32_t GetPollInterval();

// One pass of the dump-request poll: a set dump-request flag is cleared and gives a User dump
// into the dump log on this thread; then the next pass is scheduled a poll interval later. It runs
// for the life of the process.
void ProcessStateDumpRequest();
// Withdraws the next pass, so that no pass outlives a test.
void StopPollForTest();

}  // namespace DumpRavikState
}  // namespace Service
}  // namespace Vask
