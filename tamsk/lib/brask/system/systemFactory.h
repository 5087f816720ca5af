#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/condition.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/rwLock.h"

namespace Brask {
class Writer;
class Reader;
}  // namespace Brask

namespace boost::asio {
class io_context;
}

namespace Brask::System {

class Backtrace;
class TCPClientSocket;
class TCPServerSocket;
class ThreadPool;
class FileRoller;
class SysCommand;
class File;
class FileHandle;
class SharedLibrary;
class NamedPipeClientStream;
class NamedPipeServer;
class Impersonator;
class Stream;
class DescriptorStream;
class WorkQueue;

using IoService = boost::asio::io_context;
// Called with the writer of a log file just opened, or about to be closed at a roll.
using LogSectionFunctor = std::function<void(Writer *)>;

struct SysCommandSpec {
   std::string command;
   std::vector<std::string> arguments;
   std::vector<std::string> environment;
   std::string directory;
};

// Where every operating-system object is made. Each operation stores its product into the out
// reference (releasing what was held there); when construction fails the out reference is left
// unchanged.
class SystemFactory {
public:
   virtual void CreateTCPClientSocket(Ref<TCPClientSocket> *out);
   // Completions of the stream run on the given queue's completion queue.
   virtual void CreateTCPClientSocket(WorkQueue *queue, Ref<TCPClientSocket> *out);
   virtual void CreateTCPServerSocket(Ref<TCPServerSocket> *out);
   virtual void CreateMutex(Ref<LockableObject> *out);
   // kind: kRWLockReaderPreferring (0), kRWLockWriterPreferring (1 or 3), anything else the plain
   // writer-preferring lock.
   virtual void CreateRWLock(RWLockKind kind, Ref<RWLockableObject> *out);
   virtual void CreateCondition(Ref<Condition> *out);
   // The fair pool, initialised; its settings come from the view ("brask/threadPool"), or are the
   // defaults without one.
   virtual void CreateThreadPool(Service::Config::View *view, Ref<ThreadPool> *out);
   virtual void CreateConsoleWriter(Ref<Writer> *out);
   virtual void CreateErrorWriter(Ref<Writer> *out);
   virtual void CreateConsoleReader(Ref<Reader> *out);
   virtual void CreateFileWriter(const std::string &path, bool append, Ref<Writer> *out);
   virtual void CreateFileWriter(const std::string &path, const std::string &modeText, bool append, Ref<Writer> *out);
   // A writer on a file made by this call (mode text as above): an existing name, a link included,
   // throws FileIOAlreadyExistsException and leaves it alone.
   virtual void CreateNewFileWriter(const std::string &path, const std::string &modeText, Ref<Writer> *out);
   virtual void CreateFileReader(const std::string &path, Ref<Reader> *out);
   virtual void CreateFileRoller(const std::string &directory, const std::string &baseName,
                                 const std::string &separator, const std::string &suffix,
                                 const std::string &fileModeText, int32_t maxFiles, int32_t compressionLevel,
                                 uint32_t modeBits, Ref<FileRoller> *out);
   virtual void CreateRolloverLogWriter(const std::string &directory, const std::string &baseName, int64_t maxFileSize,
                                        int32_t maxFiles, const LogSectionFunctor &header,
                                        const LogSectionFunctor &trailer, const std::string &fileModeText,
                                        bool compressOnRoll, int32_t compressionLevel, Ref<Writer> *out);
   // The exception-unwinding library's stack walk.
   virtual void CreateBacktrace(Ref<Backtrace> *out);
   // The C library's backtrace.
   virtual void CreateBacktraceLibc(Ref<Backtrace> *out);
   virtual void CreateSysCommand(Ref<SysCommand> *out);
   virtual void CreateSysCommand(const SysCommandSpec &spec, Ref<SysCommand> *out);
   virtual void CreateFile(const std::string &path, Ref<File> *out);
   // The safe temporary directory of the effective user; FileIOException "No temp directory is
   // accessible" when there is none.
   virtual void CreateTempDirectory(Ref<File> *out);
   // Unopened.
   virtual void CreateFileHandle(const std::string &path, Ref<FileHandle> *out);
   virtual void CreateSharedLibrary(const std::string &path, Ref<SharedLibrary> *out);
   // A UNIX-domain client for the socket path; option has no effect. Completions of the stream run
   // on the given queue, or on the calling pool thread's current queue.
   virtual void CreateNamedPipeClientStream(const std::string &path, int32_t option, WorkQueue *queue,
                                            Ref<NamedPipeClientStream> *out);
   virtual void CreateNamedPipeClientStream(const std::string &path, int32_t option, Ref<NamedPipeClientStream> *out);
   // On a pool thread: a UNIX-domain server bound and listening on the socket path. The options bit
   // of value 8 opens the socket file to everybody (mode 0777); other bits are ignored.
   virtual void CreateNamedPipeServer(const std::string &path, int32_t options, Ref<NamedPipeServer> *out);
   virtual void CreateImpersonator(Ref<Impersonator> *out);
   // A stream over a descriptor the process has: its completions run on the calling pool thread's
   // current queue (or queue) and that queue's completion queue, unless completionQueue is given.
   virtual void CreateDescriptorStream(int32_t fd, Ref<DescriptorStream> *out);
   virtual void CreateDescriptorStream(int32_t fd, WorkQueue *queue, Ref<DescriptorStream> *out);
   virtual void CreateDescriptorStream(int32_t fd, WorkQueue *queue, WorkQueue *completionQueue,
                                       Ref<DescriptorStream> *out);

protected:
   virtual ~SystemFactory();
};

// The process-wide factory: made on the first call (during static initialisation), never replaced.
SystemFactory *GetSystemFactory();

// The canonical absolute form of a path; throws SystemException for errno when there is none.
std::string GetRealPath(const std::string &path);

}  // namespace Brask::System
