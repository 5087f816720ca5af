// Plug-ins of the application object: loaded in dependency order, then initialised and started.

#include <algorithm>
#include <cctype>

#include "lib/file/file.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/sharedLibrary.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace Service {

namespace {

// File_FullPath hands over a C string that is freed here after copying. On null the path is
// returned unchanged, and freeing null does nothing.
std::string AbsolutePath(const std::string &path) {
   char *full = File_FullPath(path.c_str());
   std::string result = full != nullptr ? full : path;
   std::free(full);
   return result;
}

}  // namespace

// Depth-first walk that appends a plugin only after everything it requires. If a requires b,
// visiting a gives the order b, a; a later visit to b adds nothing. "visiting" is the chain from
// the starting plugin down to this one, while "order" collects the result over all starting
// plugins.
void AppImpl::VisitPlugin(const std::string &name, const std::vector<std::string> &names,
                          std::vector<std::string> &visiting, std::vector<std::string> &order) {
   // A name already on the current chain requires itself, directly or through others.
   if (std::find(visiting.begin(), visiting.end(), name) != visiting.end()) {
      Log(_logger, kLogError, "Cyclic dependency detected for plugin: %1", name);
      throw Exception("Cyclic plugin dependency detected.");
   }
   visiting.push_back(name);
   std::string required;
   _rootView->GetString("plugins/" + name + "/requires", required);
   std::vector<std::string> words;
   Tokenize(required, words, " \t\r\n");
   for (const std::string &word : words) {
      // The requirement only has to be listed under "plugins"; its "enabled" key is not consulted
      // here.
      if (std::find(names.begin(), names.end(), word) == names.end()) {
         Log(_logger, kLogError, "Missing dependency [%1] for plugin [%2]", word, name);
         throw NotFoundException("Missing required plugin.");
      }
      VisitPlugin(word, names, visiting, order);
   }
   if (std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
   }
   // Taken off the chain again, so that two plugins may share a requirement without it looking
   // like a cycle.
   visiting.pop_back();
}

void AppImpl::LoadPlugins() {
   Config::View &root = *_rootView;
   bool loadPlugins = true;
   root.GetBool("brask/loadPlugins", loadPlugins);
   if (!loadPlugins) {
      return;
   }
   bool loadDynamic = true;
   root.GetBool("brask/loadDynamicPlugins", loadDynamic);
   std::vector<std::string> names;
   if (!root.GetChildren("plugins", names)) {
      return;
   }
   std::string baseDir;
   root.GetString("brask/pluginBaseDir", baseDir);
   if (!baseDir.empty()) {
      baseDir = AbsolutePath(baseDir);
      LogIfEnabled(_logger, kLogVerbose, "Plugin base directory: %1", baseDir);
   }
   // The full order is settled before the first library is loaded, so a cycle or a missing
   // requirement throws before any plugin code has run.
   std::vector<std::string> order;
   for (const std::string &name : names) {
      std::vector<std::string> visiting;
      VisitPlugin(name, names, visiting, order);
   }
   for (size_t i = 0; i < order.size(); ++i) {
      const std::string &name = order[i];
      const std::string key = "plugins/" + name;
      auto index = static_cast<uint64_t>(i);
      Log(_logger, kLogInfo, "Trying %1", name);
      bool enabled = true;
      root.GetBool(key + "/enabled", enabled);
      if (!enabled) {
         continue;
      }
      bool isStatic = false;
      bool dynamic = false;
      std::string path;
      root.GetBool(key + "/static", isStatic);
      root.GetBool(key + "/dynamic", dynamic);
      // With dynamic loading off, the path is read only for plugins that set their own "dynamic"
      // key. The others keep an empty path and count as statically linked.
      if (loadDynamic || dynamic) {
         root.GetString(key + "/path", path);
      }
      if (isStatic || path.empty()) {
         LogIfEnabled(_logger, kLogVerbose, "Plugin %1 statically linked", index);
      } else {
         LogIfEnabled(_logger, kLogVerbose, "Plugin %1 path: %2", index, path);
         // Only a relative path is put under the base directory: "x.so" with base "/opt/p" becomes
         // "/opt/p/x.so". The path is not empty here, so path[0] exists.
         path = !baseDir.empty() && path[0] != '/' ? baseDir + "/" + path : AbsolutePath(path);
         LogIfEnabled(_logger, kLogVerbose, "Plugin %1 absolute path: %2", index, path);
      }
      std::string entry = name;
      // The default entry for "cache" is "CachePluginEntry". The cast is needed because toupper is
      // undefined for negative char values.
      entry[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(entry[0])));
      entry += "PluginEntry";
      root.GetString(key + "/entry", entry);
      Ref<Plugin> plugin;
      try {
         LoadPlugin(path, entry, &plugin);
      } catch (const NotFoundException &) {
         // An empty path has no second entry name to try. Otherwise the common name is tried once,
         // and a failure of that attempt leaves LoadPlugins.
         if (path.empty()) {
            throw;
         }
         LogIfEnabled(_logger, kLogVerbose, "NotFound, reload: Plugin %1 absolute path: %2", "BraskPluginEntry", path);
         LoadPlugin(path, "BraskPluginEntry", &plugin);
      }
      if (plugin) {
         _pluginList.push_back(plugin);
      }
   }
}

// Registers the plugin under the name it reports itself, not the configured one, and sets *out
// only after that. An entry function that yields no plugin is not an error.
void AppImpl::LoadPlugin(const std::string &path, const std::string &entry, Ref<Plugin> *out) {
   // Declared before the plugin, so on an early return or a throw the plugin is released while its
   // library is still referenced.
   Ref<System::SharedLibrary> library;
   System::GetSystemFactory()->CreateSharedLibrary(path, &library);
   library->Load();
   auto function = reinterpret_cast<PluginEntryFunction>(library->GetEntryPoint(entry));
   Ref<Plugin> plugin;
   function(0, 0, &plugin);
   if (!plugin) {
      return;
   }
   std::string name = plugin->GetName();
   // Locked only now, so the library's loading and its entry function run without the application
   // lock.
   System::LockHolder<AppImpl> hold(*this);
   if (_plugins.count(name) != 0) {
      throw AlreadyExistsException("Already Exists");
   }
   _plugins.emplace(name, std::make_pair(plugin, library));
   *out = plugin;
}

// Follows the load order, so a plugin's requirements are initialised before it.
void AppImpl::InitPlugins() {
   for (Ref<Plugin> plugin : _pluginList) {
      plugin->Init();
   }
}

void AppImpl::StartPlugins() {
   for (Ref<Plugin> plugin : _pluginList) {
      plugin->Start();
   }
}

}  // namespace Service
}  // namespace Brask
