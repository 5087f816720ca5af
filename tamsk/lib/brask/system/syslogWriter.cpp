#include "tamsk/lib/brask/system/syslogWriter.h"

#include <syslog.h>

#include <atomic>
#include <cstring>

namespace Brask {

namespace {

std::atomic<SyslogSink> g_sink{nullptr};
std::atomic<bool> g_logOpened{false};

// The system log keeps the identity pointer for the rest of the process, so the text is never freed.
std::string *const g_identity = new std::string;

struct Facility {
   const char *name;
   int value;
};

// There is deliberately no local7.
constexpr Facility kFacilities[] = {
   {"authpriv", LOG_AUTHPRIV}, {"kernel", LOG_KERN},   {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
   {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
   {"local6", LOG_LOCAL6},     {"mail", LOG_MAIL},     {"user", LOG_USER},
};

uint32_t PriorityOfLevel(int32_t level, uint32_t fallback) {
   switch (level) {
   case 2:
      return LOG_CRIT;
   case 3:
      return LOG_ERR;
   case 4:
      return LOG_WARNING;
   case 5:
      return LOG_INFO;
   case 6:
   case 7:
      return LOG_DEBUG;
   default:
      return fallback;
   }
}

}  // namespace

void SetSyslogSink(SyslogSink sink) { g_sink.store(sink); }

SyslogWriterImpl::~SyslogWriterImpl() { FlushWithPriority(_priority); }

void SyslogWriterImpl::Write(const char *data, int32_t length) { WriteCore(_priority, data, length); }

void SyslogWriterImpl::Close() { Flush(); }

void SyslogWriterImpl::Flush() { FlushWithPriority(_priority); }

void SyslogWriterImpl::WriteWithLevel(int32_t level, const char *data, int32_t length) {
   WriteCore(PriorityOfLevel(level, _priority), data, length);
}

void SyslogWriterImpl::FlushWithPriority(uint32_t priority) {
   if (_line.empty()) {
      return;
   }
   g_sink.load()(static_cast<int>(priority), "%s", _line.c_str());
   _line.clear();
}

void SyslogWriterImpl::WriteCore(uint32_t priority, const char *data, int32_t length) {
   if (data == nullptr || length <= 0) {
      return;
   }
   const char *end = data + length;
   while (data < end) {
      const char *stop = data;
      while (stop < end && *stop != '\n' && *stop != '\0') {
         ++stop;
      }
      _line.append(data, stop);
      if (stop == end) {
         return;
      }
      if (*stop == '\n') {
         FlushWithPriority(priority);
      } else {
         _line.push_back('\x03');
      }
      data = stop + 1;
   }
}

bool SyslogWriterImpl::OpenLog(const std::string &identity, const std::string &facility) {
   if (g_logOpened.exchange(true)) {
      return false;
   }
   *g_identity = identity;
   for (const Facility &entry : kFacilities) {
      if (facility == entry.name) {
         openlog(g_identity->empty() ? nullptr : g_identity->c_str(), 0, entry.value);
         return true;
      }
   }
   return false;
}

void CreateSyslogWriter(Ref<SyslogWriter> *out) {
   Ref<SyslogWriter> made(new SyslogWriterImpl());
   SyslogSink expected = nullptr;
   g_sink.compare_exchange_strong(expected, &::syslog);
   *out = std::move(made);
}

}  // namespace Brask
