#include "tamsk/lib/brask/system/posix/spawnChild.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "lib/misc/hostinfo.h"
#include "lib/string/str.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace System {

namespace {

using Service::kLogError;
using Service::kLogInfo;
using Service::kLogTrivia;

Service::Logger *Logger() { return Service::GetDefaultLogger(); }

// ---- between fork and execve: async-signal-safe calls only ----

// The parent's other threads may have held any lock at the fork, so the child formats into its
// stack and writes straight to its standard error.
void ChildReport(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ChildReport(const char *format, ...) {
   char line[256];
   va_list args;
   va_start(args, format);
   int n = Str_Vsnprintf(line, sizeof line - 1, format, args);
   va_end(args);
   size_t length = n >= 0 ? static_cast<size_t>(n) : strlen(line);
   line[length++] = '\n';
   ssize_t ignored = ::write(STDERR_FILENO, line, length);
   (void)ignored;
}

// A pipe end that sits on 0, 1 or 2 (the parent had closed its own) would be overwritten by the
// first dup2 onto that number, so it moves above 2 first.
int LiftAboveStdio(int fd) {
   if (fd < 0 || fd > STDERR_FILENO) {
      return fd;
   }
   int lifted = ::fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
   return lifted >= 0 ? lifted : fd;
}

void ChildDup(int from, int to) {
   if (from == to) {
      // dup2 onto itself would leave the close-on-exec flag of the pipe in place.
      ::fcntl(to, F_SETFD, 0);
      return;
   }
   int rc;
   do {
      rc = ::dup2(from, to);
   } while (rc < 0 && (errno == EINTR || errno == EBUSY));
   if (rc < 0) {
      int error = errno;
      ChildReport("dup2(%d) failed %d %s", from, error, strerror(error));
      _exit(127);
   }
}

void CloseDescriptorsAbove2() {
   if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
      return;
   }
   for (long fd = ::sysconf(_SC_OPEN_MAX); fd >= 3; --fd) {
      ::close(static_cast<int>(fd));
   }
}

void ChildSetUp(const int inPipe[2], const int outPipe[2], const int errPipe[2], bool merge) {
   for (int signal = 1; signal <= 31; ++signal) {
      if (signal == SIGKILL || signal == SIGSTOP) {
         continue;
      }
      struct sigaction action = {};
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
      if (::sigaction(signal, &action, nullptr) != 0) {
         int error = errno;
         ChildReport("sigaction(signum=%d) failed %d %s, ignoring", signal, error, strerror(error));
      }
   }
   struct rlimit limit;
   if (::getrlimit(RLIMIT_AS, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) {
         int error = errno;
         ChildReport("setrlimit failed %d %s, ignoring", error, strerror(error));
      }
   }
   ::close(outPipe[0]);
   ::close(inPipe[1]);
   if (!merge) {
      ::close(errPipe[0]);
   }
   int outWrite = LiftAboveStdio(outPipe[1]);
   int inRead = LiftAboveStdio(inPipe[0]);
   int errWrite = merge ? -1 : LiftAboveStdio(errPipe[1]);
   ChildDup(outWrite, STDOUT_FILENO);
   ChildDup(inRead, STDIN_FILENO);
   ChildDup(merge ? STDOUT_FILENO : errWrite, STDERR_FILENO);
   CloseDescriptorsAbove2();
}

// ---- the hypervisor kernel's fork-exec entry ----

using ForkExecFunction = int (*)(const char *path, char *const argv[], char *const envp[], int workingDirFd,
                                 const int *fds, int fdCount, int flags, int32_t *pid);
using CodeToErrnoFunction = int (*)(int status, int *error);

std::atomic<ForkExecFunction> g_forkExec{nullptr};
std::atomic<CodeToErrnoFunction> g_codeToErrno{nullptr};
std::atomic<bool> g_resolved{false};

void BindSkarnuser() {
   if (g_resolved.load()) {
      return;
   }
   // The library stays loaded for the life of the process.
   void *library = ::dlopen("/lib64/libskarnuser.so.0", RTLD_LAZY | RTLD_GLOBAL);
   if (library == nullptr) {
      const char *why = ::dlerror();
      if (Logger()->level >= kLogError) {
         Service::Log(Logger(), kLogError, "skarnuser isn't usable: %1", why != nullptr ? why : "");
      }
      throw InvalidStateException("Failed to load skarnuser");
   }
   void *forkExec = ::dlvsym(library, "SkarnuserCompat_ForkExec", "VELMOR_SKARNUSERCOMPAT_0.0");
   void *codeToErrno = ::dlsym(library, "SkarnuserStatus_CodeToErrno");
   if (forkExec == nullptr || codeToErrno == nullptr) {
      const char *why = ::dlerror();
      if (Logger()->level >= kLogError) {
         Service::Log(Logger(), kLogError, "Error getting symbols from libskarnuser: %1, %2, %3", why != nullptr ? why : "",
                      forkExec != nullptr, codeToErrno != nullptr);
      }
      throw InvalidStateException("Failed to resolve skarnuser symbols");
   }
   g_forkExec.store(reinterpret_cast<ForkExecFunction>(forkExec));
   g_codeToErrno.store(reinterpret_cast<CodeToErrnoFunction>(codeToErrno));
   g_resolved.store(true);
}

class DescriptorCloser {
public:
   explicit DescriptorCloser(int fd) : _fd(fd) {}
   ~DescriptorCloser() {
      if (_fd >= 0) {
         ::close(_fd);
      }
   }
   DescriptorCloser(const DescriptorCloser &) = delete;
   DescriptorCloser &operator=(const DescriptorCloser &) = delete;

private:
   int _fd;
};

// Returns the failure text, empty when the child was started.
std::string ForkExecOnHypervisorKernel(const SysCommandSpec &spec, char **argv, char **envp, const int inPipe[2],
                                       const int outPipe[2], const int errPipe[2], bool merge, int32_t *pid) {
   int dirFd = -1;
   if (spec.directory != ".") {
      do {
         dirFd = ::open(spec.directory.c_str(), O_RDONLY);
      } while (dirFd < 0 && errno == EINTR);
      if (dirFd < 0) {
         std::string text = SystemErrorText(errno);
         if (Logger()->level >= kLogInfo) {
            Service::Log(Logger(), kLogInfo, "Failed to open working directory %1 : %2", spec.directory, text);
         }
         *pid = -1;
         throw FileIOException(spec.directory, "Failed to open working directory - Error: " + text);
      }
   }
   DescriptorCloser closeDir(dirFd);
   BindSkarnuser();
   int fds[3] = {inPipe[0], outPipe[1], merge ? outPipe[1] : errPipe[1]};
   int status = g_forkExec.load()(spec.command.c_str(), argv, envp, dirFd, fds, 3, 0, pid);
   if (status != 0) {
      int error = 0;
      g_codeToErrno.load()(status, &error);
      std::string text = SystemErrorText(error);
      if (Logger()->level >= kLogError) {
         Service::Log(Logger(), kLogError, "Failed to ForkExec %1: %2", spec.command, text);
      }
      *pid = -1;
      return "SkarnuserCompat_ForkExec - Error " + text;
   }
   if (Logger()->level >= kLogInfo) {
      Service::Log(Logger(), kLogInfo, "ForkExec(%1) %2", spec.command, *pid);
   }
   ::setpgid(*pid, *pid);
   return {};
}

struct Vectors {
   char **argv = nullptr;
   char **envp = nullptr;
   ~Vectors() {
      delete[] argv;
      delete[] envp;
   }
};

}  // namespace

char **BuildArgv(const std::vector<std::string> &strings, const std::string &first) {
   size_t count = strings.size() + (first.empty() ? 0 : 1);
   char **vector = new (std::nothrow) char *[count + 1];
   if (vector == nullptr) {
      if (Logger()->level >= kLogError) {
         Service::Log(Logger(), kLogError, "Memory allocation failure while building command line argument list");
      }
      return nullptr;
   }
   size_t i = 0;
   if (!first.empty()) {
      vector[i++] = const_cast<char *>(first.c_str());
   }
   for (const std::string &text : strings) {
      vector[i++] = const_cast<char *>(text.c_str());
   }
   vector[i] = nullptr;
   return vector;
}

void SpawnChild(const SysCommandSpec &spec, const int inPipe[2], const int outPipe[2], const int errPipe[2], bool merge,
                int32_t *pid) {
   *pid = -1;
   Vectors vectors;
   vectors.envp = BuildArgv(spec.environment, std::string());
   vectors.argv = BuildArgv(spec.arguments, spec.command);
   std::string errorText;
   if (vectors.envp == nullptr || vectors.argv == nullptr) {
      errorText = SystemErrorText(ENOMEM);
   } else if (Hostinfo_IsHypervisorKernel()) {
      errorText = ForkExecOnHypervisorKernel(spec, vectors.argv, vectors.envp, inPipe, outPipe, errPipe, merge, pid);
   } else {
      pid_t child = ::fork();
      if (child < 0) {
         errorText = SystemErrorText(errno);
         if (Logger()->level >= kLogError) {
            Service::Log(Logger(), kLogError, "Failed to fork '%1': %2", spec.command, errorText);
         }
      } else if (child == 0) {
         ::setpgid(0, 0);
         ChildSetUp(inPipe, outPipe, errPipe, merge);
         if (spec.directory != "." && ::chdir(spec.directory.c_str()) != 0) {
            _exit(127);
         }
         ::execve(spec.command.c_str(), vectors.argv, vectors.envp);
         _exit(127);
      } else {
         // Both sides set the group, so it exists whichever runs first.
         ::setpgid(child, child);
         *pid = child;
         if (Logger()->level >= kLogTrivia) {
            Service::Log(Logger(), kLogTrivia, "fork '%1', pid %2", spec.command, static_cast<int32_t>(child));
         }
      }
   }
   if (*pid == -1) {
      throw Exception("Resource error - Process Creation - Error: " + errorText);
   }
}

}  // namespace System
}  // namespace Brask
