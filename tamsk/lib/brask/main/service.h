#pragma once

// The process-wide application object: owner of the configuration the process runs with, the
// default logger, the process thread pool, the loaded plug-ins, a table of named objects, the
// product identity and the exit code. Made once by InitApp and reached through GetApp.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/sharedLibrary.h"

namespace Brask {
class SessionPool;
namespace System {
class ThreadPool;
}  // namespace System

namespace Service {

class ChannelManager;
class ChannelReader;
class ChannelWriter;
class LogOutput;
class LogWriter;

struct ProductInfo {
   std::string name;
   std::string version;
   uint32_t buildNumber = 0;
   uint32_t productCode = 0;
};

// A component loaded from a shared library (or the program itself) through its entry function.
class Plugin : public virtual Object {
public:
   virtual std::string GetName() = 0;
   virtual void Init() = 0;
   virtual void Start() = 0;
   // True once the plug-in has finished; called again until it is.
   virtual bool Shutdown(int64_t timeoutMicros) = 0;

protected:
   ~Plugin() = default;
};

// What a library exports under the entry symbol; leaving *out null yields no plug-in.
using PluginEntryFunction = void (*)(int32_t, int32_t, Ref<Plugin> *out);

using PluginMap = std::map<std::string, std::pair<Ref<Plugin>, Ref<System::SharedLibrary>>>;
using ObjectMap = std::map<std::string, Ref<Object>>;

class App : public virtual Object {
public:
   virtual void Init(Config *config) = 0;
   virtual Logger *GetLogger() = 0;
   virtual System::ThreadPool *GetThreadPool() = 0;
   virtual Config *GetConfig() = 0;
   // Null before Init.
   virtual SessionPool *GetSessionPool() = 0;
   virtual void LoadPlugins() = 0;
   virtual void InitPlugins() = 0;
   virtual void StartPlugins() = 0;
   virtual void LoadPlugin(const std::string &path, const std::string &entry, Ref<Plugin> *out) = 0;
   virtual void GetPlugins(PluginMap &out) = 0;
   // AlreadyExistsException "Already Exists" when the name is taken.
   virtual void RegisterObject(const std::string &name, Object *object) = 0;
   virtual bool UnregisterObject(const std::string &name) = 0;
   virtual bool LookupObject(const std::string &name, Ref<Object> *out) = 0;
   virtual void GetRegisteredObjects(ObjectMap &out) = 0;
   // Endpoints of the channel manager (see ChannelManager); InvalidStateException before Init.
   virtual void CreateChannelReader(const std::string &name, const Functor<void, ChannelReader *, Object *> &trigger,
                                    bool tree, Ref<ChannelReader> &out) = 0;
   virtual void CreateChannelWriter(const std::string &name, Ref<ChannelWriter> &out) = 0;
   virtual void RunMainThread() = 0;
   virtual void SetExitCode(int32_t code) = 0;
   virtual int32_t GetExitCode() = 0;
   virtual void ShutdownThreadPool() = 0;
   // Stops the plug-ins and the pool and ends the process with the exit code; a second caller
   // returns at once.
   virtual void WaitForShutdown() = 0;
   virtual const ProductInfo *GetProductInfo() = 0;

protected:
   ~App() = default;
};

class AppImpl : public App, public System::LockableObjectImpl {
public:
   AppImpl();
   ~AppImpl() override;

   void Init(Config *config) override;
   Logger *GetLogger() override { return _logger.GetPtr(); }
   System::ThreadPool *GetThreadPool() override { return _threadPool.GetPtr(); }
   Config *GetConfig() override { return _config.GetPtr(); }
   SessionPool *GetSessionPool() override { return _sessionPool.GetPtr(); }
   void LoadPlugins() override;
   void InitPlugins() override;
   void StartPlugins() override;
   void LoadPlugin(const std::string &path, const std::string &entry, Ref<Plugin> *out) override;
   void GetPlugins(PluginMap &out) override;
   void RegisterObject(const std::string &name, Object *object) override;
   bool UnregisterObject(const std::string &name) override;
   bool LookupObject(const std::string &name, Ref<Object> *out) override;
   void GetRegisteredObjects(ObjectMap &out) override;
   void CreateChannelReader(const std::string &name, const Functor<void, ChannelReader *, Object *> &trigger, bool tree,
                            Ref<ChannelReader> &out) override;
   void CreateChannelWriter(const std::string &name, Ref<ChannelWriter> &out) override;
   void RunMainThread() override;
   void SetExitCode(int32_t code) override { _exitCode = code; }
   int32_t GetExitCode() override { return _exitCode; }
   void ShutdownThreadPool() override;
   void WaitForShutdown() override;
   const ProductInfo *GetProductInfo() override { return &_productInfo; }

   uint32_t GetState() const noexcept { return _state; }
   // The object's own text, then "\nChannel Manager:\n" and the channel manager's text.
   std::string ToString() const override;

   // The logging set-up from the configuration (Init runs it).
   void InitLogging();
   void InitSyslog(std::string &errors, LogOutput *output);
   void InitAlternateLogs(const std::string &logDirectory, const std::string &logName, std::string &errors,
                          LogOutput *output);
   void CreateFileLogWriter(const std::string &directory, const std::string &baseName, int32_t maxSize, int32_t maxNum,
                            const std::string &levelName, const std::string &levelKey, const std::string &fileMode,
                            std::string &errors, Ref<LogWriter> *out);
   // Depth-first dependency visit of the plug-in load order.
   void VisitPlugin(const std::string &name, const std::vector<std::string> &names, std::vector<std::string> &visiting,
                    std::vector<std::string> &order);

private:
   Ref<System::ThreadPool> _threadPool;
   Ref<SessionPool> _sessionPool;
   Ref<ChannelManager> _channelManager;
   Ref<Logger> _logger;
   Ref<Config> _config;
   Ref<Config::View> _rootView;
   PluginMap _plugins;
   ObjectMap _objects;
   std::list<Ref<Plugin>> _pluginList;
   ProductInfo _productInfo;
   uint32_t _state = 0;
   bool _impersonating = false;
   int32_t _exitCode = 0;
};

// Creates the application object, loads the configuration file with the presets as its defaults
// tree, runs Init and then loads, initialises and starts the configured plug-ins.
void InitApp(Config *presets, const std::string &path);
// AlreadyInitializedException "Already initialized" when an App exists.
void CreateApp();
// Null before the application object exists.
App *GetApp();
// True once the application object exists and has finished its initialisation.
bool IsAppInitialized();
// Called last by Init; a later call replaces an earlier one.
void SetAppInitCallback(void (*callback)());
void LoadAndStartPlugins();

// The allocation-failure handler: logs "Unable to allocate memory" and the memory state, then
// panics. Only the first failing thread does this; the others wait for the end.
[[noreturn]] void OnAllocationFailure();
// Logs this process's memory files.
void DumpMemoryState();
// Logs one file at error level; true when it was read to its end.
bool DumpFileToLog(const char *path);

}  // namespace Service

namespace System {

void SetProductInfo(const Service::ProductInfo &info);

}  // namespace System
}  // namespace Brask
