#pragma once

// One external program run as a child process at a time, connected by three pipes (its standard
// input, output and error), with its exit status collected by the child reaper. Made by the system
// factory's CreateSysCommand. Failures are reported by a false or empty result with the reason in
// GetLastError, except where an exception is named.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockable.h"

namespace Brask {
namespace System {

class Stream;

class SysCommand : public virtual LockableObject {
public:
   // Called on a pool thread with no lock of the command held; the exception is null on a normal exit.
   using Completion = Functor<void, SysCommand *, Exception *>;

   enum StreamType : int32_t {
      kStreamStdin = 0,
      kStreamStdout = 1,
      kStreamStderr = 2,
      kStreamCombined = 3,  // only for a run started with merged standard error
   };

   // InvalidArgumentException for a path of 4096 characters or more.
   virtual void SetCommand(const std::string &path) = 0;
   // The first word is the command, the others replace the arguments.
   virtual void SetCommandLine(const std::string &commandLine) = 0;
   virtual std::string GetCommand() = 0;
   virtual void SetArguments(const std::vector<std::string> &arguments) = 0;
   virtual std::vector<std::string> GetArguments() = 0;
   // "NAME=value" entries; an empty list gives the child an empty environment.
   virtual void SetEnvironment(const std::vector<std::string> &environment) = 0;
   virtual std::vector<std::string> GetEnvironment() = 0;
   // "." (the default) keeps the caller's directory.
   virtual void SetWorkingDirectory(const std::string &directory) = 0;
   virtual std::string GetWorkingDirectory() = 0;

   virtual bool Invoke(bool mergeStderr) = 0;
   // Microseconds, -1 for none.
   virtual bool WaitForExit(int64_t timeoutMicros) = 0;
   // The completion runs exactly once: at the exit, at the time-out (TimeoutException; the child is
   // not killed), or when the start fails (then the result is false).
   virtual bool AsyncInvoke(bool mergeStderr, int64_t timeoutMicros, const Completion &completion) = 0;

   virtual bool Write(const std::string &data) = 0;
   virtual std::string Read(int32_t streamType, int32_t bufSize, bool fill) = 0;
   // Up to and including the next "\n".
   virtual std::string ReadLine(int32_t streamType) = 0;
   virtual void CloseStream(int32_t streamType) = 0;
   virtual bool IsEof(int32_t streamType) = 0;

   virtual bool HasExited() = 0;
   virtual bool GetExitCode(int32_t *exitCode) = 0;
   virtual bool Kill() = 0;
   virtual std::string GetLastError() = 0;

   virtual void GetOutputStream(int32_t streamType, Ref<Stream> *out) = 0;
   virtual void GetInputStream(Ref<Stream> *out) = 0;

protected:
   ~SysCommand() = default;
};

}  // namespace System
}  // namespace Brask
