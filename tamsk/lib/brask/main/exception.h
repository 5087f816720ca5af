#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/backtrace.h"

namespace Brask {

// Root of every failure of the framework: the message and the stack of the place that built it.
class Throwable : public std::exception {
public:
   explicit Throwable(const char *message);
   explicit Throwable(const std::string &message);
   explicit Throwable(std::string &&message);
   // Copies share the original's backtrace; nothing is captured again.
   Throwable(const Throwable &other) = default;
   Throwable &operator=(const Throwable &) = delete;
   ~Throwable() override;

   const char *what() const noexcept override;
   virtual System::Backtrace *GetBacktrace() const;
   virtual void LogException() const noexcept;
   virtual std::string GetBacktraceText() const;

   const std::string &GetMessage() const noexcept { return _message; }

private:
   void CaptureBacktrace();

   std::string _message;
   Ref<System::Backtrace> _backtrace;
};

// Adds copying and re-throwing with the dynamic type kept, for code that holds a base pointer
// (asynchronous completions hand failures around this way).
class Exception : public Throwable {
public:
   using Throwable::Throwable;
   Exception(const Exception &) = default;

   // A heap copy of the most derived type; the caller deletes it.
   virtual Exception *Clone() const { return new Exception(*this); }
   [[noreturn]] virtual void Throw() const { throw Exception(*this); }
};

// Clone and Throw of every class name the class itself, so no copy is ever sliced.
#define BRASK_EXCEPTION_BODY(Name, Base)                         \
public:                                                          \
   using Base::Base;                                             \
   Name(const Name &) = default;                                 \
   Exception *Clone() const override { return new Name(*this); } \
   [[noreturn]] void Throw() const override { throw Name(*this); }

#define BRASK_DECLARE_EXCEPTION(Name, Base, DefaultText) \
   class Name : public Base {                            \
      BRASK_EXCEPTION_BODY(Name, Base)                   \
      Name() : Base(DefaultText) {}                      \
   };

#define BRASK_DECLARE_EXCEPTION_NO_DEFAULT(Name, Base) \
   class Name : public Base {                          \
      BRASK_EXCEPTION_BODY(Name, Base)                 \
   };

BRASK_DECLARE_EXCEPTION(InvalidArgumentException, Exception, "Invalid argument")
BRASK_DECLARE_EXCEPTION(InvalidStateException, Exception, "Invalid state")
BRASK_DECLARE_EXCEPTION(NotSupportedException, Exception, "Not Supported")
BRASK_DECLARE_EXCEPTION(NotFoundException, Exception, "Object not found")
BRASK_DECLARE_EXCEPTION(AlreadyExistsException, Exception, "Already Exists")
BRASK_DECLARE_EXCEPTION(AlreadyInitializedException, Exception, "Already initialized")
BRASK_DECLARE_EXCEPTION(InProgressException, Exception, "Operation is already in progress")
BRASK_DECLARE_EXCEPTION(TimeoutException, Exception, "Operation timed out")
BRASK_DECLARE_EXCEPTION(CanceledException, Exception, "Operation was canceled")
BRASK_DECLARE_EXCEPTION(WrongThreadException, Exception, "Wrong Thread")
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(ResourceInUseException, Exception)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(FullException, Exception)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(InternalErrorException, Exception)
BRASK_DECLARE_EXCEPTION(IOException, Exception, "IO error")
BRASK_DECLARE_EXCEPTION(FileFormatException, Exception, "File Format Exception")
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(DateTimeFormatException, Exception)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(NotSupportedVersionException, Exception)
BRASK_DECLARE_EXCEPTION(NumberFormatException, Exception, "Error formatting number")
BRASK_DECLARE_EXCEPTION(NumberRangeException, NumberFormatException, "Number range exception")
BRASK_DECLARE_EXCEPTION(Base64FormatException, Exception, "Invalid base64-encoded string")
BRASK_DECLARE_EXCEPTION(TypeMismatchException, Exception, "Type Mismatch")

// Carries two further texts set by the thrower.
class NotInitializedException : public Exception {
public:
   NotInitializedException() : Exception("Not initialized") {}
   explicit NotInitializedException(const std::string &message, const std::string &first = {},
                                    const std::string &second = {})
       : Exception(message), _first(first), _second(second) {}
   NotInitializedException(const NotInitializedException &) = default;
   Exception *Clone() const override { return new NotInitializedException(*this); }
   [[noreturn]] void Throw() const override { throw NotInitializedException(*this); }

   const std::string &GetFirst() const noexcept { return _first; }
   const std::string &GetSecond() const noexcept { return _second; }

private:
   std::string _first;
   std::string _second;
};

// The message is the reason, " : ", then the file name; both are kept apart as well.
class FileIOException : public Exception {
public:
   FileIOException(const std::string &fileName, const std::string &reason)
       : Exception(reason + " : " + fileName), _fileName(fileName), _reason(reason) {}
   FileIOException(const FileIOException &) = default;
   Exception *Clone() const override { return new FileIOException(*this); }
   [[noreturn]] void Throw() const override { throw FileIOException(*this); }

   const std::string &GetFileName() const noexcept { return _fileName; }
   const std::string &GetReason() const noexcept { return _reason; }

private:
   std::string _fileName;
   std::string _reason;
};

BRASK_DECLARE_EXCEPTION_NO_DEFAULT(FileIOAlreadyExistsException, FileIOException)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(FileIOLockFailedException, FileIOException)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(FileIONoSpaceException, FileIOException)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(FileIONotFoundException, FileIOException)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(FileIOPermissionDeniedException, FileIOException)

// An operating-system error; the message ends with the hint of GetSocketErrorHint.
class SystemException : public Exception {
public:
   explicit SystemException(int32_t error);
   SystemException(int32_t error, const std::string &message);
   SystemException(const SystemException &) = default;
   Exception *Clone() const override { return new SystemException(*this); }
   [[noreturn]] void Throw() const override { throw SystemException(*this); }

   int32_t GetError() const noexcept { return _error; }

private:
   int32_t _error;
};

// A fixed explanatory suffix for a few connection failures, "" for every other number.
std::string GetSocketErrorHint(int32_t error);

// The operating system's own text for an error number.
std::string SystemErrorText(int32_t error);

[[noreturn]] void ThrowSystemException(int32_t error);
[[noreturn]] void ThrowLastSystemError();

// "Type Mismatch: expected: <name>, found: <name>" with the recorded type names.
[[noreturn]] void ThrowTypeMismatchException(const std::type_info &expected, const std::type_info &found);

// The platform's recorded (mangled) type name with one leading '*' skipped.
const char *RecordedTypeName(const std::type_info &type) noexcept;

}  // namespace Brask
