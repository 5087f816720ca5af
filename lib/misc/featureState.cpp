#include "lib/misc/featureState.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "lib/dict/dictionary.h"
#include "lib/log/log.h"
#include "lib/misc/libPanic.h"
#include "lib/misc/msgList.h"
#include "lib/misc/posix.h"
#include "lib/misc/utilMem.h"
#include "lib/string/str.h"

extern "C" {
const uint8_t gFeatureEnabled = 1;
const uint8_t gFeatureDisabled = 0;
}

namespace {

// The one list of switches, in the order of the FEATURE_* indices: name, preview mark, built-in
// state. The configuration store and the two image-management switches carry the preview mark, so
// that a host (or a test through VELMOR_CFG_DIR) can switch them on; the others are final.
#define FEATURE_TABLE(X)                                   \
   X("RAVIK_REMOTE_PLACEMENT", 0, gFeatureEnabled)         \
   X("RAVIK_DS_COMPONENT_PROTECTION", 0, gFeatureDisabled) \
   X("RAVIK_CONFIG_STORE", 1, gFeatureDisabled)            \
   X("IMAGE_MANAGEMENT", 1, gFeatureDisabled)              \
   X("IMAGE_MANAGEMENT_RAVIK", 1, gFeatureDisabled)        \
   X("POD_VMS", 0, gFeatureDisabled)

#define FEATURE_ENTRY(name, preview, state) {name, preview},
#define FEATURE_STATE(name, preview, state) &state,

const FeatureEntry kFeatures[] = {FEATURE_TABLE(FEATURE_ENTRY)};
static_assert(sizeof kFeatures / sizeof kFeatures[0] == FEATURE_COUNT, "one entry per feature index");

std::atomic<bool> gLoaded{false};

}  // namespace

extern "C" {

const uint8_t *FeatureList[FEATURE_COUNT] = {FEATURE_TABLE(FEATURE_STATE)};

char *FeatureSwitchesConfigPath(void) {
   const char *dir = Posix_Getenv("VELMOR_CFG_DIR");
   char *path = dir != nullptr ? Str_Asprintf(nullptr, "%s%s%s", dir, "/", "tolvarFeatures/techPreview.cfg")
                               : Str_Asprintf(nullptr, "%s", "/etc/velmor/tolvarFeatures/techPreview.cfg");
   if (path == nullptr) {
      LibPanic("FeatureStateLib:Error: cannot write Tech Preview config file path.\n");
   }
   return path;
}

void FeatureSwitchesApply(const char *path, const FeatureEntry *table, const uint8_t **list, int count) {
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;
   if (!Dictionary_Load(dict, path, &msgs)) {
      MsgList_Log(msgs);
      MsgList_Free(msgs);
      Log_Info(
         "FeatureStateLib: Error while loading tech preview config file: %s, using default "
         "(disabled) for all Tech Preview features.\n",
         path);
      Dictionary_Free(dict);
      return;
   }
   MsgList_Free(msgs);
   for (int i = 0; i < count; i++) {
      if (table[i].preview == 0) {
         continue;
      }
      const char *name = table[i].name;
      char *value = Dictionary_GetStringFormat(dict, nullptr, "%s", name);
      if (value == nullptr) {
         Log_Warning("FeatureStateLib: %s = entry not in dict\n", name);
         Log_Info("FeatureStateLib: Error reading info for Feature: %s, using default: disabled\n", name);
         continue;
      }
      Log_Info("FeatureStateLib: %s = %s\n", name, value);
      if (strcasecmp(value, "enabled") == 0) {
         list[i] = &gFeatureEnabled;
         Log_Info("FeatureStateLib: Feature '%s' is now %s\n", name, "enabled");
      } else if (strcasecmp(value, "disabled") == 0) {
         list[i] = &gFeatureDisabled;
         Log_Info("FeatureStateLib: Feature '%s' is now %s\n", name, "disabled");
      } else {
         Log_Info("FeatureStateLib: Error reading info for Feature: %s, using default: disabled\n", name);
      }
      free(value);
   }
   Dictionary_Free(dict);
}

void FeatureSwitches_Init(void) {
   if (gLoaded.load(std::memory_order_acquire)) {
      return;
   }
   char *path = FeatureSwitchesConfigPath();
   FeatureSwitchesApply(path, kFeatures, FeatureList, FEATURE_COUNT);
   free(path);
   gLoaded.store(true, std::memory_order_seq_cst);
}

}  // extern "C"
