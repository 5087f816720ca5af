#pragma once

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {

// A sink that sends each complete line to the system log, with a priority taken from the log
// level of the record that carried it.
class SyslogWriter : public virtual BufferedWriter {
public:
   // The record's framework level (2 panic .. 7 trivia) picks the priority; other values use the
   // default priority.
   virtual void WriteWithLevel(int32_t level, const char *data, int32_t length) = 0;
   // Sends the pending line, if any, with this priority.
   virtual void FlushWithPriority(uint32_t priority) = 0;
   virtual uint32_t GetPriority() const = 0;
   virtual void SetPriority(uint32_t priority) = 0;

protected:
   virtual ~SyslogWriter() = default;
};

// Text is collected until a line feed and sent as one message; a NUL inside a line becomes the
// byte 0x03, since the system log would cut the message there. Not for use by two threads at once.
class SyslogWriterImpl : public ObjectImpl, public SyslogWriter {
public:
   SyslogWriterImpl() = default;
   ~SyslogWriterImpl() override;

   void Write(const char *data, int32_t length) override;
   void Close() override;
   void Flush() override;
   void WriteWithLevel(int32_t level, const char *data, int32_t length) override;
   void FlushWithPriority(uint32_t priority) override;
   uint32_t GetPriority() const override { return _priority; }
   void SetPriority(uint32_t priority) override { _priority = priority; }

   // Opens the system log once per process with the identity (empty: the program name) and one
   // of the facility names "authpriv", "kernel", "local0".."local6", "mail", "user". False when
   // the log was opened before or the name is unknown; either way later calls are refused.
   static bool OpenLog(const std::string &identity, const std::string &facility);

private:
   void WriteCore(uint32_t priority, const char *data, int32_t length);

   std::string _line;
   uint32_t _priority = 6;  // LOG_INFO
};

void CreateSyslogWriter(Ref<SyslogWriter> *out);

// The function every line is sent through; the C library's syslog unless a test replaced it
// before the first writer was made.
using SyslogSink = void (*)(int priority, const char *format, ...);
void SetSyslogSink(SyslogSink sink);

}  // namespace Brask
