#include "zarv/vask/ravik/processEntry.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/panic.h"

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

void *TerminateThread(void *) {
   char byte;
   for (;;) {
      ssize_t n = read(gTerminatePipe[0], &byte, 1);
      if (n == 1) {
         Ravik_Exit(0);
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

void OnTerminateSignal(int) {
   int saved = errno;
   char byte = 't';
   ssize_t ignored = write(gTerminatePipe[1], &byte, 1);
   (void)ignored;
   errno = saved;
}

void InstallSignalHandlers() {
   if (!Install(SIGUSR2, &OnDumpSignal)) {
      syslog(LOG_ALERT, "Failed to register SIGUSR2 handler");
   }
   if (!StartTerminateThread() || !Install(SIGTERM, &OnTerminateSignal)) {
      syslog(LOG_ALERT, "Failed to register SIGTERM handler");
   }
}

}  // namespace Vask

void Ravik_Exit(int32_t status) {
   // Waits out a log record that another thread is writing and keeps later ones out: the process
   // ends between two whole lines, never inside one. The hold is never given back. It is taken as
   // an upgrade of a shared hold, which stops new records at once; a plain exclusive request
   // would wait for a pause that busy loggers never leave.
   if (Brask::Service::LogOutputImpl *output = Brask::Service::GetDefaultLogger()->GetOutputImpl()) {
      output->AcquireShared();
      output->AcquireExclusive();
   }
   Brask::System::QuickExit(status);
}
