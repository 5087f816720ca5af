/*
 * Wraps a few C library calls and configuration look-ups. A directory look-up passes from the
 * application's root view to the overload that takes a view, which picks the setting or the
 * default and closes it with a slash. Failed directory calls become exceptions, while an error
 * text that cannot be converted falls back to a formatted number.
 */
#include "tamsk/lib/brask/system/processUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/unicode/codeset.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/service.h"

namespace Brask::System {

std::string GetDirectorySetting(Service::Config::View *view, const std::string &key, const std::string &defaultValue) {
   std::string value;
   if (view == nullptr || !view->GetString(key, value)) {
      value = defaultValue;
   }
   // An empty value becomes "/". The emptiness test must come first, because back() on an empty
   // string is undefined.
   if (value.empty() || value.back() != '/') {
      value.push_back('/');
   }
   return value;
}

std::string GetDirectorySetting(const std::string &key, const std::string &defaultValue) {
   Service::App *app = Service::GetApp();
   if (app == nullptr || !Service::IsAppInitialized()) {
      return defaultValue;
   }
   Ref<Service::Config::View> root;
   Service::Config *config = app->GetConfig();
   if (config == nullptr || !config->GetRootView(root)) {
      return GetDirectorySetting(nullptr, key, defaultValue);
   }
   return GetDirectorySetting(root.GetPtr(), key, defaultValue);
}

std::string GetDefaultLogPath(const std::string &name) {
   return GetDirectorySetting("defaultLogPath", "/var/log/velmor/") + name;
}

std::string GetErrorText(int32_t error) {
   char buffer[256];
   // The returned pointer is used rather than buffer, since the GNU strerror_r may return a static
   // string and leave buffer untouched.
   const char *text = strerror_r(error, buffer, sizeof buffer);
   char *utf8 = nullptr;
   size_t size = 0;
   if (text != nullptr && CodeSet_CurrentToUtf8(text, std::strlen(text), &utf8, &size) && size <= 2047) {
      std::string result(utf8, size);
      std::free(utf8);
      return result;
   }
   // A converted text of more than 2047 bytes also ends up here, so its memory is released;
   // freeing null does nothing.
   std::free(utf8);
   char fallback[64];
   std::snprintf(fallback, sizeof fallback, "Unknown error %d (0x%x)\n", error, static_cast<unsigned>(error));
   return fallback;
}

void GetErrno(int32_t &out) { out = errno; }

std::string GetCurrentDirectory() {
   char buffer[4096];
   if (::getcwd(buffer, sizeof buffer) == nullptr) {
      ThrowLastSystemError();
   }
   return buffer;
}

void SetCurrentDirectory(const char *path) {
   if (::chdir(path) != 0) {
      ThrowLastSystemError();
   }
}

bool IsStdoutDevNull() {
   struct stat null, out;
   return ::stat("/dev/null", &null) == 0 && ::fstat(1, &out) == 0 && null.st_ino == out.st_ino;
}

}  // namespace Brask::System
