#include "tamsk/lib/brask/system/sysCommandBase.h"

#include <cstring>
#include <memory>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace System {

namespace {

enum { kInputLock = 0, kOutputLock = 1, kErrorLock = 2 };

bool IsReadableType(int32_t streamType) {
   return streamType >= SysCommand::kStreamStdout && streamType <= SysCommand::kStreamCombined;
}

std::string InvokeCalledText(uint32_t value) {
   switch (value) {
   case SysCommandBase::SC_INVK_NONE:
      return "SC_INVK_NONE";
   case SysCommandBase::SC_INVK_CALLED:
      return "SC_INVK_CALLED";
   case SysCommandBase::SC_INVK_ASYNC:
      return "SC_INVK_ASYNC";
   default:
      return std::to_string(value);
   }
}

std::string ProcStateText(uint32_t value) {
   switch (value) {
   case SysCommandBase::SC_IDLE:
      return "SC_IDLE";
   case SysCommandBase::SC_RUNNING:
      return "SC_RUNNING";
   default:
      return std::to_string(value);
   }
}

}  // namespace

SysCommandBase::SysCommandBase() {
   for (Ref<LockableObjectImpl> &lock : _streamLocks) {
      lock = MakeRef<LockableObjectImpl>();
   }
}

SysCommandBase::~SysCommandBase() = default;

void SysCommandBase::SetLastError(const std::string &text) {
   LockHolder<Mutex> hold(_lastErrorMutex);
   _lastError = text;
}

std::string SysCommandBase::GetLastError() {
   LockHolder<Mutex> hold(_lastErrorMutex);
   return _lastError;
}

void SysCommandBase::SetCommand(const std::string &path) {
   LockHolder<SysCommandBase> hold(*this);
   int32_t maximum = GetMaxCommandLength();
   if (path.size() > static_cast<size_t>(maximum - 1)) {
      SetLastError(FormatToString("command must be less than %1 characters", maximum));
      throw InvalidArgumentException();
   }
   _command = path;
}

void SysCommandBase::SetCommandLine(const std::string &commandLine) {
   std::vector<std::string> words;
   SplitCommandLine(commandLine, words);
   SetCommand(words.empty() ? std::string() : words.front());
   LockHolder<SysCommandBase> hold(*this);
   _arguments.assign(words.empty() ? words.end() : words.begin() + 1, words.end());
}

std::string SysCommandBase::GetCommand() {
   LockHolder<SysCommandBase> hold(*this);
   return _command;
}

void SysCommandBase::SetArguments(const std::vector<std::string> &arguments) {
   LockHolder<SysCommandBase> hold(*this);
   _arguments = arguments;
}

std::vector<std::string> SysCommandBase::GetArguments() {
   LockHolder<SysCommandBase> hold(*this);
   return _arguments;
}

void SysCommandBase::SetEnvironment(const std::vector<std::string> &environment) {
   LockHolder<SysCommandBase> hold(*this);
   _environment = environment;
}

std::vector<std::string> SysCommandBase::GetEnvironment() {
   LockHolder<SysCommandBase> hold(*this);
   return _environment;
}

void SysCommandBase::SetWorkingDirectory(const std::string &directory) {
   LockHolder<SysCommandBase> hold(*this);
   _workingDir = directory;
}

std::string SysCommandBase::GetWorkingDirectory() {
   LockHolder<SysCommandBase> hold(*this);
   return _workingDir;
}

std::atomic<bool> &SysCommandBase::EofFlag(int32_t streamType) {
   return streamType == kStreamStderr && !_mergeStderr.load() ? _eof[1] : _eof[0];
}

LockableObject &SysCommandBase::StreamLock(int32_t streamType) {
   switch (streamType) {
   case kStreamStdin:
      return *_streamLocks[kInputLock];
   case kStreamStdout:
      return *_streamLocks[kOutputLock];
   case kStreamStderr:
      return *_streamLocks[_mergeStderr.load() ? kOutputLock : kErrorLock];
   case kStreamCombined:
      if (_mergeStderr.load()) {
         return *_streamLocks[kOutputLock];
      }
      throw InvalidArgumentException();
   default:
      throw InvalidArgumentException();
   }
}

bool SysCommandBase::Write(const std::string &data) {
   if (_procState.load() != SC_RUNNING) {
      SetLastError("Write() can't be called unless Invoke() returned true");
      return false;
   }
   LockHolder<LockableObject> hold(StreamLock(kStreamStdin));
   return WriteInt(data);
}

std::string SysCommandBase::Read(int32_t streamType, int32_t bufSize, bool fill) {
   if (!IsReadableType(streamType)) {
      SetLastError("invalid argument stream");
      return {};
   }
   if (bufSize <= 0) {
      SetLastError("invalid argument bufsize");
      return {};
   }
   LockHolder<LockableObject> hold(StreamLock(streamType));
   std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(bufSize) + 1]);
   int32_t used = 0;
   bool ok = true;
   do {
      if (EofFlag(streamType).load()) {
         break;
      }
      int32_t count = 0;
      ok = ReadInt(streamType, buffer.get() + used, bufSize - used, &count);
      used += count;
   } while (ok && fill && used < bufSize);
   if (used == 0) {
      return {};
   }
   buffer[used] = '\0';
   // The result ends at the first zero byte, as a C text would.
   return std::string(buffer.get(), strnlen(buffer.get(), static_cast<size_t>(used)));
}

std::string SysCommandBase::ReadLine(int32_t streamType) {
   if (!IsReadableType(streamType)) {
      SetLastError("Invalid argument");
      return {};
   }
   LockHolder<LockableObject> hold(StreamLock(streamType));
   std::string line;
   char byte = 0;
   while (!EofFlag(streamType).load()) {
      int32_t count = 0;
      if (!ReadInt(streamType, &byte, 1, &count)) {
         break;
      }
      line.push_back(byte);
      if (byte == '\n') {
         break;
      }
   }
   return line;
}

void SysCommandBase::CloseStream(int32_t streamType) {
   if (streamType < kStreamStdin || streamType > kStreamCombined) {
      SetLastError("invalid argument stream");
      throw InvalidArgumentException();
   }
   // The combined output of an unmerged run has no stream of its own; standard output's lock guards it.
   int32_t lockType = streamType == kStreamCombined ? kStreamStdout : streamType;
   LockHolder<LockableObject> hold(StreamLock(lockType));
   CloseStreamInt(streamType);
}

bool SysCommandBase::IsEof(int32_t streamType) {
   LockHolder<SysCommandBase> hold(*this);
   if (!IsReadableType(streamType)) {
      throw InvalidArgumentException();
   }
   return EofFlag(streamType).load();
}

bool SysCommandBase::GetExitCode(int32_t *exitCode) {
   LockHolder<SysCommandBase> hold(*this);
   if (_procState.load() == SC_IDLE) {
      if (_invokeCalled.load() == SC_INVK_NONE) {
         SetLastError("Call Invoke() first");
         return false;
      }
      *exitCode = _exitCode;
      return true;
   }
   SetLastError("Child process currently executing, call WaitForExit() instead");
   return false;
}

bool SysCommandBase::Kill() {
   LockHolder<SysCommandBase> hold(*this);
   if (_procState.load() != SC_RUNNING) {
      SetLastError("Kill() can't be called unless Invoke returned true");
      return false;
   }
   return KillInt();
}

std::string SysCommandBase::ToString() const {
   std::string text = FormatToString("OBJ: %1 @0x%2 { ", RecordedTypeName(typeid(*this)),
                                     FormatArg(reinterpret_cast<uint64_t>(this), "%lx"));
   text += FormatToString("_eof[0](%1), _eof[1](%2), _invokeCalled(%3), _timesRun(%4), _ioxs(%5), _cantSignal(%6), ",
                          _eof[0].load(), _eof[1].load(), InvokeCalledText(_invokeCalled.load()),
                          static_cast<uint32_t>(_timesRun.load()), static_cast<uint32_t>(_ioxs.load()),
                          static_cast<uint32_t>(_cantSignal));
   std::string lastError;
   {
      LockHolder<Mutex> hold(_lastErrorMutex);
      lastError = _lastError;
   }
   text += FormatToString("_bytesRX(%1), _bytesTX(%2), _procState(%3), _lastError(%4) }", _bytesRX.load(),
                          _bytesTX.load(), ProcStateText(_procState.load()), lastError);
   return text;
}

}  // namespace System
}  // namespace Brask
