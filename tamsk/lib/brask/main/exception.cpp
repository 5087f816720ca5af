/*
 * Gives exceptions their message and backtrace, and builds the message texts for system errors and
 * type mismatches. The message constructors store the text first and then capture the stack, so
 * the trace belongs to the place of construction. LogException later joins message, dynamic type
 * and backtrace into one record.
 */
#include "tamsk/lib/brask/main/exception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {

// A null message becomes an empty text, because a std::string must not be built from a null
// pointer.
Throwable::Throwable(const char *message) : _message(message ? message : "") { CaptureBacktrace(); }

Throwable::Throwable(const std::string &message) : _message(message) { CaptureBacktrace(); }

Throwable::Throwable(std::string &&message) : _message(std::move(message)) { CaptureBacktrace(); }

Throwable::~Throwable() = default;

const char *Throwable::what() const noexcept { return _message.c_str(); }

System::Backtrace *Throwable::GetBacktrace() const { return _backtrace.GetPtr(); }

std::string Throwable::GetBacktraceText() const {
   std::string text;
   if (_backtrace) {
      _backtrace->Format(text, 1, 0, static_cast<int32_t>(_backtrace->GetFrames()->count), 0);
   }
   return text;
}

// Whatever formatting or logging throws is swallowed here, since leaving a noexcept method would
// terminate the process.
void Throwable::LogException() const noexcept {
   try {
      if (Service::GetDefaultLogger()->level < Service::kLogError) {
         return;
      }
      // Dereferencing this in typeid yields the most derived type, so one implementation serves
      // the derived classes too.
      std::string record = FormatToString("\n\nException: %1\nType: %2\nBacktrace:\n%3", _message,
                                          RecordedTypeName(typeid(*this)),
                                          static_cast<const Object *>(_backtrace.GetPtr()));
      // The finished record is passed as an argument, not as the format, so a '%' in the message
      // is not read as a placeholder.
      Service::Log(Service::GetDefaultLogger(), Service::kLogError, "%1", record);
   } catch (...) {
   }
}

void Throwable::CaptureBacktrace() { System::GetSystemFactory()->CreateBacktrace(&_backtrace); }

SystemException::SystemException(int32_t error)
    : Exception(SystemErrorText(error) + GetSocketErrorHint(error)), _error(error) {}

SystemException::SystemException(int32_t error, const std::string &message)
    : Exception(message + GetSocketErrorHint(error)), _error(error) {}

std::string GetSocketErrorHint(int32_t error) {
   switch (error) {
   case 104:
      return ": The connection is terminated by the remote end with a reset packet. Usually, this is a "
             "sign of a network problem,  timeout, or service overload.";
   case 32:
      return ": The communication pipe/socket is explicitly closed by the remote service.";
   case 111:
      return ": The remote service is not running, OR is overloaded, OR a firewall is rejecting "
             "connections.";
   case 0x140000DB:  // the TLS library's packed code: library 20, reason 219 (stream truncated)
      return ": The connection was closed by the remote end during handshake.";
   default:
      return "";
   }
}

std::string SystemErrorText(int32_t error) {
   char buffer[256];
   // The GNU form may return a static text instead of filling the buffer.
   const char *text = strerror_r(error, buffer, sizeof buffer);
   return text ? text : "";
}

void ThrowSystemException(int32_t error) { throw SystemException(error); }

// errno is read before the exception is built, so the backtrace capture cannot change the number
// reported.
void ThrowLastSystemError() { throw SystemException(errno); }

const char *RecordedTypeName(const std::type_info &type) noexcept {
   const char *name = type.name();
   return name[0] == '*' ? name + 1 : name;
}

void ThrowTypeMismatchException(const std::type_info &expected, const std::type_info &found) {
   std::string text("Type Mismatch: expected: ");
   text.append(RecordedTypeName(expected)).append(", found: ").append(RecordedTypeName(found));
   throw TypeMismatchException(std::move(text));
}

}  // namespace Brask
