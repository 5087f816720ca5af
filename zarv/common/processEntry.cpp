#include "zarv/common/processEntry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/file.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/systemFactory.h"

#ifndef RAVIK_PRODUCT_NAME
#define RAVIK_PRODUCT_NAME "Ravik Availability Agent"
#endif
#ifndef RAVIK_BUILD_NUMBER
#define RAVIK_BUILD_NUMBER "0"
#endif

namespace Vask {

namespace {

// Both ends stay open for the life of the process.
int gTerminatePipe[2] = {-1, -1};

std::atomic<int32_t> gStartupStatus{0};

void *TerminateThread(void *) {
   unsigned char signal;
   for (;;) {
      ssize_t n = read(gTerminatePipe[0], &signal, 1);
      if (n == 1) {
         Ravik_RemoveOwnPidFile();
         Ravik_Exit(0, signal == SIGINT ? "Shutting down on SIGINT" : "Shutting down on SIGTERM");
      }
      if (n == 0 || (n < 0 && errno != EINTR)) {
         return nullptr;
      }
   }
}

bool StartTerminateThread() {
   if (pipe2(gTerminatePipe, O_CLOEXEC) != 0) {
      return false;
   }
   // The thread must not take the signals itself: it would then wait on the pipe it is to write.
   sigset_t blocked, previous;
   sigemptyset(&blocked);
   sigaddset(&blocked, SIGTERM);
   sigaddset(&blocked, SIGINT);
   sigaddset(&blocked, SIGUSR2);
   pthread_sigmask(SIG_BLOCK, &blocked, &previous);
   pthread_attr_t attributes;
   pthread_attr_init(&attributes);
   pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
   pthread_t thread;
   int rc = pthread_create(&thread, &attributes, &TerminateThread, nullptr);
   pthread_attr_destroy(&attributes);
   pthread_sigmask(SIG_SETMASK, &previous, nullptr);
   return rc == 0;
}

bool Install(int signal, void (*handler)(int)) {
   struct sigaction action = {};
   action.sa_handler = handler;
   sigemptyset(&action.sa_mask);
   action.sa_flags = 0;
   return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

std::atomic<uint8_t> gDumpRequested{0};

const char *ProductName() { return RAVIK_PRODUCT_NAME; }
const char *VersionText() { return "7.0.0"; }
const char *BuildNumber() { return RAVIK_BUILD_NUMBER; }

std::string VersionBanner() {
   return std::string(ProductName()) + " " + VersionText() + " build-" + BuildNumber() + "\n";
}

void OnDumpSignal(int) { gDumpRequested.store(1); }

void OnTerminateSignal(int signal) {
   int saved = errno;
   unsigned char byte = static_cast<unsigned char>(signal);
   ssize_t ignored = write(gTerminatePipe[1], &byte, 1);
   (void)ignored;
   errno = saved;
}

void InstallSignalHandlers() {
   if (!Install(SIGUSR2, &OnDumpSignal)) {
      syslog(LOG_ALERT, "Failed to register SIGUSR2 handler");
   }
   bool started = StartTerminateThread();
   if (!started || !Install(SIGTERM, &OnTerminateSignal)) {
      syslog(LOG_ALERT, "Failed to register SIGTERM handler");
   }
   if (!started || !Install(SIGINT, &OnTerminateSignal)) {
      syslog(LOG_ALERT, "Failed to register SIGINT handler");
   }
}

const char *ExitStatusUsage() {
   return "Exit status of the service:\n"
          "      0              Stopped on request (SIGTERM, SIGINT or an orderly shutdown)\n"
          "      1              Stopped because the thread pool had already stopped\n"
          "      3              Another ravik is running on this host (its PID file is locked)\n"
          "      4              The configuration file cannot be read or parsed\n"
          "      5              The log directory cannot be created or written\n"
          "      6              The agent certificate or key cannot be read or used\n"
          "      7              The result filter cannot be read or used\n"
          "      8              A module's start found its port in use; the agent's own ports (the SOAP\n"
          "                     port ravik.soapAdapterPort, the cluster port ravik.tcpPort) do not end the\n"
          "                     start: the agent tries them again while it runs\n"
          "      9              The PID file cannot be created or locked\n"
          "      255            A usage error, or another failed start (see the log)\n";
}

void ReportStartupFailure(StartupStatus status, const std::string &line, bool logged) {
   int32_t none = 0;
   gStartupStatus.compare_exchange_strong(none, static_cast<int32_t>(status));
   if (!logged) {
      Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
      if (logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(logger, Brask::Service::kLogError, "%1", line);
      }
   }
   std::fprintf(stderr, "%s\n", line.c_str());
   std::fflush(stderr);
}

int32_t StartupFailureStatus(int32_t otherwise) {
   int32_t status = gStartupStatus.load();
   return status != 0 ? status : otherwise;
}

std::string CannotLine(const char *what, const std::string &path, int error) {
   return std::string("Cannot ") + what + " " + path + ": " + std::strerror(error);
}

int ReadableFileError(const std::string &path) {
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return errno;
   }
   struct stat st;
   int error = fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0);
   close(fd);
   return error;
}

std::string CannotListenLine(const char *what, const char *setting, uint32_t port, const std::string &reason) {
   return std::string("Cannot listen on the ") + what + " port " + std::to_string(port) + " (" + setting +
          "): " + reason;
}

}  // namespace Vask

void Ravik_Exit(int32_t status) { Ravik_Exit(status, nullptr); }

void Ravik_Exit(int32_t status, const char *lastLine) {
   // Waits out a log record that another thread is writing and keeps later ones out: the process
   // ends between two whole lines, never inside one. The hold is never given back. It is taken as
   // an upgrade of a shared hold, which stops new records at once; a plain exclusive request
   // would wait for a pause that busy loggers never leave.
   if (Brask::Service::LogOutputImpl *output = Brask::Service::GetDefaultLogger()->GetOutputImpl()) {
      output->AcquireShared();
      output->AcquireExclusive();
   }
   // This thread's own holds let its record through.
   Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
   if (lastLine != nullptr && logger->level >= Brask::Service::kLogInfo) {
      Brask::Service::Log(logger, Brask::Service::kLogInfo, "%1", lastLine);
   }
   Brask::System::QuickExit(status);
}

const char kRavikPidFilePath[] = "/var/run/velmor/velmor-ravik.PID";

namespace {

using Brask::Ref;
using Brask::Service::kLogWarning;

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(Brask::Service::GetDefaultLogger(), level, format, args...);
}

// The descriptor that holds the PID file's lock: never closed, so the lock goes with the process.
// The lock is a record lock, which belongs to this process alone: a child it forks (the one that
// logs a panic outlives it by seconds) does not keep it, so a restart is not told that the dead
// agent still runs. Closing any other descriptor of the file would drop it, so while the lock is
// held the file is written through this one only.
std::atomic<int> gPidLock{-1};
std::atomic<int> gPidLockWriteError{0};  // of the write when the lock was taken
std::atomic<bool> gPidFileWritten{false};

// Makes the directories of the path that are missing, each 0755 whatever the umask. A failure
// shows when the file is opened.
void MakeParentDirectories(const std::string &path) {
   for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string directory = path.substr(0, slash);
      if (mkdir(directory.c_str(), 0755) == 0) {
         chmod(directory.c_str(), 0755);
      }
   }
}

}  // namespace

void Ravik_WritePidFile() {
   if (gPidLock.load() >= 0) {
      // Written when the lock was taken.
      if (int error = gPidLockWriteError.load(); error != 0) {
         Say(kLogWarning, "Failed to write PID file %1: %2", kRavikPidFilePath, std::strerror(error));
      } else {
         gPidFileWritten.store(true);
      }
      return;
   }
   try {
      Ref<Brask::Writer> writer;
      Brask::System::GetSystemFactory()->CreateFileWriter(kRavikPidFilePath, false, &writer);
      std::string pid = std::to_string(getpid());
      writer->Write(pid.data(), static_cast<int32_t>(pid.size()));
      writer->Close();
      gPidFileWritten.store(true);
   } catch (const Brask::Exception &e) {
      Say(kLogWarning, "Failed to write PID file %1: %2", kRavikPidFilePath, e.what());
   }
}

PidFileLock Ravik_LockPidFile(const char *path, std::string &holder, int &error) {
   error = 0;
   // Without its directory there is no lock, and without the lock a second agent would take over
   // the first one's log and state files before it finds out that it cannot run.
   MakeParentDirectories(path);
   // The holder removes the file when it stops, so the file opened here may be gone from the path
   // by the time the lock is had: then the new file at the path is the one to lock.
   for (int attempt = 0; attempt < 16; ++attempt) {
      int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) {
         error = errno;
         return PidFileLock::kUnavailable;
      }
      struct flock whole = {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (fcntl(fd, F_SETLK, &whole) != 0) {
         error = errno;
         bool held = error == EACCES || error == EAGAIN;
         if (held) {
            char text[32];
            ssize_t n = pread(fd, text, sizeof text - 1, 0);
            holder.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
         }
         close(fd);
         return held ? PidFileLock::kHeldByOther : PidFileLock::kUnavailable;
      }
      struct stat locked, named;
      if (fstat(fd, &locked) == 0 && stat(path, &named) == 0 && locked.st_dev == named.st_dev &&
          locked.st_ino == named.st_ino) {
         // At once, so that a second instance names this process and not the one that left the
         // file behind.
         std::string pid = std::to_string(getpid());
         // A failure is reported where the service writes the file, once logging is up.
         bool written = ftruncate(fd, 0) == 0 &&
                        pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
         gPidLockWriteError.store(written ? 0 : (errno != 0 ? errno : EIO));
         fchmod(fd, 0644);
         gPidLock.store(fd);
         return PidFileLock::kHeld;
      }
      close(fd);
   }
   // Replaced at every attempt: someone keeps removing the file.
   error = EAGAIN;
   return PidFileLock::kUnavailable;
}

void Ravik_RemoveOwnPidFile() {
   if (gPidLock.load() >= 0 || gPidFileWritten.load()) {
      Ravik_RemovePidFile();
   }
}

void Ravik_RemovePidFile() {
   try {
      Ref<Brask::System::File> file;
      Brask::System::GetSystemFactory()->CreateFile(kRavikPidFilePath, &file);
      if (file->Exists()) {
         file->Delete();
      }
   } catch (const Brask::Exception &) {
   }
}
