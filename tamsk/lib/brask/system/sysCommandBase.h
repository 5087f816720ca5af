#pragma once

// The platform-independent half of a child-process command: its settings, its run state, the exit
// code and the pipe reads and writes built on the platform's hooks.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/sysCommand.h"

namespace Brask {
namespace System {

class SysCommandBase : public virtual SysCommand, public LockableObjectImpl {
public:
   enum InvokeCalled : uint32_t { SC_INVK_NONE = 0, SC_INVK_CALLED = 1, SC_INVK_ASYNC = 2 };
   // 0: a start failed on a resource error; nothing can be started any more.
   enum ProcState : uint32_t { SC_ERROR = 0, SC_IDLE = 1, SC_RUNNING = 2 };

   SysCommandBase();
   ~SysCommandBase() override;

   void Lock() override { LockableObjectImpl::Lock(); }
   void Unlock() override { LockableObjectImpl::Unlock(); }
   bool IsLockedByCurrentThread() const override { return LockableObjectImpl::IsLockedByCurrentThread(); }

   void SetCommand(const std::string &path) override;
   void SetCommandLine(const std::string &commandLine) override;
   std::string GetCommand() override;
   void SetArguments(const std::vector<std::string> &arguments) override;
   std::vector<std::string> GetArguments() override;
   void SetEnvironment(const std::vector<std::string> &environment) override;
   std::vector<std::string> GetEnvironment() override;
   void SetWorkingDirectory(const std::string &directory) override;
   std::string GetWorkingDirectory() override;

   bool Write(const std::string &data) override;
   std::string Read(int32_t streamType, int32_t bufSize, bool fill) override;
   std::string ReadLine(int32_t streamType) override;
   void CloseStream(int32_t streamType) override;
   bool IsEof(int32_t streamType) override;

   bool GetExitCode(int32_t *exitCode) override;
   bool Kill() override;
   std::string GetLastError() override;

   std::string ToString() const override;

protected:
   // One read into buffer (at most size bytes); count is what was read. False at end of file and on
   // every failure, with the reason in the last error.
   virtual bool ReadInt(int32_t streamType, char *buffer, int32_t size, int32_t *count) = 0;
   virtual void CloseStreamInt(int32_t streamType) = 0;
   virtual bool WriteInt(const std::string &data) = 0;
   virtual bool KillInt() = 0;
   virtual int32_t GetMaxCommandLength() const = 0;

   void SetLastError(const std::string &text);
   // The end-of-file flag a stream type reads and sets: standard error's own only when not merged.
   std::atomic<bool> &EofFlag(int32_t streamType);
   // The lock of one direction; InvalidArgumentException for the combined output of an unmerged run.
   LockableObject &StreamLock(int32_t streamType);

   std::string _command;
   std::vector<std::string> _environment;
   std::vector<std::string> _arguments;
   std::string _workingDir = ".";
   std::atomic<bool> _mergeStderr{false};
   int32_t _exitCode = 1;
   std::atomic<uint32_t> _invokeCalled{SC_INVK_NONE};
   std::atomic<bool> _eof[2] = {false, false};
   std::atomic<uint16_t> _timesRun{0};
   std::atomic<uint16_t> _ioxs{0};
   uint16_t _cantSignal = 0;
   std::atomic<uint64_t> _bytesRX{0};
   std::atomic<uint64_t> _bytesTX{0};
   std::atomic<uint32_t> _procState{SC_IDLE};
   Ref<LockableObjectImpl> _streamLocks[3];

private:
   // Pipe I/O sets the text without the command lock, so it has a guard of its own.
   mutable Mutex _lastErrorMutex;
   std::string _lastError = "n/a";
};

}  // namespace System
}  // namespace Brask
