#include "tamsk/lib/brask/system/systemFactory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/file/fileTemp.h"
#include "tamsk/lib/brask/asio/descriptorStream.h"
#include "tamsk/lib/brask/asio/localSocketsAsio.h"
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/fileHandleImpl.h"
#include "tamsk/lib/brask/system/fileImpl.h"
#include "tamsk/lib/brask/system/backtraceImpl.h"
#include "tamsk/lib/brask/system/fileImpl.h"
#include "tamsk/lib/brask/system/fileRoller.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/posix/conditionPosix.h"
#include "tamsk/lib/brask/system/posix/consoleWriterPosix.h"
#include "tamsk/lib/brask/system/posix/fileReaderPosix.h"
#include "tamsk/lib/brask/system/posix/fileWriterPosix.h"
#include "tamsk/lib/brask/system/posix/impersonatorPosix.h"
#include "tamsk/lib/brask/system/posix/sharedLibraryPosix.h"
#include "tamsk/lib/brask/system/posix/sysCommandPosix.h"
#include "tamsk/lib/brask/system/posix/threadPosix.h"
#include "tamsk/lib/brask/system/rolloverLogWriter.h"

namespace Brask::System {

namespace {

// After a refused open: removes what is in the way so a fresh file can be made. A link is
// removed itself (unlink never follows it), never its target; directories and other special
// files are left alone and the refusal stands.
bool ClearRefusedPath(const std::string &path) {
   struct stat st;
   if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT;
   }
   if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return false;
   }
   return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Builds the object and its first reference before the out parameter is touched, so a throwing
// constructor or first-reference hook leaves the caller's reference as it was.
template <class Interface, class Impl>
void Produce(Ref<Interface> *out) {
   Ref<Interface> made(new Impl());
   *out = std::move(made);
}

class DefaultSystemFactory : public SystemFactory {};

Ref<FileWriterPosix> OpenFileWriter(const std::string &path, const std::string &modeText, bool append) {
   auto writer = MakeRef<FileWriterPosix>();
   writer->Open(path, modeText, append);
   return writer;
}

}  // namespace

SystemFactory::~SystemFactory() = default;

void SystemFactory::CreateTCPClientSocket(Ref<TCPClientSocket> *out) {
   *out = Ref<TCPClientSocket>(new TCPClientSocketAsio());
}
void SystemFactory::CreateTCPClientSocket(WorkQueue *queue, Ref<TCPClientSocket> *out) {
   *out = Ref<TCPClientSocket>(new TCPClientSocketAsio(queue));
}
void SystemFactory::CreateTCPServerSocket(Ref<TCPServerSocket> *out) {
   *out = Ref<TCPServerSocket>(new TCPServerSocketAsio());
}
void SystemFactory::CreateMutex(Ref<LockableObject> *out) { Produce<LockableObject, MutexImpl>(out); }

void SystemFactory::CreateRWLock(RWLockKind kind, Ref<RWLockableObject> *out) {
   switch (kind) {
   case kRWLockReaderPreferring:
      Produce<RWLockableObject, CountedUnfairRWLock>(out);
      break;
   case kRWLockWriterPreferring:
   case 3:
      Produce<RWLockableObject, CountedFairRWLock>(out);
      break;
   default:
      Produce<RWLockableObject, PlainFairRWLock>(out);
      break;
   }
}

void SystemFactory::CreateCondition(Ref<Condition> *out) { Produce<Condition, ConditionPosix>(out); }
void SystemFactory::CreateThreadPool(Service::Config::View *view, Ref<ThreadPool> *out) {
   ThreadPoolFairSettings settings = view ? ThreadPoolFairSettings::Read(*view) : ThreadPoolFairSettings();
   Ref<ThreadPoolFair> pool = MakeRef<ThreadPoolFair>(settings, MakeRef<ThreadControlPosix>());
   pool->Init();
   *out = pool;
}
void SystemFactory::CreateConsoleWriter(Ref<Writer> *out) {
   Ref<Writer> made(new ConsoleWriterPosix(STDOUT_FILENO));
   *out = std::move(made);
}
void SystemFactory::CreateErrorWriter(Ref<Writer> *out) {
   Ref<Writer> made(new ConsoleWriterPosix(STDERR_FILENO));
   *out = std::move(made);
}
void SystemFactory::CreateConsoleReader(Ref<Reader> *out) { Produce<Reader, ConsoleReaderPosix>(out); }

void SystemFactory::CreateFileWriter(const std::string &path, bool append, Ref<Writer> *out) {
   CreateFileWriter(path, std::string(), append, out);
}

void SystemFactory::CreateFileWriter(const std::string &path, const std::string &modeText, bool append,
                                     Ref<Writer> *out) {
   Ref<FileWriterPosix> writer;
   try {
      writer = OpenFileWriter(path, modeText, append);
   } catch (const FileIOPermissionDeniedException &) {
      if (!ClearRefusedPath(path)) {
         throw;
      }
      writer = OpenFileWriter(path, std::string(), append);
   }
   *out = writer;
}

void SystemFactory::CreateNewFileWriter(const std::string &path, const std::string &modeText, Ref<Writer> *out) {
   auto writer = MakeRef<FileWriterPosix>();
   writer->Create(path, modeText);
   *out = std::move(writer);
}

void SystemFactory::CreateFileReader(const std::string &path, Ref<Reader> *out) {
   auto reader = MakeRef<FileReaderPosix>();
   reader->Open(path);
   *out = std::move(reader);
}
void SystemFactory::CreateFileRoller(const std::string &directory, const std::string &baseName,
                                     const std::string &separator, const std::string &suffix,
                                     const std::string &fileModeText, int32_t maxFiles, int32_t compressionLevel,
                                     uint32_t modeBits, Ref<FileRoller> *out) {
   Ref<FileRoller> made(
      new FileRollerImpl(directory, baseName, separator, suffix, fileModeText, maxFiles, compressionLevel, modeBits));
   *out = std::move(made);
}

void SystemFactory::CreateRolloverLogWriter(const std::string &directory, const std::string &baseName,
                                            int64_t maxFileSize, int32_t maxFiles, const LogSectionFunctor &header,
                                            const LogSectionFunctor &trailer, const std::string &fileModeText,
                                            bool compressOnRoll, int32_t compressionLevel, Ref<Writer> *out) {
   if (maxFiles <= 1 && maxFiles != -1) {
      throw InvalidArgumentException(FormatToString("At least two log files required. %1 specified", maxFiles));
   }
   // A file that can hold no byte would roll for ever.
   if (maxFileSize < 1) {
      throw InvalidArgumentException(
         FormatToString("The log file size limit must be positive. %1 specified", maxFileSize));
   }
   Ref<FileRoller> roller;
   CreateFileRoller(directory, baseName, "-", ".log", fileModeText, maxFiles, compressionLevel,
                    compressOnRoll ? kRollerCompress | kRollerKeepLink : kRollerKeepLink, &roller);
   Ref<Writer> made(new RolloverLogWriterImpl(maxFileSize, roller, header, trailer));
   *out = std::move(made);
}

void SystemFactory::CreateBacktrace(Ref<Backtrace> *out) {
   *out = MakeRef<BacktraceImpl>(BacktraceImpl::Capture::kUnwind);
}

void SystemFactory::CreateBacktraceLibc(Ref<Backtrace> *out) {
   *out = MakeRef<BacktraceImpl>(BacktraceImpl::Capture::kLibc);
}

void SystemFactory::CreateSysCommand(Ref<SysCommand> *out) { Produce<SysCommand, SysCommandPosix>(out); }
void SystemFactory::CreateSysCommand(const SysCommandSpec &spec, Ref<SysCommand> *out) {
   Ref<SysCommand> made(new SysCommandPosix());
   made->SetCommand(spec.command);
   made->SetArguments(spec.arguments);
   made->SetEnvironment(spec.environment);
   if (!spec.directory.empty()) {
      made->SetWorkingDirectory(spec.directory);
   }
   *out = std::move(made);
}
void SystemFactory::CreateFile(const std::string &path, Ref<File> *out) {
   Ref<File> made(new FileImpl(path));
   *out = std::move(made);
}

void SystemFactory::CreateTempDirectory(Ref<File> *out) {
   char *directory = File_GetSafeTmpDir(true);
   if (directory == nullptr) {
      throw FileIOException(std::string(), "No temp directory is accessible");
   }
   std::string path(directory);
   std::free(directory);
   CreateFile(path, out);
}

void SystemFactory::CreateFileHandle(const std::string &path, Ref<FileHandle> *out) {
   Ref<FileHandle> made(new FileHandleImpl(path));
   *out = std::move(made);
}
void SystemFactory::CreateSharedLibrary(const std::string &path, Ref<SharedLibrary> *out) {
   Ref<SharedLibrary> made(new SharedLibraryPosix(path));
   *out = std::move(made);
}
void SystemFactory::CreateNamedPipeClientStream(const std::string &path, int32_t, WorkQueue *queue,
                                                Ref<NamedPipeClientStream> *out) {
   *out = Ref<NamedPipeClientStream>(new LocalClientSocketAsio(path, queue));
}
void SystemFactory::CreateNamedPipeClientStream(const std::string &path, int32_t, Ref<NamedPipeClientStream> *out) {
   *out = Ref<NamedPipeClientStream>(new LocalClientSocketAsio(path));
}
void SystemFactory::CreateNamedPipeServer(const std::string &path, int32_t options, Ref<NamedPipeServer> *out) {
   *out = Ref<NamedPipeServer>(new LocalServerSocketAsio(path, (options & 8) != 0));
}
void SystemFactory::CreateImpersonator(Ref<Impersonator> *out) { Produce<Impersonator, ImpersonatorPosix>(out); }
void SystemFactory::CreateDescriptorStream(int32_t fd, Ref<DescriptorStream> *out) {
   *out = Ref<DescriptorStream>(new DescriptorStreamAsio(fd));
}
void SystemFactory::CreateDescriptorStream(int32_t fd, WorkQueue *queue, Ref<DescriptorStream> *out) {
   *out = Ref<DescriptorStream>(new DescriptorStreamAsio(fd, queue));
}
void SystemFactory::CreateDescriptorStream(int32_t fd, WorkQueue *queue, WorkQueue *completionQueue,
                                           Ref<DescriptorStream> *out) {
   *out = Ref<DescriptorStream>(new DescriptorStreamAsio(fd, queue, completionQueue));
}

SystemFactory *GetSystemFactory() {
   // First called during static initialisation, before a second thread exists.
   static SystemFactory *const factory = new DefaultSystemFactory();
   return factory;
}

std::string GetRealPath(const std::string &path) {
   char *resolved = ::realpath(path.c_str(), nullptr);
   if (resolved == nullptr) {
      ThrowLastSystemError();
   }
   std::string result(resolved);
   std::free(resolved);
   return result;
}

}  // namespace Brask::System
