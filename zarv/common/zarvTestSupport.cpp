#include "zarv/common/zarvTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

#include "lib/file/tempDirTestSupport.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/workItems.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvWorkQueue.h"

namespace ZarvTesting {

using namespace Brask;

Service::Config::View &Settings() {
   static std::once_flag once;
   static Ref<Service::Config::View> root;
   std::call_once(once, [] {
      // Before the first thread enlists, as the agent's start-up does.
      System::AddHookPair(&ZarvThreadContext::Create, &ZarvThreadContext::Destroy);
      Ref<Service::Config> config;
      Service::CreateScratchConfig(config);
      config->GetRootView(root);
      // These values are written before Init receives the configuration, so that start-up already
      // sees them.
      root->SetBool("log/outputToFiles", false);
      root->SetBool("log/outputToConsole", false);
      root->SetBool("brask/alertOnMissingQuickExit", false);
      root->SetBool("brask/quickExitInAtExit", false);
      root->SetBool("brask/sysCommand/enable", false);
      root->SetBool("panicOnNewFailure", false);
      // As the agent runs: an exception leaving a work item is logged by the pool's worker.
      root->SetBool("brask/threadPool/catchWorkItemExceptions", true);
      Service::CreateApp();
      Service::GetApp()->Init(config.GetPtr());
      ZarvCommon::InitLogging("");
   });
   // Made after the application, so destroyed before the statics it runs on: the pool's threads
   // must be gone before the process takes down the clock and the loggers they use.
   static struct PoolStopper {
      ~PoolStopper() {
         Service::GetApp()->ShutdownThreadPool();
         System::ThreadPoolFair::WaitForLiveThreads(0, 30 * 1000 * 1000);
      }
   } stopper;
   return *root;
}

// The path is worked out once and kept, so that the destructor removes exactly the key that was
// set. An earlier value of the same key is not put back, so two scopes for one key must not be
// nested.
ScopedSetting::ScopedSetting(const char *key, const std::string &value) : _path(ZarvConfig::KeyToPath(key)) {
   Settings().SetString(_path, value);
}

ScopedSetting::~ScopedSetting() { Settings().Remove(_path); }

bool Drained(ZarvWorkQueue &queue) {
   // Shared with the queued item, because after a timeout this function returns while the item may
   // still run later and store into the flag.
   auto reached = std::make_shared<std::atomic<bool>>(false);
   queue.Enqueue([reached] { reached->store(true); });
   return Eventually([&] { return reached->load(); });
}

std::vector<std::string> Texts(const Service::LogCapture &capture, int level, const std::string &logger) {
   std::vector<std::string> texts;
   for (const Service::LogCapture::Record &record : capture.Records()) {
      // Lines of work items carry their thread's log context after the logger's name.
      bool named = record.logger == logger ||
                   (record.logger.rfind(logger + " ", 0) == 0 && record.logger.find('=') != std::string::npos);
      if (record.level == level && named) {
         texts.push_back(record.text);
      }
   }
   return texts;
}

// The vector holds pointers, so a returned reference stays valid when later calls make the vector
// grow. The mutex lets several threads ask for clocks at once.
WatchedClock &NewClock() {
   static std::mutex mutex;
   static auto *clocks = new std::vector<WatchedClock *>;  // reachable to the end, never destroyed
   std::lock_guard<std::mutex> hold(mutex);
   clocks->push_back(new WatchedClock);
   return *clocks->back();
}

void Briefly() {
   if (auto *clock = dynamic_cast<System::SimulatedClock *>(&System::GetClock())) {
      // A short bound: a test may keep a thread busy on purpose, and then the real pause suffices.
      if (clock->WaitIdle(5000000)) {
         return;
      }
   }
   // Reached on a real clock, and also when a simulated one did not become idle within the bound.
   std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// The watched thread must have called WatchMe first, which sets the count to zero. The test is for
// at least n, as the thread may read again between two polls.
bool WatchedClock::WaitForReads(int n) {
   return Eventually([&] { return _reads.load() >= n; });
}

void OnPool(const std::function<void()> &f) {
   Settings();
   // Made once and kept for the whole process: the reference taken here is never given back.
   static ZarvWorkQueue *queue = [] {
      auto *q = new ZarvWorkQueue("zarvTest", 4);
      q->IncRef();
      q->Start(true);
      return q;
   }();
   std::mutex mutex;
   std::condition_variable done;
   bool finished = false;
   std::exception_ptr error;
   // Capturing locals by reference works only because this function does not return before the
   // item has set finished.
   queue->Enqueue([&] {
      try {
         f();
      } catch (...) {
         // An exception that left the item would skip the lines below and the caller would wait
         // forever, so it is carried over to the waiting thread.
         error = std::current_exception();
      }
      // Notifying under the lock keeps the caller from returning, and so destroying the mutex and
      // the condition, before the notification is done.
      std::lock_guard<std::mutex> hold(mutex);
      finished = true;
      done.notify_all();
   });
   std::unique_lock<std::mutex> hold(mutex);
   // The condition is checked before sleeping, so an item that finished earlier is not missed.
   done.wait(hold, [&] { return finished; });
   if (error) {
      std::rethrow_exception(error);
   }
}

namespace {

bool Connects(int family, const sockaddr *address, socklen_t length) {
   int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return false;
   }
   bool ok = connect(fd, address, length) == 0;
   close(fd);
   return ok;
}

bool LocalAddress(const std::string &path, sockaddr_un &address) {
   std::memset(&address, 0, sizeof address);
   address.sun_family = AF_UNIX;
   // The terminating zero must fit as well: with a 108-byte sun_path, 107 characters pass and 108
   // are refused.
   if (path.size() >= sizeof address.sun_path) {
      return false;
   }
   std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
   return true;
}

}  // namespace

bool ConnectsTo(const std::string &address, int port) {
   sockaddr_in in{};
   in.sin_family = AF_INET;
   in.sin_port = htons(static_cast<uint16_t>(port));
   // Takes numeric IPv4 text only; a host name gives false without a lookup.
   if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) {
      return false;
   }
   return Connects(AF_INET, reinterpret_cast<const sockaddr *>(&in), sizeof in);
}

bool ConnectsTo(const std::string &socketPath) {
   sockaddr_un address;
   return LocalAddress(socketPath, address) &&
          Connects(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

bool LeaveStaleSocket(const std::string &socketPath) {
   sockaddr_un address;
   if (!LocalAddress(socketPath, address)) {
      return false;
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   // Binding creates the file and closing the descriptor leaves it. Nothing ever listens on it, so
   // connecting is refused. If a file already exists at the path, the bind fails and the result is
   // false.
   bool ok = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

void InstallTlsIdentity(const std::string &certificatePem, const std::string &keyPem) {
   Settings();
   // Static, so that the files stay in place after this call. Both are written before InitSsl gets
   // the directory, and the contexts are built last.
   static TempDir directory;
   directory.Write("rui.crt", ReadFileText(certificatePem));
   directory.Write("rui.key", ReadFileText(keyPem));
   ZarvCommon::InitSsl(directory.path());
   ZarvCommon::CreateSslContexts();
}

void CopyLogToStandardError() {
   Brask::System::SetPanicLogsInProcess(true);
   Brask::Ref<Brask::Writer> err;
   Brask::System::GetSystemFactory()->CreateErrorWriter(&err);
   using namespace Brask::Service;
   // The writer is not removed again here, so this belongs inside the statement that is expected
   // to die.
   GetDefaultLogger()->GetOutput()->AddWriter("stderr", CreatePlainLogWriter(err, kLogTrivia));
}

void ThrowManagedObjectNotFound(const std::string &id) {
   Pektra::InitTypeSystem();
   Brask::Ref<Pektra::Fault::ManagedObjectNotFound> fault = Brask::MakeRef<Pektra::Fault::ManagedObjectNotFound>();
   Pektra::MoRef::Get(fault->obj, Pektra::GetManagedObjectType(), id);
   throw Pektra::Fault::ManagedObjectNotFound::Exception(fault.GetPtr());
}

void FakeTaskAdapter::InvokeMethod(Pektra::MoRef *, const Pektra::ManagedMethod *method, Pektra::MethodArgs &,
                                   Pektra::RequestContext *, Brask::Ref<Pektra::Any> &result) {
   if (method->GetProperty() != nullptr && method->GetProperty()->GetName() == "info") {
      polls.fetch_add(1);
      std::function<void()> thrower;
      Brask::Ref<Tamsk::TaskInfo> info;
      {
         // Only the copying is done under the lock. The thrower runs outside it, so it may call
         // SetInfo or SetPollError without blocking on a mutex that can't be taken twice.
         std::lock_guard<std::mutex> hold(_mutex);
         thrower = _pollError;
         info = _info;
      }
      // A set error wins over a set info, and the poll has been counted by then.
      if (thrower) {
         thrower();
      }
      result = info ? Brask::Ref<Pektra::Any>(info->Clone()) : Brask::Ref<Pektra::Any>();
      return;
   }
   if (method->GetName() == "cancelTask" || method->GetName() == "Cancel") {
      cancels.fetch_add(1);
      return;
   }
   throw Brask::NotSupportedException("Not Supported");
}

void FakeTaskAdapter::SetInfo(Tamsk::TaskInfo *info) {
   std::lock_guard<std::mutex> hold(_mutex);
   // Keeps a reference, not a copy: a later change to the caller's object shows up in the polls
   // that follow.
   _info = info;
}

void FakeTaskAdapter::SetPollError(const std::function<void()> &thrower) {
   std::lock_guard<std::mutex> hold(_mutex);
   // An empty function ends the failing, and polls answer with the info again.
   _pollError = thrower;
}

void FakeTaskPublisher::Publish(Pektra::MoRef *task, Tamsk::TaskInfo *info) {
   Brask::Ref<TaskInfoChannel> channel = GetChannelForUpdate(task, true);
   // The clone lets the test go on changing its own object. It is stored before the waiters are
   // woken, so that they find the new state.
   channel->SetTaskInfo(static_cast<Tamsk::TaskInfo *>(info->Clone()));
   channel->NotifyWaiters();
}

bool FakeTaskPublisher::StartPublishing(const std::function<void()> &) {
   // Counted even when startResult makes the start fail.
   ++starts;
   if (duringStart) {
      duringStart(GetLock());
   }
   return startResult;
}

void FakeTaskPublisher::StopPublishing() {
   ++stops;
   DropChannels(nullptr);
}

Brask::Ref<Tamsk::TaskInfo> MakeTaskInfo(int state, int32_t progress, bool cancelable) {
   Brask::Ref<Tamsk::TaskInfo> info(new Tamsk::TaskInfo());
   info->key = "task-remote";
   info->state = static_cast<Tamsk::TaskInfo::State>(state);
   info->cancelable = cancelable;
   // Zero is real progress and is set; only a negative value leaves the field unset.
   if (progress >= 0) {
      info->progress = Pektra::Optional<int32_t>(progress);
   }
   return info;
}

}  // namespace ZarvTesting
