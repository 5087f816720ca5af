// The host-management service double as a program: serves until SIGTERM or SIGINT, then removes its
// control socket and ticket files.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "platform/hostfs/hostfs.h"
#include "testing/hostService/hostServiceDouble.h"

namespace {

[[noreturn]] void Usage(const char *program) {
   std::fprintf(stderr,
                "usage: %s --cert C --key K [--port P] [--direct-port N|--direct-pipe S] [--control S] [--script F] "
                "[--ticket-dir D] [--power-log F] [--lease-seconds N] [--sample-seconds N] [--cpu-cores N] "
                "[--cpu-mhz N] [--memory-mb N] [--vm-cpu-percent N] [--datastore name=dir]...\n",
                program);
   std::exit(2);
}

// The program stands for the host: the locks of its cluster file system are leases that the host
// renews, whatever the agent that holds them does, and that stop with the host.
class HostLeaseRenewer {
public:
   HostLeaseRenewer()
       : _thread([this] {
            std::unique_lock<std::mutex> hold(_lock);
            while (!_stopping) {
               hold.unlock();
               HostFs_RenewLeases();
               hold.lock();
               _stop.wait_for(hold, std::chrono::seconds(HOSTFS_RENEW_SECONDS), [this] { return _stopping; });
            }
         }) {}
   ~HostLeaseRenewer() {
      {
         std::lock_guard<std::mutex> hold(_lock);
         _stopping = true;
      }
      _stop.notify_all();
      _thread.join();
   }

private:
   std::mutex _lock;
   std::condition_variable _stop;
   bool _stopping = false;
   std::thread _thread;
};

}  // namespace

int main(int argc, char **argv) {
   Testing::HostService::HostServiceOptions options;
   // As a host runs: running VMs' files leased (a lease well inside the agents' detection time of a
   // dead host, so that its VMs restart at once), quick stats sampled at the refresh rate.
   options.leaseSeconds = 8;
   options.sampleSeconds = Testing::HostService::PerformanceManagerImpl::kRefreshRate;
   for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (i + 1 >= argc) {
         Usage(argv[0]);
      }
      std::string value = argv[++i];
      if (arg == "--cert") {
         options.certPath = value;
      } else if (arg == "--key") {
         options.keyPath = value;
      } else if (arg == "--port") {
         options.port = std::atoi(value.c_str());
      } else if (arg == "--direct-port") {
         options.directPort = std::atoi(value.c_str());
      } else if (arg == "--direct-pipe") {
         options.directPipe = value;
      } else if (arg == "--control") {
         options.controlSocket = value;
      } else if (arg == "--script") {
         options.script = value;
      } else if (arg == "--power-log") {
         options.powerLog = value;
      } else if (arg == "--lease-seconds") {
         options.leaseSeconds = std::atoi(value.c_str());
      } else if (arg == "--sample-seconds") {
         options.sampleSeconds = std::atoi(value.c_str());
      } else if (arg == "--cpu-cores") {
         options.cpuCores = std::atoi(value.c_str());
      } else if (arg == "--cpu-mhz") {
         options.cpuMhz = std::atoll(value.c_str());
      } else if (arg == "--memory-mb") {
         options.memoryMb = std::atoll(value.c_str());
      } else if (arg == "--vm-cpu-percent") {
         options.vmCpuBusyPercent = std::atoi(value.c_str());
      } else if (arg == "--ticket-dir") {
         options.ticketDir = value;
      } else if (arg == "--datastore") {
         size_t eq = value.find('=');
         if (eq == std::string::npos || eq == 0) {
            Usage(argv[0]);
         }
         options.datastores.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      } else {
         Usage(argv[0]);
      }
   }
   if (options.certPath.empty() || options.keyPath.empty()) {
      Usage(argv[0]);
   }

   // A host's service takes as many connections as the host lets it: its listener's share of
   // them, for handshakes that strangers never finish, grows with the limit.
   rlimit files{};
   if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &files);
   }

   // Every thread made from here on leaves the two signals to sigwait below.
   sigset_t stopSignals;
   sigemptyset(&stopSignals);
   sigaddset(&stopSignals, SIGTERM);
   sigaddset(&stopSignals, SIGINT);
   pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
   signal(SIGPIPE, SIG_IGN);

   Pektra::InitTypeSystem();
   // The log goes to standard error: callers of the program read the call order from it.
   Brask::Ref<Brask::Writer> console;
   Brask::System::GetSystemFactory()->CreateErrorWriter(&console);
   Brask::Service::GetDefaultLogger()->GetOutput()->AddWriter(
      "console", Brask::Service::CreatePlainLogWriter(console, Brask::Service::kLogTrivia));
   Brask::Ref<Brask::System::ThreadPool> pool;
   try {
      Brask::InitSSL("");
      Brask::System::GetSystemFactory()->CreateThreadPool(nullptr, &pool);
      pool->EnlistThread();
      HostLeaseRenewer renewer;
      Testing::HostService::HostServiceDouble service(options);
      service.Start();
      std::printf("port %d\n", service.Port());
      std::fflush(stdout);
      int received = 0;
      sigwait(&stopSignals, &received);
      service.Stop();
   } catch (const std::exception &e) {
      std::fprintf(stderr, "hostServiceDouble: %s\n", e.what());
      return 1;
   }
   pool->Shutdown();
   pool->WaitForStop(5000000);
   // Pool threads may still log while static objects go away; everything worth keeping is gone
   // from disk already.
   std::fflush(nullptr);
   std::_Exit(0);
}
