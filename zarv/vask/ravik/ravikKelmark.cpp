#include "zarv/vask/ravik/ravikKelmark.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "lib/misc/posix.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlConfig.h"
#include "tamsk/lib/brask/system/syslogWriter.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

namespace RavikKelmark {

namespace {

using Brask::Ref;

// Log levels the system-log writer turns into its priorities.
constexpr int32_t kError = 3;
constexpr int32_t kInfo = 5;
constexpr int32_t kDebug = 6;

const char kLibraryPath[] = "/lib64/libkelmarkc.so";
const char kConfigDirectory[] = "/etc/opt/velmor/ravik/";
const char kOrigin[] = "EXTERNAL";

// The eight functions the move calls, resolved in this order.
struct Functions {
   KelmarkCreateObjectFn createObject;
   KelmarkDestroyObjectFn destroyObject;
   KelmarkSetValueStrFn setValueStr;
   KelmarkSetValueLongFn setValueLong;
   KelmarkSetValueBinaryFn setValueBinary;
   KelmarkGetStoreFn getStore;
   KelmarkDestroyStoreFn destroyStore;
   KelmarkSetUserDataFn setUserData;
};
const char *const kFunctionNames[] = {"CreateObject", "DestroyKelmarkObject", "SetValueStr",
                                      "SetValueLong", "SetValueBinary",       "GetStore",
                                      "DestroyStore", "SetUserData"};
static_assert(sizeof(Functions) == sizeof kFunctionNames / sizeof kFunctionNames[0] * sizeof(void *),
              "one pointer per name");

// Set by UpgradeFiles for the length of the move; the program runs it on its main thread alone.
Functions gFn{};

// One system-log line; every argument is text. The sink gets the line as an argument of its own
// format, so no text of a file or setting can act as a format.
template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   static Ref<Brask::SyslogWriter> writer = [] {
      Ref<Brask::SyslogWriter> made;
      Brask::CreateSyslogWriter(&made);
      return made;
   }();
   int size = std::snprintf(nullptr, 0, format, args...);
   if (size < 0) {
      return;
   }
   std::string line(static_cast<size_t>(size) + 1, '\0');
   std::snprintf(line.data(), line.size(), format, args...);
   line.back() = '\n';
   writer->WriteWithLevel(level, line.data(), static_cast<int32_t>(line.size()));
}

std::string ErrorText(std::exception_ptr failure) {
   try {
      std::rethrow_exception(failure);
   } catch (const Brask::Exception &e) {
      return e.GetMessage();
   } catch (const std::exception &e) {
      return e.what();
   } catch (...) {
      return "unknown error";
   }
}

// Releases the handles when it goes.
struct Handles {
   ~Handles() {
      if (object != nullptr) {
         gFn.destroyObject(object);
      }
      if (store != nullptr) {
         gFn.destroyStore(store);
      }
   }
   KelmarkStore *store = nullptr;
   KelmarkObject *object = nullptr;
};

enum class ReadResult { kRead, kAbsent, kUnreadable };

// The whole file. Only a file that is not there is "nothing to move": one that is there but cannot
// be read would otherwise pass for empty, and its data would never reach the store.
ReadResult ReadWholeFile(const std::string &path, std::vector<char> &bytes) {
   bytes.clear();
   int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return errno == ENOENT ? ReadResult::kAbsent : ReadResult::kUnreadable;
   }
   char buffer[65536];
   ReadResult result = ReadResult::kRead;
   for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got < 0) {
         result = ReadResult::kUnreadable;
         break;
      }
      if (got == 0) {
         break;
      }
      bytes.insert(bytes.end(), buffer, buffer + got);
   }
   ::close(fd);
   return result;
}

// What differs between the three files.
struct FileStep {
   const char *fileName;
   const char *key;
   bool text;  // a string field "data", else a binary field "blob"
   const char *empty;
   const char *setFailed;
   const char *commitFailed;
   const char *updated;
   const char *threw;
   const char *failed;
   const char *succeeded;
};

const FileStep kHostList = {"hostlist",
                            "host_list",
                            true,
                            "Empty hostlist. Nothing to upgrade.",
                            "SetValue for hostlist failed.",
                            "SetUserData failed to Update hostlist.",
                            "Hostlist is updated to Kelmark.",
                            "Upgrade hostlist failed with error:%s.",
                            "Upgrade failed for hostlist.",
                            "Upgrade succeessful for hostlist."};
const FileStep kClusterConfig = {"clusterconfig",
                                 "cluster_data",
                                 false,
                                 "Empty clusterconfig. Nothing to upgrade.",
                                 "SetValueBinary for clusterconfig failed.",
                                 "SetUserData failed to Update clusterconfig.",
                                 "Clusterconfig is updated to Kelmark.",
                                 "Upgrade clusterconfig failed with error:%s.",
                                 "Upgrade failed for clusterconfig.",
                                 "Upgrade succeessful for clusterconfig."};
const FileStep kVmMetadata = {"vmmetadata",
                              "vm_metadata",
                              false,
                              "Empty vmmetadata. Nothing to upgrade.",
                              "SetValueBinary for vmmetadata failed.",
                              "SetUserData failed to Update vmmetadata.",
                              "Vmmetadata is updated to Kelmark.",
                              "Upgrade vmmetadata failed with error:%s.",
                              "Upgrade failed for vmmetadata.",
                              "Upgrade succeessful for vmmetadata."};

bool MoveFile(const std::string &configDirectory, const FileStep &step) {
   const std::string path = configDirectory + step.fileName;
   bool ok = false;
   try {
      std::vector<char> bytes;
      ReadResult read = ReadWholeFile(path, bytes);
      if (read != ReadResult::kRead) {
         Say(kError, "Failed to open file: %s.", path.c_str());
      }
      // Text stops at its first NUL, as a C string does.
      size_t size = step.text && !bytes.empty() ? strnlen(bytes.data(), bytes.size()) : bytes.size();
      if (read == ReadResult::kUnreadable) {
         ok = false;
      } else if (size == 0) {
         Say(kInfo, "%s", step.empty);
         ok = true;
      } else {
         Handles handles;
         CreateStoreObject(step.key, handles.store, handles.object);
         if (handles.object != nullptr) {
            int rc = 0;
            if (step.text) {
               const std::string text(bytes.data(), size);
               rc = gFn.setValueStr(handles.object, "data", text.c_str());
            } else {
               rc = gFn.setValueBinary(handles.object, "blob", reinterpret_cast<const uint8_t *>(bytes.data()),
                                       static_cast<uint32_t>(size));
            }
            if (rc != 0) {
               Say(kError, "%s", step.setFailed);
            } else if (gFn.setUserData(handles.store, handles.object, kOrigin) != 0) {
               Say(kError, "%s", step.commitFailed);
            } else {
               Say(kInfo, "%s", step.updated);
               // A file left under its own name is moved again by the next upgrade; were the step
               // counted as done, nothing would tell the operator that it has to be.
               const std::string old = configDirectory + "old-" + step.fileName;
               if (std::rename(path.c_str(), old.c_str()) != 0) {
                  Say(kError, "Error renaming file:%s", path.c_str());
               } else {
                  ok = true;
               }
            }
         }
      }
   } catch (...) {
      Say(kError, step.threw, ErrorText(std::current_exception()).c_str());
      ok = false;
   }
   if (ok) {
      Say(kInfo, "%s", step.succeeded);
   } else {
      Say(kError, "%s", step.failed);
   }
   return ok;
}

// The configuration file's text of the setting, empty when it has none.
std::string SettingText(Brask::Service::Config::View *root, const char *name) {
   std::string text;
   if (root != nullptr && !root->GetString(std::string("ravik/") + name, text)) {
      text.clear();
   }
   return text;
}

}  // namespace

void CreateStoreObject(const char *key, KelmarkStore *&store, KelmarkObject *&object) {
   store = nullptr;
   object = nullptr;
   try {
      if (gFn.getStore(0, &store) != 0) {
         store = nullptr;
         Say(kError, "GetStore failed for key=%s.", key);
         return;
      }
      if (gFn.createObject(key, "cluster", "ha", 0, "{}", &object) != 0) {
         object = nullptr;
         Say(kError, "CreateObject failed for key=%s.", key);
         gFn.destroyStore(store);
         store = nullptr;
      }
   } catch (...) {
      Say(kError, "Failed to create object on kelmark for key=%s with %s", key,
          ErrorText(std::current_exception()).c_str());
      if (object != nullptr) {
         gFn.destroyObject(object);
         object = nullptr;
      }
      if (store != nullptr) {
         gFn.destroyStore(store);
         store = nullptr;
      }
   }
}

bool UpgradeConfig(const std::string &configFile) {
   try {
      Ref<Brask::Service::Config> config;
      Brask::Service::CreateXmlFileConfig(configFile, -1, 0, config);
      config->Load();
      Ref<Brask::Service::Config::View> root;
      config->GetRootView(root);

      Handles handles;
      CreateStoreObject("ravik", handles.store, handles.object);
      if (handles.object == nullptr) {
         Say(kError, "%s", "Failed to create RAVIK Kelmark object.");
         return false;
      }
      bool stored = false;
      for (const char *name : Vask::kStoreSettings) {
         const std::string text = SettingText(root.GetPtr(), name);
         if (text.empty()) {
            Say(kInfo, "SKIP: Property=%s is empty.", name);
            continue;
         }
         const std::string field = Vask::KelmarkLink::ToStoreName(name);
         Say(kDebug, "Updating property=%s value=%s", field.c_str(), text.c_str());
         const int64_t value = std::strtoll(text.c_str(), nullptr, 10);
         if (gFn.setValueLong(handles.object, field.c_str(), value) != 0) {
            Say(kError, "Failed to SetValue. (property=%s value=%s)", field.c_str(), text.c_str());
         } else if (gFn.setUserData(handles.store, handles.object, kOrigin) != 0) {
            Say(kError, "Failed to update. (property=%s value=%s)", field.c_str(), text.c_str());
         } else {
            Say(kInfo, "Successfully updated property=%s value=%s", field.c_str(), text.c_str());
            stored = true;
         }
      }
      return stored;
   } catch (...) {
      Say(kError, "Uprade RAVIK configuration failed with error:%s.", ErrorText(std::current_exception()).c_str());
      return false;
   }
}

bool UpgradeFiles() { return UpgradeFiles(kLibraryPath, kConfigDirectory); }

bool UpgradeFiles(const std::string &libraryPath, const std::string &configDirectory) {
   void *library = Posix_Dlopen(libraryPath.c_str(), RTLD_NOW);
   if (library == nullptr) {
      const char *error = dlerror();
      Say(kError, "Failed to open %s with error %s.", libraryPath.c_str(), error != nullptr ? error : "");
      Say(kInfo, "%s", "No need to upgrade ravik files. Treating as success.");
      return true;
   }
   Say(kInfo, "Successfully dlopen()=%s", libraryPath.c_str());
   Functions resolved{};
   void **slots = reinterpret_cast<void **>(&resolved);
   for (size_t i = 0; i < sizeof kFunctionNames / sizeof kFunctionNames[0]; ++i) {
      dlerror();
      slots[i] = dlsym(library, kFunctionNames[i]);
      if (slots[i] == nullptr) {
         const char *error = dlerror();
         Say(kError, "Failed to resolve symbol %s with error %s", kFunctionNames[i], error != nullptr ? error : "");
         dlclose(library);
         Say(kError, "LookupSymbol for %s failed from library=%s.", kFunctionNames[i], libraryPath.c_str());
         Say(kInfo, "%s", "No need to upgrade ravik files. Treating as success.");
         return true;
      }
   }
   gFn = resolved;

   bool files = true;
   for (const FileStep *step : {&kHostList, &kClusterConfig, &kVmMetadata}) {
      files = MoveFile(configDirectory, *step) && files;
   }
   bool result = false;
   if (!UpgradeConfig(configDirectory + "ravik.cfg")) {
      Say(kError, "%s", "Upgrade failed for ravik.cfg.");
   } else {
      Say(kInfo, "%s", "Upgrade succeessful for ravik.cfg");
      result = files;
   }
   gFn = Functions{};
   dlclose(library);
   return result;
}

}  // namespace RavikKelmark
