/*
 * Wraps the socket option calls so that failures become exceptions, and keeps the keep-alive
 * settings for client and server sockets. ReadKeepAliveSettings fills the two settings objects
 * from the configuration, and ApplyKeepAliveSettings puts one of them on a connection. Values read
 * later do not change connections that were already set up.
 */
#include "tamsk/lib/brask/asio/tcpNativeOptions.h"

#include <cerrno>
#include <limits>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"

namespace Brask {
namespace System {
namespace TcpOptions {
namespace {

// Every path must throw, ThrowSystemException included, because returning from a noreturn function
// is undefined. EBADF and ENOTSOCK mean that the descriptor is not an open socket.
[[noreturn]] void ThrowOptionError(int error) {
   switch (error) {
   case EBADF:
   case ENOTSOCK:
      throw InvalidArgumentException("Invalid argument");
   case ENOPROTOOPT:
      throw NotSupportedException("Not Supported");
   default:
      ThrowSystemException(error);
   }
}

}  // namespace

void SetInt(int fd, int level, int name, int value) {
   if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      ThrowOptionError(errno);
   }
}

int GetInt(int fd, int level, int name) {
   int value = 0;
   // getsockopt reads this as the room available and writes back the size used, so it must be set
   // before the call.
   socklen_t length = sizeof value;
   if (::getsockopt(fd, level, name, &value, &length) != 0) {
      ThrowOptionError(errno);
   }
   return value;
}

int SecondsOf(int64_t microseconds) {
   if (microseconds < 0) {
      throw InvalidArgumentException("Negative values are not accepted");
   }
   if (microseconds == 0) {
      return 0;
   }
   // Rounds up, so a short time never becomes 0: 1 and 1000000 give 1, and 1000001 gives 2.
   // Subtracting first avoids the overflow that adding 999999 could cause near the largest value.
   // Zero is handled above because this formula would turn it into 1.
   int64_t seconds = (microseconds - 1) / 1000000 + 1;
   if (seconds > std::numeric_limits<int32_t>::max()) {
      throw InvalidArgumentException("Value too big");
   }
   return static_cast<int>(seconds);
}

}  // namespace TcpOptions

TcpKeepAliveSettings &GetClientKeepAliveSettings() {
   // Created on the first call; each later call returns the same object, so writing through the
   // reference changes it for all callers.
   static TcpKeepAliveSettings settings;
   return settings;
}

TcpKeepAliveSettings &GetServerKeepAliveSettings() {
   static TcpKeepAliveSettings settings;
   return settings;
}

namespace {

// Whole seconds from the configuration; values beyond what microseconds can hold saturate, so
// applying them reports "Value too big" instead of wrapping into a plausible time.
int64_t MicrosOfSeconds(int64_t seconds) {
   // 9223372036854 seconds, the largest whole number whose product with 1000000 still fits.
   constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000;
   if (seconds > kLimit) {
      return std::numeric_limits<int64_t>::max();
   }
   if (seconds < -kLimit) {
      return std::numeric_limits<int64_t>::min();
   }
   return seconds * 1000000;
}

void ReadOne(Service::Config::View &root, const char *path, TcpKeepAliveSettings &out) {
   Ref<Service::Config::View> view;
   // Without the section, the settings keep the values they had.
   if (!root.GetView(path, view)) {
      return;
   }
   // Starts from the defaults, so a time missing from the section gets its default and not the
   // value of an earlier read.
   TcpKeepAliveSettings settings;
   view->GetBool("isEnabled", settings.isEnabled);
   int64_t seconds;
   if (view->GetLong("idleTimeSec", seconds)) {
      settings.idleTime = MicrosOfSeconds(seconds);
   }
   if (view->GetLong("probeTimeSec", seconds)) {
      settings.probeTime = MicrosOfSeconds(seconds);
   }
   view->GetInt("probeCount", settings.probeCount);
   out = settings;
}

}  // namespace

void ReadKeepAliveSettings(Service::Config::View &root) {
   ReadOne(root, "brask/tcpKeepAlive/clientSocket", GetClientKeepAliveSettings());
   ReadOne(root, "brask/tcpKeepAlive/serverSocket", GetServerKeepAliveSettings());
}

void ApplyKeepAliveSettings(TCPNativeOptions *connection, const TcpKeepAliveSettings &settings, const char *tag) {
   if (!settings.isEnabled) {
      return;
   }
   Service::Logger *io = GetIoLogger();
   try {
      // The first call that throws skips the rest, but options set before it stay on the socket.
      // The handlers below log the failure and let the connection go on.
      connection->EnableKeepAlive();
      connection->SetKeepAliveIdleTime(settings.idleTime);
      connection->SetKeepAliveProbeTime(settings.probeTime);
      connection->SetKeepAliveProbeCount(settings.probeCount);
   } catch (const InvalidArgumentException &e) {
      // A descriptor that is closed or no socket arrives here through ThrowOptionError and is
      // logged as a warning; the handler below logs other exceptions as errors.
      if (io->level > 3) {
         Service::Log(io, Service::kLogWarning,
                      "[%1] The TCP socket was closed or in an invalid state while applying Keep-Alive native "
                      "options on object %2. The exception was (%3)",
                      tag, connection, &e);
      }
   } catch (const Exception &e) {
      if (io->level > 2) {
         Service::Log(io, Service::kLogError,
                      "[%1] TCP Keep-Alive configuration didn't apply: idleTime = %2 us, probeTime = %3 us, "
                      "probeCount = %4 us,the exception was (%5) for the object %6",
                      tag, settings.idleTime, settings.probeTime, settings.probeCount, &e, connection);
      }
   }
}

}  // namespace System
}  // namespace Brask
