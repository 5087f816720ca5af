#include "tamsk/lib/brask/system/posix/sysCommandPosix.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/system/system_error.hpp>

#include "lib/file/file.h"
#include "lib/misc/posix.h"
#include "lib/misc/verify.h"
#include "tamsk/lib/brask/asio/fdStreamAsio.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/posix/spawnChild.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace System {

namespace {

using Service::kLogError;
using Service::kLogTrivia;
using Service::kLogWarning;

const char kInitializationError[] = "Initialization Error  - Resource issues during object construction";
const char kReaperDown[] = "System Error  - Unexpected shutdown down in reaper, ";

// Both ends of one pipe, closed again on every path that does not hand them on.
class PipeEnds {
public:
   PipeEnds() = default;
   ~PipeEnds() {
      Close(0);
      Close(1);
   }
   PipeEnds(const PipeEnds &) = delete;
   PipeEnds &operator=(const PipeEnds &) = delete;

   // Close-on-exec keeps the ends out of programs that other threads start meanwhile; the child's
   // dup2 onto 0, 1 and 2 clears the flag on the copies it keeps.
   void Open(const char *name) {
      if (::pipe2(fds, O_CLOEXEC) != 0) {
         int error = errno;
         fds[0] = fds[1] = -1;
         throw SystemException(
            error, std::string("Resource error - File Descriptor ") + name + " - Error " + SystemErrorText(error));
      }
   }
   int Release(int end) { return std::exchange(fds[end], -1); }
   void Close(int end) {
      if (fds[end] >= 0) {
         ::close(fds[end]);
         fds[end] = -1;
      }
   }

   int fds[2] = {-1, -1};
};

// A pipe end with a stream is closed by the stream, which owns it; one without (started off the
// pool, or its stream could not be made) is closed here.
void CloseEnd(int fd, const Ref<Stream> &stream) {
   if (stream) {
      stream->Close();
   } else if (fd >= 0) {
      ::close(fd);
   }
}

}  // namespace

// ---- the two completion carriers ----

SysCommandPosix::AsyncInvokeCallback::AsyncInvokeCallback(SysCommandPosix *command, const Completion &completion,
                                                          const Exception &failure)
    : _command(command), _completion(completion), _failure(failure.Clone()) {}

SysCommandPosix::AsyncInvokeCallback::~AsyncInvokeCallback() { delete _failure; }

void SysCommandPosix::AsyncInvokeCallback::Run() {
   if (_completion) {
      _completion(_command.GetPtr(), _failure);
   }
}

SysCommandPosix::AsyncInvokeTimeoutCallback::AsyncInvokeTimeoutCallback(SysCommandPosix *command,
                                                                        const Completion &completion,
                                                                        uint64_t generation)
    : _command(command), _completion(completion), _generation(generation) {}

void SysCommandPosix::AsyncInvokeTimeoutCallback::Run() {
   SysCommandPosix &command = *_command;
   bool fire = false;
   {
      LockHolder<SysCommandPosix> hold(command);
      LockHolder<LockableObject> exitHold(*command._exitMutex);
      if (command._generation == _generation) {
         command._timeoutItem = nullptr;
         if (command._completion) {
            command._completion = nullptr;
            command.SetLastError("AsyncInvoke timed out");
            if (command._logger->level >= kLogWarning) {
               Service::Log(command._logger, kLogWarning, "%1", "AsyncInvoke timed out");
            }
            fire = true;
         }
      }
   }
   if (fire && _completion) {
      TimeoutException timeout;
      _completion(&command, &timeout);
   }
}

// ---- construction ----

SysCommandPosix::SysCommandPosix() : _logger(Service::CreateLogger("SysCommandPosix")) {
   GetSystemFactory()->CreateCondition(&_exitCondition);
   GetSystemFactory()->CreateMutex(&_exitMutex);
}

SysCommandPosix::~SysCommandPosix() {
   if (_logger->level >= kLogTrivia) {
      Service::Log(_logger, kLogTrivia, "Destructing SysCommand for pid %1 (this pid=%2)", _pid.load(),
                   static_cast<int32_t>(::getpid()));
   }
   CloseStreams();
   if (_procState.load() == SC_RUNNING) {
      if (ReaperMgr::IsShutDown()) {
         if (_logger->level >= kLogError) {
            Service::Log(_logger, kLogError, "Reaper seems to have shut down, killing pid %1", _pid.load());
         }
         ReaperMgr::KillProcessGroup(_pid.load());
      } else if (_logger->level >= kLogWarning) {
         Service::Log(_logger, kLogWarning, "Status of pid %1 is discarded", _pid.load());
      }
   }
   _procState.store(SC_ERROR);
   SetLastError("DESTRUCTED");
   _pid.store(-1);
}

std::string SysCommandPosix::ToString() const {
   std::string text = FormatToString("OBJ: %1 @0x%2 { ", RecordedTypeName(typeid(*this)),
                                     FormatArg(reinterpret_cast<uint64_t>(this), "%lx"));
   text += FormatToString("MAXPATHLEN(%1), _in(%2), _out(%3), _err(%4), ", kMaxCommandLength, _in.load(), _out.load(),
                          _err.load());
   const void *streams[3];
   {
      LockHolder<Mutex> hold(_streamSlotsMutex);
      streams[0] = _inStream.GetPtr();
      streams[1] = _outStream.GetPtr();
      streams[2] = _errStream.GetPtr();
   }
   text += FormatToString("_inStream(%1), _outStream(%2), _errStream(%3), _pid(%4), ", streams[0], streams[1],
                          streams[2], _pid.load());
   return text + ReaperMgr::ToString() + SysCommandBase::ToString() + "}";
}

// ---- starting ----

void SysCommandPosix::CloseStreams() {
   Ref<Stream> in, out, err;
   int inFd, outFd, errFd;
   {
      LockHolder<Mutex> hold(_streamSlotsMutex);
      in = std::move(_inStream);
      out = std::move(_outStream);
      err = std::move(_errStream);
      inFd = _in.exchange(-1);
      outFd = _out.exchange(-1);
      errFd = _err.exchange(-1);
   }
   CloseEnd(inFd, in);
   CloseEnd(outFd, out);
   // A merged run's error slots name the output end, which is closed already.
   if (errFd != outFd) {
      CloseEnd(errFd, err);
   }
}

void SysCommandPosix::MakeStreams(bool merged) {
   Ref<Stream> *slots[3] = {&_inStream, &_outStream, &_errStream};
   int fds[3] = {_in.load(), _out.load(), _err.load()};
   try {
      for (int i = 0; i < (merged ? 2 : 3); ++i) {
         Ref<Stream> stream(new FdStreamAsio(fds[i]));
         // The stream owns the end from here on, so its slot takes it before anything else can throw.
         LockHolder<Mutex> hold(_streamSlotsMutex);
         *slots[i] = stream;
         if (merged && i == 1) {
            _errStream = stream;
         }
      }
   } catch (const WrongThreadException &) {
      // Not on a pool thread: the first end already fails, and the raw pipe I/O keeps every end.
   } catch (const boost::system::system_error &e) {
      // The reactor refused an end; it is still ours and CloseStreams closes it. Invoke reports only
      // the framework's exceptions.
      throw SystemException(e.code().value(), e.what());
   }
}

void SysCommandPosix::Start(bool mergeStderr, const Completion &completion) {
   if (Posix_Access(_command.c_str(), X_OK) != 0) {
      throw FileIOException(_command, "Command must exist/be executable");
   }
   if (_workingDir != ".") {
      if (!File_IsDirectory(_workingDir.c_str())) {
         throw FileIOException(_workingDir, "Unable to find working directory");
      }
      if (Posix_Access(_workingDir.c_str(), R_OK | X_OK) != 0) {
         throw FileIOException(_workingDir, "Working directory is not accessible");
      }
   }
   // Without the reaper nobody would collect the child; refusing leaves the command usable.
   if (ReaperMgr::IsShutDown()) {
      throw NotInitializedException(kReaperDown + ReaperMgr::GetLastError());
   }
   {
      LockHolder<LockableObject> exitHold(*_exitMutex);
      _exitSeen = false;
      _exitStatus = 0;
      _completion = completion;
   }
   _exitCode = 1;
   CloseStreams();

   PipeEnds in, out, err;
   in.Open("stdin");
   out.Open("stdout");
   if (!mergeStderr) {
      err.Open("stderr");
   }
   ReaperMgr::CountFork();
   SysCommandSpec spec{_command, _arguments, _environment, _workingDir};
   int32_t pid = -1;
   SpawnChild(spec, in.fds, out.fds, err.fds, mergeStderr, &pid);
   _pid.store(pid);
   try {
      _mergeStderr.store(mergeStderr);
      _invokeCalled.store(SC_INVK_CALLED);
      _timesRun.fetch_add(1);
      _in.store(in.Release(1));
      int outRead = out.Release(0);
      _out.store(outRead);
      _err.store(mergeStderr ? outRead : err.Release(0));
      MakeStreams(mergeStderr);
      SetLastError("n/a");
      _eof[0].store(false);
      _eof[1].store(false);
      uint32_t idle = SC_IDLE;
      _procState.compare_exchange_strong(idle, SC_RUNNING);
      ReaperMgr::Register(this);
   } catch (...) {
      ReaperMgr::KillProcessGroup(pid);
      CloseStreams();
      throw;
   }
   // The child's ends close with the PipeEnds.
}

bool SysCommandPosix::Invoke(bool mergeStderr) {
   LockHolder<SysCommandPosix> hold(*this);
   if (_logger->level >= kLogTrivia) {
      Service::Log(_logger, kLogTrivia, "_invokeCalled = %1", _invokeCalled.load());
   }
   uint32_t state = _procState.load();
   if (state == SC_ERROR) {
      SetLastError(kInitializationError);
      return false;
   }
   if (state == SC_RUNNING) {
      SetLastError("Sequence Error  - Invoke() in process or WaitForExit() not called yet");
      return false;
   }
   try {
      Start(mergeStderr, nullptr);
      ++_generation;
      return true;
   } catch (const FileIOException &e) {
      SetLastError(e.what());
   } catch (const NotInitializedException &e) {
      SetLastError(e.what());
   } catch (const Exception &e) {
      SetLastError(e.what());
      _procState.store(SC_ERROR);
   }
   if (_logger->level >= kLogError) {
      Service::Log(_logger, kLogError, "Invocation of process: '%1' failed: %2", _command, GetLastError());
   }
   return false;
}

void SysCommandPosix::PostLongTask(const Functor<void> &functor) {
   Ref<WorkQueue> queue = GetProcessLongTaskQueue();
   if (queue) {
      queue->Enqueue(functor);
   } else {
      // No pool exists (and so no reaper runs): the caller's thread is the only one left.
      functor();
   }
}

bool SysCommandPosix::AsyncInvoke(bool mergeStderr, int64_t timeoutMicros, const Completion &completion) {
   Ref<AsyncInvokeCallback> failed;
   {
      LockHolder<SysCommandPosix> hold(*this);
      bool inProgress = false;
      bool refused = false;
      try {
         uint32_t state = _procState.load();
         if (state == SC_ERROR) {
            refused = true;
            throw InvalidStateException("Process is already in error state");
         }
         if (state == SC_RUNNING) {
            inProgress = true;
            throw InProgressException("Operation is already in progress");
         }
         Start(mergeStderr, completion);
         ++_generation;
         if (timeoutMicros != -1) {
            _timeoutItem = nullptr;
            Ref<AsyncInvokeTimeoutCallback> timeout =
               MakeRef<AsyncInvokeTimeoutCallback>(this, completion, _generation);
            Ref<WorkQueue> queue = GetProcessLongTaskQueue();
            VERIFY(queue);  // a running reaper means the pool's queue is installed
            queue->Schedule([timeout](ScheduledItem *) { timeout->Run(); }, timeoutMicros, _timeoutItem);
            _invokeCalled.store(SC_INVK_ASYNC);
         }
         return true;
      } catch (const Exception &e) {
         SetLastError(e.what());
         bool stateKept = refused || inProgress || dynamic_cast<const FileIOException *>(&e) != nullptr ||
                          dynamic_cast<const NotInitializedException *>(&e) != nullptr;
         if (!stateKept) {
            _procState.store(SC_ERROR);
         }
         if (_logger->level >= kLogError) {
            Service::Log(_logger, kLogError, "Invocation of process: '%1' failed: %2", _command, GetLastError());
         }
         if (!inProgress) {
            LockHolder<LockableObject> exitHold(*_exitMutex);
            _completion = nullptr;
         }
         failed = MakeRef<AsyncInvokeCallback>(this, completion, e);
      }
   }
   // Never inside the starting call's locks: the completion may use the command at once.
   PostLongTask([failed] { failed->Run(); });
   return false;
}

// ---- exit delivery and waiting ----

bool SysCommandPosix::OnChildExit(int32_t waitStatus) {
   LockHolder<LockableObject> exitHold(*_exitMutex);
   _exitStatus = waitStatus;
   _exitSeen = true;
   // Descendants still in the group end too. A lost status may belong to an id that a new child
   // already owns, so its group is left alone.
   if (waitStatus != ReaperMgr::kLostWaitStatus) {
      ReaperMgr::KillProcessGroup(_pid.load());
   }
   if (_completion) {
      Ref<SysCommandPosix> self(this);
      PostLongTask([self] { self->AsyncDone(); });
   }
   _exitCondition->Broadcast();
   return true;
}

void SysCommandPosix::AsyncDone() {
   Completion completion;
   {
      LockHolder<SysCommandPosix> hold(*this);
      LockHolder<LockableObject> exitHold(*_exitMutex);
      if (!_completion) {
         return;
      }
      if (_timeoutItem) {
         _timeoutItem->Cancel();
         _timeoutItem = nullptr;
      }
      completion = std::move(_completion);
      _completion = nullptr;
      UpdateExitStatus();
   }
   completion(this, nullptr);
}

void SysCommandPosix::UpdateExitStatus() {
   int32_t s = _exitStatus;
   if (s == ReaperMgr::kLostWaitStatus || WIFSIGNALED(s)) {
      _exitCode = 1;
   } else if (WIFEXITED(s)) {
      _exitCode = WEXITSTATUS(s);
   } else {
      _exitCode = 1;
   }
   _procState.store(SC_IDLE);
}

bool SysCommandPosix::WaitForExit(int64_t timeoutMicros) {
   LockHolder<SysCommandPosix> hold(*this);
   return WaitForExitLocked(timeoutMicros);
}

bool SysCommandPosix::WaitForExitLocked(int64_t timeoutMicros) {
   {
      LockHolder<LockableObject> exitHold(*_exitMutex);
      if (_exitSeen) {
         UpdateExitStatus();
         return true;
      }
   }
   if (_procState.load() == SC_ERROR) {
      SetLastError(kInitializationError);
      return false;
   }
   if (_invokeCalled.load() == SC_INVK_NONE) {
      SetLastError("Invoke() was not called or did not complete, " + GetLastError());
      return false;
   }
   if (ReaperMgr::IsShutDown()) {
      SetLastError(kReaperDown + ReaperMgr::GetLastError());
      return false;
   }
   int64_t slice = timeoutMicros == -1 ? kWaitSliceMicros : timeoutMicros;
   bool ended = false;
   Unlock();
   for (;;) {
      {
         LockHolder<LockableObject> exitHold(*_exitMutex);
         bool signalled = false;
         if (!_exitSeen) {
            signalled = _exitCondition->TimedWait(_exitMutex.GetPtr(), slice);
         }
         ended = signalled || _exitSeen;
      }
      if (ended || timeoutMicros != -1) {
         break;
      }
   }
   Lock();
   if (ended) {
      LockHolder<LockableObject> exitHold(*_exitMutex);
      UpdateExitStatus();
      return true;
   }
   SetLastError(FormatToString("Timeout occured after %1 seconds", timeoutMicros / 1000000));
   return false;
}

bool SysCommandPosix::HasExited() {
   LockHolder<SysCommandPosix> hold(*this);
   if (_procState.load() != SC_RUNNING) {
      return true;
   }
   LockHolder<LockableObject> exitHold(*_exitMutex);
   return _exitSeen;
}

bool SysCommandPosix::KillInt() {
   if (_pid.load() == -1) {
      return false;
   }
   if (!ReaperMgr::Kill(this)) {
      return false;
   }
   return WaitForExitLocked(kKillWaitMicros);
}

// ---- pipe I/O ----

int SysCommandPosix::DescriptorOf(int32_t streamType) {
   switch (streamType) {
   case kStreamStdin:
      return _in.load();
   case kStreamStdout:
   case kStreamCombined:
      return _out.load();
   case kStreamStderr:
      return _err.load();
   default:
      if (_logger->level >= kLogError) {
         Service::Log(_logger, kLogError, "Invalid streamType %1, ignored.", streamType);
      }
      return -1;
   }
}

int SysCommandPosix::LiveDescriptor(int32_t streamType) {
   Ref<Stream> stream;
   {
      LockHolder<Mutex> hold(_streamSlotsMutex);
      stream = streamType == kStreamStdin ? _inStream : streamType == kStreamStderr ? _errStream : _outStream;
   }
   // A stream its user has closed no longer owns the number, which may already name another file.
   auto *generic = dynamic_cast<GenericStream *>(stream.GetPtr());
   if (generic != nullptr && generic->GetIoObject()) {
      return generic->GetIoObject()->GetNativeHandle();
   }
   return DescriptorOf(streamType);
}

bool SysCommandPosix::WriteInt(const std::string &data) {
   size_t done = 0;
   const int fd = LiveDescriptor(kStreamStdin);
   while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
         int error = errno;
         if (error == EINTR) {
            continue;
         }
         if (error == EAGAIN) {
            SetLastError("Write failed: the child's input pipe is not ready to accept data");
            return false;
         }
         if (_logger->level >= kLogError) {
            Service::Log(_logger, kLogError, "write() failed %1, %2", error, SystemErrorText(error));
         }
         SetLastError("Write failed reason" + SystemErrorText(error));
         return false;
      }
      done += static_cast<size_t>(n);
      _bytesTX.fetch_add(static_cast<uint64_t>(n));
      _ioxs.fetch_add(1);
   }
   return true;
}

bool SysCommandPosix::ReadInt(int32_t streamType, char *buffer, int32_t size, int32_t *count) {
   *count = 0;
   if (streamType < kStreamStdout || streamType > kStreamCombined) {
      SetLastError("ReadInt: Invalid streamType argument to ReadInt");
      return false;
   }
   if (size < 1) {
      SetLastError("ReadInt: Invalid argument Buffer size <= 0");
      return false;
   }
   if (buffer == nullptr) {
      SetLastError("ReadInt: Invalid argument buf is null");
      return false;
   }
   const int fd = LiveDescriptor(streamType);
   for (;;) {
      ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
      _ioxs.fetch_add(1);
      if (n == 0) {
         EofFlag(streamType).store(true);
         return false;
      }
      if (n > 0) {
         *count = static_cast<int32_t>(n);
         _bytesRX.fetch_add(static_cast<uint64_t>(n));
         return true;
      }
      int error = errno;
      if (error == EINTR) {
         continue;
      }
      if (error == EAGAIN) {
         SetLastError("Nothing ready to read");
      } else {
         SetLastError(FormatToString("read() failed errno:%1 %2", error, SystemErrorText(error)));
      }
      return false;
   }
}

void SysCommandPosix::CloseStreamInt(int32_t streamType) {
   Ref<Stream> stream;
   int fd = -1;
   {
      LockHolder<Mutex> hold(_streamSlotsMutex);
      if (streamType == kStreamStdin) {
         fd = _in.exchange(-1);
         stream = std::move(_inStream);
      } else if (_mergeStderr.load()) {
         // One end carries both outputs; closing either closes it for both.
         fd = _out.exchange(-1);
         _err.store(-1);
         stream = std::move(_outStream);
         _errStream = nullptr;
      } else if (streamType == kStreamStderr) {
         fd = _err.exchange(-1);
         stream = std::move(_errStream);
      } else {
         fd = _out.exchange(-1);
         stream = std::move(_outStream);
      }
   }
   CloseEnd(fd, stream);
}

namespace {

[[noreturn]] void ThrowNotInitialized(Service::Logger *logger, int32_t streamType) {
   if (logger->level >= kLogError) {
      Service::Log(logger, kLogError, "Stream (%1) is not initialized. Async/Invoke() must be called first.",
                   streamType);
   }
   throw InvalidStateException("Stream is not initialized");
}

}  // namespace

void SysCommandPosix::GetOutputStream(int32_t streamType, Ref<Stream> *out) {
   LockHolder<SysCommandPosix> hold(*this);
   if (streamType < kStreamStdout || streamType > kStreamCombined) {
      if (_logger->level >= kLogError) {
         Service::Log(_logger, kLogError, "Invalid stream type argument: %1", streamType);
      }
      throw InvalidArgumentException(GetLastError());
   }
   Ref<Stream> stream;
   {
      LockHolder<Mutex> slots(_streamSlotsMutex);
      stream = streamType == kStreamStderr ? _errStream : _outStream;
   }
   if (!stream) {
      ThrowNotInitialized(_logger.GetPtr(), streamType);
   }
   *out = stream;
}

void SysCommandPosix::GetInputStream(Ref<Stream> *out) {
   LockHolder<SysCommandPosix> hold(*this);
   Ref<Stream> stream;
   {
      LockHolder<Mutex> slots(_streamSlotsMutex);
      stream = _inStream;
   }
   if (!stream) {
      ThrowNotInitialized(_logger.GetPtr(), kStreamStdin);
   }
   *out = stream;
}

}  // namespace System
}  // namespace Brask
