#include "lib/user/preference.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"

// TODO: load the settings and configuration files into dictionaries; until the dictionaries exist
// no file defines anything, so every lookup answers with the caller's default.
static std::atomic<bool> gPreferenceInitialized{false};

extern "C" bool Preference_Init(void) {
   gPreferenceInitialized.store(true, std::memory_order_release);
   return true;
}

extern "C" char *Preference_GetString(const char *defaultValue, const char *name) {
   if (!gPreferenceInitialized.load(std::memory_order_acquire)) {
      Log_Info("PREF early PreferenceGet(%s), using default\n", name);
   }
   return defaultValue == nullptr ? nullptr : strdup(defaultValue);
}
