#include "tamsk/lib/brask/main/service.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lib/log/log.h"
#include "lib/misc/productInfo.h"
#include "tamsk/lib/brask/asio/tcpNativeOptions.h"
#include "tamsk/lib/brask/impersonate/impersonateManager.h"
#include "tamsk/lib/brask/main/channelManager.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/main/sessionPool.h"
#include "tamsk/lib/brask/main/traceHistory.h"
#include "tamsk/lib/brask/main/xmlConfig.h"
#include "tamsk/lib/brask/system/backtrace.h"
#include "tamsk/lib/brask/system/debugSymbols.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/posix/reaperMgr.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadPool.h"

namespace Brask {
namespace Service {

namespace {

std::atomic<AppImpl *> gApp{nullptr};
void (*gInitCallback)() = nullptr;
std::atomic<bool> gShutdownStarted{false};
bool gAlertOnMissingQuickExit = true;
bool gQuickExitInAtExit = true;

bool LogEnabled(Logger *logger, int32_t level) { return logger != nullptr && logger->level >= level; }

// The C log facility's level for a framework level.
int ToCLogLevel(int32_t level) {
   static const int table[] = {100, 100, 105, 110, 115, 125, 130, 135};
   return level >= 0 && level <= 7 ? table[level] : 125;
}

void OnQuickExitMissing() {
   Logger *logger = GetDefaultLogger();
   if (gAlertOnMissingQuickExit && LogEnabled(logger, kLogWarning)) {
      Log(logger, kLogWarning, "This application is not using QuickExit(). The exit code will be set to 0.");
   }
   if (gQuickExitInAtExit) {
      System::QuickExit(0);
   }
}

void FillCommonFrames(System::BacktraceSettings &settings) {
   Exception one("one");
   Exception two("two");
   System::Backtrace *a = one.GetBacktrace();
   System::Backtrace *b = two.GetBacktrace();
   if (a == nullptr || b == nullptr) {
      return;
   }
   const System::BacktraceFrames *fa = a->GetFrames();
   const System::BacktraceFrames *fb = b->GetFrames();
   for (uint32_t i = 0; i < fa->count && i < fb->count && fa->frames[i] == fb->frames[i]; ++i) {
      settings.commonFrames.push_back(fa->frames[i]);
   }
}

}  // namespace

AppImpl::AppImpl() {
   const char *name = ProductInfo_GetName();
   const char *version = ProductInfo_GetVersion();
   _productInfo.name = name ? name : "";
   _productInfo.version = version ? version : "";
   _productInfo.buildNumber = ProductInfo_GetBuildNumber();
   _productInfo.productCode = ProductInfo_GetProduct();
}

AppImpl::~AppImpl() = default;

std::string AppImpl::ToString() const {
   std::string text = LockableObjectImpl::ToString() + "\nChannel Manager:\n";
   if (_channelManager) {
      text += _channelManager->ToString();
   }
   return text;
}

void AppImpl::CreateChannelReader(const std::string &name, const ChannelTrigger &trigger, bool tree,
                                  Ref<ChannelReader> &out) {
   if (!_channelManager) {
      throw InvalidStateException();
   }
   _channelManager->CreateReader(name, trigger, tree, out);
}

void AppImpl::CreateChannelWriter(const std::string &name, Ref<ChannelWriter> &out) {
   if (!_channelManager) {
      throw InvalidStateException();
   }
   _channelManager->CreateWriter(name, out);
}

void AppImpl::Init(Config *config) {
   _state = 1;
   _config = config;
   _config->GetRootView(_rootView);
   Config::View &root = *_rootView;
   Logger *log = GetDefaultLogger();

   // Malloc guards.
   bool mallocGuards = false;
   root.GetBool("brask/useMallocGuards", mallocGuards);
   if (mallocGuards) {
      bool on = ::mallopt(M_PERTURB, 135) == 1;
      if (LogEnabled(log, kLogInfo)) {
         Log(log, kLogInfo, on ? "Glibc malloc guards enabled." : "Failed to enable glibc malloc guards.");
      }
   } else if (LogEnabled(log, kLogInfo)) {
      Log(log, kLogInfo, "Glibc malloc guards disabled.");
   }

   // Backtrace settings.
   System::BacktraceSettings &backtraces = System::GetBacktraceSettings();
   Ref<Config::View> debug;
   if (_config->GetView("brask/debug", debug)) {
      debug->GetBool("prefetchSymbols", backtraces.prefetchSymbols);
      debug->GetBool("prefetchCoreDumpLibs", backtraces.prefetchCoreDumpLibs);
      debug->GetBool("resolveSymbols", backtraces.resolveSymbols);
      debug->GetInt("exceptionBacktraceLogSize", backtraces.exceptionBacktraceLogSize);
      if (backtraces.prefetchSymbols) {
         System::GetDebugSymbols()->Prefetch();
      }
      if (backtraces.exceptionBacktraceLogSize >= 1 && backtraces.commonFrames.empty()) {
         FillCommonFrames(backtraces);
      }
   }
   if (LogEnabled(log, kLogInfo)) {
      Log(log, kLogInfo, "Initialized SystemFactory");
   }
   System::ReadKeepAliveSettings(root);

   // Own panic entry: the check is made by linking, the framework's Panic is the one in this
   // library, so a shadowing provider would be a build fault that the linker reports.
   bool enforceOwnPanic = true;
   root.GetBool("brask/crashhandling/enforceOwnPanic", enforceOwnPanic);

   InitLogging();
   log = _logger.GetPtr();

   // The C base library's log facility.
   bool handleCLogging = true;
   try {
      root.GetBool("brask/handleVrennLogging", handleCLogging);
   } catch (const Exception &) {
   }
   if (handleCLogging) {
      Log_SetProductInfo(_productInfo.name.c_str(), _productInfo.version.c_str(), ProductInfo_GetBuildNumberString(),
                         ProductInfo_GetCompilationOption());
      if (Log_InitWithCustom(nullptr, BridgeCLogMessage, ToCLogLevel(GetDefaultLogger()->level)) != nullptr) {
         Log(log, kLogInfo, "The vrenn/lib logs WILL be handled by Brask");
      } else {
         Log(log, kLogInfo, "Log Facility initialization failed!");
         Log(log, kLogInfo, "The vrenn/lib logs WILL NOT be handled by Brask");
      }
   } else {
      Log(log, kLogInfo, "The vrenn/lib logs WILL NOT be handled by Brask");
   }

   // Crash-file location.
   {
      bool outputToFiles = true;
      std::string name = "braskApp";
      std::string directory;
      bool panicDirectory = false;
      try {
         root.GetBool("log/outputToFiles", outputToFiles);
         root.GetString("log/directory", directory);
         root.GetString("log/name", name);
         panicDirectory = root.GetString("panic/directory", directory);
         root.GetString("panic/name", name);
      } catch (const Exception &e) {
         panicDirectory = false;
         Log(log, kLogWarning, "Encountered errors while reading log/panic parameters:\nException: %1", &e);
      }
      if ((outputToFiles || panicDirectory) && !directory.empty()) {
         System::SetCrashInfo(name, directory);
      }
   }

   _channelManager = MakeRef<ChannelManager>();
   if (LogEnabled(log, kLogInfo)) {
      Log(log, kLogInfo, "Initialized channel manager");
   }

   // Working directory.
   std::string workingDir;
   if (root.GetString("workingDir", workingDir)) {
      if (::chdir(workingDir.c_str()) != 0) {
         SystemException e(errno);
         Log(log, kLogError, "Failed to set the current working directory: %1, %2", workingDir, &e);
      }
   }
   if (LogEnabled(log, kLogInfo)) {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) {
         Log(log, kLogInfo, "Current working directory: %1", static_cast<const char *>(cwd));
      }
   }

   if (backtraces.prefetchCoreDumpLibs) {
      Log(log, kLogWarning, "Prefetching core dump libs. A core dump may be created in the process.");
      System::DumpCore();
   }

   // Allocation failure.
   bool panicOnNewFailure = true;
   try {
      root.GetBool("panicOnNewFailure", panicOnNewFailure);
   } catch (const Exception &e) {
      Log(log, kLogWarning,
          "Encountered errors while reading panicOnNewFailure parameter: %1\n assuming default value (%2)", &e,
          panicOnNewFailure ? "true" : "false");
   }
   if (panicOnNewFailure) {
      std::set_new_handler(&OnAllocationFailure);
   }

   // Thread pool; the main thread is one of its threads from here on.
   Ref<Config::View> poolView;
   _config->GetView("brask/threadPool", poolView);
   System::GetSystemFactory()->CreateThreadPool(poolView.GetPtr(), &_threadPool);
   _threadPool->EnlistThread();

   CreateSessionPool(_sessionPool);

   bool useStackTracer = false;
   root.GetBool("brask/useStackTracer", useStackTracer);
   if (useStackTracer) {
      InitStackTracer();
   }

   bool impersonate = false;
   root.GetBool("brask/impersonate", impersonate);
   if (impersonate) {
      Impersonate::Init();
      _impersonating = true;
   }

   bool sysCommand = true;
   root.GetBool("brask/sysCommand/enable", sysCommand);
   Log(log, kLogInfo, "Syscommand enabled: %1", sysCommand);
   if (sysCommand) {
      // Commands started from threads outside the pool post their completions here too.
      System::SetProcessLongTaskQueue(Ref<System::WorkQueue>(_threadPool->GetLongTaskQueue()));
      System::ReaperMgr::Init();
   }

   root.GetBool("brask/alertOnMissingQuickExit", gAlertOnMissingQuickExit);
   root.GetBool("brask/quickExitInAtExit", gQuickExitInAtExit);
   std::atexit(&OnQuickExitMissing);

   _state = 2;
   if (gInitCallback != nullptr) {
      gInitCallback();
   }
}

void AppImpl::GetPlugins(PluginMap &out) {
   System::LockHolder<AppImpl> hold(*this);
   out = _plugins;
}

void AppImpl::RegisterObject(const std::string &name, Object *object) {
   System::LockHolder<AppImpl> hold(*this);
   if (_objects.count(name) != 0) {
      throw AlreadyExistsException("Already Exists");
   }
   _objects.emplace(name, Ref<Object>(object));
}

bool AppImpl::UnregisterObject(const std::string &name) {
   Ref<Object> removed;
   System::LockHolder<AppImpl> hold(*this);
   auto it = _objects.find(name);
   if (it == _objects.end()) {
      return false;
   }
   removed = std::move(it->second);
   _objects.erase(it);
   return true;  // `removed` goes after the lock (declared before the holder)
}

bool AppImpl::LookupObject(const std::string &name, Ref<Object> *out) {
   System::LockHolder<AppImpl> hold(*this);
   auto it = _objects.find(name);
   if (it == _objects.end()) {
      *out = nullptr;
      return false;
   }
   *out = it->second;
   return true;
}

void AppImpl::GetRegisteredObjects(ObjectMap &out) {
   System::LockHolder<AppImpl> hold(*this);
   out = _objects;
}

void AppImpl::RunMainThread() { _threadPool->RunMainThread(); }

void AppImpl::ShutdownThreadPool() {
   if (_threadPool) {
      _threadPool->Shutdown();
   }
}

void AppImpl::WaitForShutdown() {
   if (gShutdownStarted.exchange(true)) {
      return;
   }
   int32_t wait = 15;
   _rootView->GetInt("app/shutdownWaitTimeInSecs", wait);
   for (auto &entry : _plugins) {
      Ref<Plugin> plugin = entry.second.first;
      Ref<System::SharedLibrary> library = entry.second.second;
      while (!plugin->Shutdown(1000000)) {
      }
   }
   _threadPool->WaitForStop(static_cast<int64_t>(wait) * 1000000);
   {
      PluginMap released;
      System::LockHolder<AppImpl> hold(*this);
      released.swap(_plugins);
   }
   if (_impersonating) {
      Impersonate::Shutdown();
   }
   _threadPool->DelistThread();
   System::QuickExit(_exitCode);
}

void CreateApp() {
   Ref<AppImpl> app = MakeRef<AppImpl>();
   AppImpl *expected = nullptr;
   if (!gApp.compare_exchange_strong(expected, app.GetPtr())) {
      throw AlreadyInitializedException("Already initialized");
   }
   app.Detach();  // the process-wide pointer keeps this reference for good
}

App *GetApp() { return gApp.load(); }

bool IsAppInitialized() {
   AppImpl *app = gApp.load();
   return app != nullptr && app->GetState() == 2;
}

void SetAppInitCallback(void (*callback)()) { gInitCallback = callback; }

void LoadAndStartPlugins() {
   App *app = GetApp();
   app->LoadPlugins();
   app->InitPlugins();
   app->StartPlugins();
}

void InitApp(Config *presets, const std::string &path) {
   CreateApp();
   Ref<App> app(GetApp());
   Ref<Config> config;
   CreateXmlFileConfig(path, -1, 0, config);
   config->Load();
   Ref<Config::View> presetRoot;
   presets->GetRootView(presetRoot);
   SetConfigDefaults(config.GetPtr(), presetRoot.GetPtr());
   app->Init(config.GetPtr());
   LoadAndStartPlugins();
}

}  // namespace Service

namespace System {

void SetProductInfo(const Service::ProductInfo &info) {
   ProductInfo_Set(info.productCode, info.name.c_str(), info.version.c_str(), info.buildNumber, nullptr, nullptr,
                   nullptr, nullptr);
}

}  // namespace System
}  // namespace Brask
