/*
 * Starts a command in a process group of its own, with its standard streams on the caller's pipes.
 * SpawnChild builds the argument and environment vectors, then takes one of two ways: on the
 * hypervisor kernel a call into a library bound at first use, elsewhere fork and execve. After a
 * fork the child writes records of failed steps to a report pipe, which the parent reads until it
 * closes. Failing to create the process ends in an exception, but a child that fails after the
 * fork exits with 127 and its pid is still handed back.
 */
#include "tamsk/lib/brask/system/posix/spawnChild.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "lib/misc/hostinfo.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace System {

namespace {

using Service::kLogError;
using Service::kLogInfo;
using Service::kLogTrivia;
using Service::kLogWarning;

Service::Logger *Logger() { return Service::GetDefaultLogger(); }

// ---- between fork and execve: async-signal-safe calls only ----

// The parent's other threads may have held any lock at the fork, and the child's descriptors 0 to 2
// soon are the command's pipes, so the child reports a failed set-up step as a fixed record on a
// pipe of its own (closed at the exec) and the parent formats it.
enum ChildStep : int32_t { kStepSignal = 1, kStepLimit, kStepDup, kStepDirectory, kStepExec };

// Three 32-bit integers, 12 bytes in all, need no formatting or allocation in the child. A pipe
// write this small is atomic, so a record goes in whole.
struct ChildRecord {
   int32_t step;
   int32_t detail;  // the signal or descriptor of the step, 0 otherwise
   int32_t error;
};

int g_childReportFd = -1;  // set in the child only, before its first step

// The caller's errno arrives as an argument, so the write below cannot overwrite it first. A write
// that fails for another reason than an interrupt is dropped, since the child has nowhere else to
// report it.
void ChildReport(ChildStep step, int32_t detail, int error) {
   const ChildRecord record{step, detail, error};
   ssize_t ignored;
   do {
      ignored = ::write(g_childReportFd, &record, sizeof record);
   } while (ignored < 0 && errno == EINTR);
}

// A pipe end that sits on 0, 1 or 2 (the parent had closed its own) would be overwritten by the
// first dup2 onto that number, so it moves above 2 first.
int LiftAboveStdio(int fd) {
   if (fd < 0 || fd > STDERR_FILENO) {
      return fd;
   }
   // If the pipe end is 0 and the lowest free number above 2 is 7, the copy becomes 7 and a later
   // dup2 onto 0 replaces just the old one. The copy has no close-on-exec flag, but
   // CloseDescriptorsAbove2 ends it before the exec. When no copy can be made, the old number is
   // used as it is.
   int lifted = ::fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
   return lifted >= 0 ? lifted : fd;
}

// Equal numbers can occur only when LiftAboveStdio could not move a descriptor. A failed dup2 ends
// the child, because the command must not run with a wrong standard stream.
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
      ChildReport(kStepDup, from, errno);
      _exit(127);
   }
}

// Everything above 2 goes, except the report pipe, which its close-on-exec flag ends at the exec.
void CloseDescriptorsAbove2(int keep) {
   const unsigned first = STDERR_FILENO + 1;
   const unsigned kept = static_cast<unsigned>(keep);
   // With keep at 9 this closes 3 to 8 and then 10 upwards. With keep at 3 the lower range would
   // run from 3 to 2, which close_range rejects, so it is skipped. A keep below 3, such as -1
   // after a failed fcntl, leaves nothing to spare, and one range from 3 covers it.
   bool closed = keep < static_cast<int>(first)
                    ? ::syscall(SYS_close_range, first, ~0U, 0U) == 0
                    : (kept == first || ::syscall(SYS_close_range, first, kept - 1, 0U) == 0) &&
                         ::syscall(SYS_close_range, kept + 1, ~0U, 0U) == 0;
   if (closed) {
      return;
   }
   // Reached when close_range fails, for example on a kernel without it. Closing a number that is
   // not open merely returns an error, which is ignored.
   for (long fd = ::sysconf(_SC_OPEN_MAX); fd >= 3; --fd) {
      if (fd != keep) {
         ::close(static_cast<int>(fd));
      }
   }
}

void ChildSetUp(const int inPipe[2], const int outPipe[2], const int errPipe[2], bool merge, int reportFd) {
   // The report descriptor comes first, as the later steps write to it. It too must sit above 2 to
   // survive the dup2 calls, and its copy keeps the close-on-exec flag because the parent waits
   // for the exec to close the pipe.
   g_childReportFd = reportFd > STDERR_FILENO ? reportFd : ::fcntl(reportFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
   // execve resets caught signals by itself but leaves ignored ones ignored, so without this loop
   // the command would inherit them. KILL and STOP are passed over because their disposition
   // cannot be changed.
   for (int signal = 1; signal <= 31; ++signal) {
      if (signal == SIGKILL || signal == SIGSTOP) {
         continue;
      }
      struct sigaction action = {};
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
      if (::sigaction(signal, &action, nullptr) != 0) {
         ChildReport(kStepSignal, signal, errno);
      }
   }
   struct rlimit limit;
   if (::getrlimit(RLIMIT_AS, &limit) == 0) {
      // Raising the soft limit up to the hard one needs no privilege. The hard limit itself stays
      // in force for the command.
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) {
         ChildReport(kStepLimit, 0, errno);
      }
   }
   ::close(outPipe[0]);
   ::close(inPipe[1]);
   if (!merge) {
      ::close(errPipe[0]);
   }
   // The pipe ends in use are lifted before the first dup2, since any of them may sit on a number
   // that a dup2 is about to replace.
   int outWrite = LiftAboveStdio(outPipe[1]);
   int inRead = LiftAboveStdio(inPipe[0]);
   int errWrite = merge ? -1 : LiftAboveStdio(errPipe[1]);
   ChildDup(outWrite, STDOUT_FILENO);
   ChildDup(inRead, STDIN_FILENO);
   // When merging, descriptor 2 copies the 1 placed two lines above, so standard output has to be
   // set first.
   ChildDup(merge ? STDOUT_FILENO : errWrite, STDERR_FILENO);
   CloseDescriptorsAbove2(g_childReportFd);
}

// ---- the parent's side of the report pipe ----

// Reads the child's records until the exec or the child's exit closes the pipe, and logs them.
void LogChildReports(int fd, const SysCommandSpec &spec) {
   ChildRecord record;
   // Bytes of the current record read so far. If a read brings 8 of the 12 bytes, the next one
   // asks for the remaining 4 and puts them behind the first 8.
   size_t have = 0;
   for (;;) {
      ssize_t n = ::read(fd, reinterpret_cast<char *>(&record) + have, sizeof record - have);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         // End of file means that the write ends are closed, by the exec or by the child's exit.
         // SpawnChild therefore blocks until one of these has happened.
         return;
      }
      have += static_cast<size_t>(n);
      if (have < sizeof record) {
         continue;
      }
      have = 0;
      std::string step;
      // Tells whether the child gave up after the step: it exits after a failed dup2, chdir or
      // execve, but carries on after a signal or limit failure.
      bool fatal = true;
      switch (record.step) {
      case kStepSignal:
         step = "sigaction(signum=" + std::to_string(record.detail) + ")";
         fatal = false;
         break;
      case kStepLimit:
         step = "setrlimit";
         fatal = false;
         break;
      case kStepDup:
         step = "dup2(" + std::to_string(record.detail) + ")";
         break;
      case kStepDirectory:
         step = "chdir(" + spec.directory + ")";
         break;
      default:
         step = "execve";
         break;
      }
      const int32_t level = fatal ? kLogError : kLogWarning;
      if (Logger()->level >= level) {
         Service::Log(
            Logger(), level,
            fatal ? "Child set-up of '%1' failed at %2: %3" : "Child set-up of '%1' failed at %2: %3, ignoring",
            spec.command, step, SystemErrorText(record.error));
      }
   }
}

// ---- the hypervisor kernel's fork-exec entry ----

using ForkExecFunction = int (*)(const char *path, char *const argv[], char *const envp[], int workingDirFd,
                                 const int *fds, int fdCount, int flags, int32_t *pid);
using CodeToErrnoFunction = int (*)(int status, int *error);

std::atomic<ForkExecFunction> g_forkExec{nullptr};
std::atomic<CodeToErrnoFunction> g_codeToErrno{nullptr};
std::atomic<bool> g_resolved{false};

// Two threads may both get past this check and look the symbols up twice, which does no harm as
// they store the same addresses. The flag is stored last, so a thread that sees it set also finds
// both pointers. A failure leaves it unset, and the next start tries again.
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
         Service::Log(Logger(), kLogError, "Error getting symbols from libskarnuser: %1, %2, %3",
                      why != nullptr ? why : "", forkExec != nullptr, codeToErrno != nullptr);
      }
      throw InvalidStateException("Failed to resolve skarnuser symbols");
   }
   g_forkExec.store(reinterpret_cast<ForkExecFunction>(forkExec));
   g_codeToErrno.store(reinterpret_cast<CodeToErrnoFunction>(codeToErrno));
   g_resolved.store(true);
}

// Closes the working directory on each way out, including an exception from BindSkarnuser. A
// negative number means there is nothing to close, and copying is disabled so that one descriptor
// is not closed twice.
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
   // Stays -1 when the directory is ".", so nothing is opened in that case.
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
   // The order is that of descriptors 0, 1 and 2, each given the child's end of its pipe. When
   // merging, the output pipe appears twice and errPipe is not touched.
   int fds[3] = {inPipe[0], outPipe[1], merge ? outPipe[1] : errPipe[1]};
   int status = g_forkExec.load()(spec.command.c_str(), argv, envp, dirFd, fds, 3, 0, pid);
   if (status != 0) {
      int error = 0;
      // The status is a code of the library's own, so it is turned into an errno value before the
      // text is looked up.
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

// Owns just the two pointer arrays, while the strings they point to belong to the spec. The
// destructor frees the arrays when an exception leaves SpawnChild too, and deleting a null pointer
// does nothing.
struct Vectors {
   char **argv = nullptr;
   char **envp = nullptr;
   ~Vectors() {
      delete[] argv;
      delete[] envp;
   }
};

}  // namespace

// The result borrows the characters of its inputs, so these must outlive it unchanged, and the
// caller frees the array with delete[]. For first "/bin/ls" and strings {"-l"} the count is 2 and
// the array has 3 slots: "/bin/ls", "-l" and the closing null. An empty first, as used for the
// environment, takes no slot.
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
      int report[2];
      // Close-on-exec lets a successful exec end the child's write end, which is how the parent
      // learns that set-up is over.
      if (::pipe2(report, O_CLOEXEC) != 0) {
         errorText = SystemErrorText(errno);
         if (Logger()->level >= kLogError) {
            Service::Log(Logger(), kLogError, "Failed to fork '%1': %2", spec.command, errorText);
         }
      } else {
         // Taken before the fork: the child may not allocate.
         const char *directory = spec.directory != "." ? spec.directory.c_str() : nullptr;
         const char *program = spec.command.c_str();
         pid_t child = ::fork();
         if (child < 0) {
            errorText = SystemErrorText(errno);
            if (Logger()->level >= kLogError) {
               Service::Log(Logger(), kLogError, "Failed to fork '%1': %2", spec.command, errorText);
            }
         } else if (child == 0) {
            ::close(report[0]);
            ::setpgid(0, 0);
            ChildSetUp(inPipe, outPipe, errPipe, merge, report[1]);
            if (directory != nullptr && ::chdir(directory) != 0) {
               ChildReport(kStepDirectory, 0, errno);
               _exit(127);
            }
            ::execve(program, vectors.argv, vectors.envp);
            ChildReport(kStepExec, 0, errno);
            // 127 is the status shells use for a command that cannot be found. _exit skips the
            // exit handlers and the flushing of stdio buffers copied from the parent, which would
            // otherwise write their contents twice.
            _exit(127);
         } else {
            // Both sides set the group, so it exists whichever runs first.
            ::setpgid(child, child);
            *pid = child;
            if (Logger()->level >= kLogTrivia) {
               Service::Log(Logger(), kLogTrivia, "fork '%1', pid %2", spec.command, static_cast<int32_t>(child));
            }
         }
         ::close(report[1]);
         // The parent's own write end had to be closed first, or the read loop would never see the
         // end of file.
         if (child > 0) {
            LogChildReports(report[0], spec);
         }
         ::close(report[0]);
      }
   }
   // The pid decides, not the text: a child that failed at chdir or execve has a pid, so no
   // exception is thrown and its failure shows in the log and in its exit status.
   if (*pid == -1) {
      throw Exception("Resource error - Process Creation - Error: " + errorText);
   }
}

}  // namespace System
}  // namespace Brask
