/*
 * Loads optional settings files into one dictionary each and answers lookups from the first
 * dictionary that defines a name. The whole state is built privately and then published through
 * one atomic pointer, so a reader sees either no state or a complete one. The global file has to
 * be loaded first, because it names the library directory and can turn the user's files off.
 * Lookups in a published state run under its lock.
 */
#include "lib/user/preference.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "lib/dict/dictionary.h"
#include "lib/log/log.h"
#include "lib/misc/msgList.h"
#include "lib/misc/userLock.h"
#include "lib/misc/utilMem.h"
#include "lib/misc/utilPath.h"
#include "lib/string/str.h"

namespace {

// Dictionaries in lookup order; the second slot is never filled from a file.
enum {
   kLibrarySettings,
   kUnused,
   kUserPreferences,
   kUserConfig,
   kGlobalConfig,
   kLibraryConfig,
   // Sizes the arrays below. Preference_Get walks the slots in ascending order, so moving an entry
   // changes which file wins.
   kDictionaries,
};

// Owns the lock, the dictionaries and the path strings. A null path means that the slot has no
// file to read.
struct PreferenceState {
   MXUserRecLock *lock;
   Dictionary *dicts[kDictionaries];
   char *paths[kDictionaries];
};

std::atomic<PreferenceState *> gState{nullptr};

void PreferenceLoad(PreferenceState *state, int slot) {
   // The dictionary then stays empty, and lookups pass on to the next slot.
   if (state->paths[slot] == nullptr) {
      return;
   }
   MsgList *msgs = nullptr;
   // A failed load is not fatal: the messages are logged and building goes on.
   if (!Dictionary_Load(state->dicts[slot], state->paths[slot], &msgs)) {
      MsgList_Log(msgs);
      Log_Info("PREF Optional preferences file not found at %s. Using default values.\n", state->paths[slot]);
   }
   MsgList_Free(msgs);
}

PreferenceState *PreferenceCreate(const char *globalConfigPath) {
   PreferenceState *state = (PreferenceState *)Util_SafeCalloc(1, sizeof *state);
   state->lock = MXUser_CreateRecLock("preferenceLock", 0xF0007100);
   // Bound by reference so that the assignment fills the array. The unused slot gets a dictionary
   // too, so lookups can visit every slot.
   for (Dictionary *&dict : state->dicts) {
      dict = Dictionary_Create();
   }
   state->paths[kGlobalConfig] = Util_SafeStrdup(globalConfigPath);
   PreferenceLoad(state, kGlobalConfig);

   bool noUserFiles = false;
   bool disable =
      *(const bool *)Dictionary_Get(state->dicts[kGlobalConfig], &noUserFiles, DICT_BOOL, "disableUserPreferences");
   const char *libDirDefault = "/usr/lib/velmor";
   char *libDir = *(char **)Dictionary_Get(state->dicts[kGlobalConfig], &libDirDefault, DICT_STRING, "libdir");
   state->paths[kLibrarySettings] = Str_SafeAsprintf(nullptr, "%s%s", libDir, "/settings");
   state->paths[kLibraryConfig] = Str_SafeAsprintf(nullptr, "%s%s", libDir, "/config");

   if (disable) {
      Log_Info("PREF Disabling user preferences because disableUserPreferences is set.\n");
   } else if (getuid() == geteuid()) {
      state->paths[kUserConfig] = Util_ExpandString("~/.velmor/config");
      state->paths[kUserPreferences] = Util_ExpandString("~/.velmor/preferences");
   } else {
      Log_Info("setuid: ignoring user's config and preferences\n");
   }

   // The loading order does not affect precedence, since each file has its own dictionary.
   PreferenceLoad(state, kLibrarySettings);
   PreferenceLoad(state, kLibraryConfig);
   PreferenceLoad(state, kUserConfig);
   PreferenceLoad(state, kUserPreferences);
   return state;
}

void PreferenceDestroy(PreferenceState *state) {
   for (int i = 0; i < kDictionaries; i++) {
      Dictionary_Free(state->dicts[i]);
      free(state->paths[i]);
   }
   MXUser_DestroyRecLock(state->lock);
   free(state);
}

}  // namespace

extern "C" {

bool Preference_Init(void) {
   if (gState.load(std::memory_order_acquire) != nullptr) {
      return true;
   }
   PreferenceState *mine = PreferenceCreate("/etc/velmor/config");
   PreferenceState *expected = nullptr;
   // Several threads may build a state at once. The first to swap out null wins, and the others
   // destroy their own copy and use the published one.
   if (!gState.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      PreferenceDestroy(mine);
   }
   return true;
}

bool PreferenceInitFrom(const char *globalConfigPath) {
   // The new state is built in full before the swap, and the old one is freed only afterwards.
   PreferenceState *old = gState.exchange(PreferenceCreate(globalConfigPath), std::memory_order_acq_rel);
   if (old != nullptr) {
      PreferenceDestroy(old);
   }
   return true;
}

const void *Preference_Get(const void *pDefault, int type, const char *name) {
   PreferenceState *state = gState.load(std::memory_order_acquire);
   if (state == nullptr) {
      Log_Info("PREF early PreferenceGet(%s), using default\n", name);
      return pDefault;
   }
   MXUser_AcquireRecLock(state->lock);
   const void *value = nullptr;
   for (Dictionary *dict : state->dicts) {
      if (Dictionary_IsDefined(dict, name)) {
         value = Dictionary_Get(dict, pDefault, type, name);
         break;
      }
   }
   // No dictionary gave a value, so Dictionary_Get is asked once more, with pDefault as its
   // fallback.
   if (value == nullptr) {
      value = Dictionary_Get(state->dicts[kUserPreferences], pDefault, type, name);
   }
   MXUser_ReleaseRecLock(state->lock);
   return value;
}

char *Preference_GetString(const char *defaultValue, const char *name) {
   // The text types are passed as the address of a char pointer. That address is a local parameter
   // here, so the string is copied before returning.
   char *const *value = (char *const *)Preference_Get(&defaultValue, DICT_STRING, name);
   return *value == nullptr ? nullptr : Util_SafeStrdup(*value);
}

}  // extern "C"
