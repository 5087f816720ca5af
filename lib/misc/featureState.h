#pragma once

/* Process-wide product feature switches: fixed built-in defaults, of which the preview features
 * may be switched by the tech-preview file, read once at start-up. Readers take no lock: entries
 * change only during the first FeatureSwitches_Init, on the start-up thread. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Indices into FeatureList; other components address switches by these. */
enum {
   FEATURE_REMOTE_PLACEMENT = 0, /* remote placement engine and host load statistics */
   FEATURE_DS_COMPONENT_PROTECTION = 1, /* component protection on distributed-storage datastores */
   FEATURE_CONFIG_STORE = 2, /* persisted data and options in the host configuration store */
   FEATURE_IMAGE_MANAGEMENT = 3, /* host software-image management, general switch */
   FEATURE_IMAGE_MANAGEMENT_AGENT = 4, /* host software-image management of this agent */
   FEATURE_POD_VMS = 5, /* pod VMs (share scaling of descendants) */
   FEATURE_COUNT = 6,
};

typedef struct FeatureEntry {
   const char *name;
   uint32_t preview; /* non-zero: the tech-preview file may switch it */
} FeatureEntry;

/* One pointer per feature to a shared byte, 1 enabled or 0 disabled. */
extern const uint8_t *FeatureList[FEATURE_COUNT];

#define FEATURE_ENABLED(index) (*FeatureList[(index)] != 0)

void FeatureSwitches_Init(void);

/* The load step over any table and list (tests): applies path to the preview entries. */
void FeatureSwitchesApply(const char *path, const FeatureEntry *table, const uint8_t **list, int count);
/* The file FeatureSwitches_Init reads (new text). */
char *FeatureSwitchesConfigPath(void);
extern const uint8_t gFeatureEnabled;
extern const uint8_t gFeatureDisabled;

#ifdef __cplusplus
}
#endif
