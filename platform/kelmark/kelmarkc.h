#pragma once

/* The host configuration-store client as the agent calls it. This is our stand-in for the host's
 * library: the C signatures below are the ones we chose, and the agent's pointer types come from
 * here. Every call returns 0 on success; other codes are KELMARK_E_*. Handles are opaque.
 *
 * The stand-in keeps user values in one file, named by the environment variable
 * KELMARK_STORE_FILE (no variable: GetStore fails). Default values are built in; only the key
 * "ravik" has any. Text and buffers handed out by the getters belong to the object they came from
 * and are freed with it. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KelmarkObject KelmarkObject;
typedef struct KelmarkStore KelmarkStore;

#define KELMARK_STORE_FILE_VARIABLE "KELMARK_STORE_FILE"

enum {
   KELMARK_OK = 0,
   KELMARK_E_INVALID = 1, /* a null or malformed argument */
   KELMARK_E_NOT_FOUND = 2, /* no such key, field or value of that kind */
   KELMARK_E_IO = 3, /* the store file cannot be read or written */
};

/* A new, empty object of the key for values to be written; json must be "{}". */
int CreateObject(const char *key, const char *component, const char *group, int32_t reserved, const char *json,
                 KelmarkObject **out);
void DestroyKelmarkObject(KelmarkObject *object);

int GetValueBool(KelmarkObject *object, const char *field, int32_t *out);
int GetValueStr(KelmarkObject *object, const char *field, const char **out);
int SetValueStr(KelmarkObject *object, const char *field, const char *text);
int GetValueLong(KelmarkObject *object, const char *property, int64_t *out);
int SetValueLong(KelmarkObject *object, const char *property, int64_t value);
int GetValueBinary(KelmarkObject *object, const char *field, const uint8_t **buffer, uint32_t *length);
int SetValueBinary(KelmarkObject *object, const char *field, const uint8_t *buffer, uint32_t length);

int GetStore(int32_t reserved, KelmarkStore **out);
void DestroyStore(KelmarkStore *store);
/* Commits the object's values as the user values of its key (merged over the ones it had). */
int Update(KelmarkStore *store, KelmarkObject *object, const char *mode);
/* The user values of the key; no object (and KELMARK_E_NOT_FOUND) when it has none. */
int Get(KelmarkStore *store, const char *key, const char *component, const char *group, int32_t reserved,
        KelmarkObject **out);
int GetDefaultConfig(KelmarkStore *store, const char *key, const char *component, const char *group, int32_t reserved,
                     KelmarkObject **out);
int SetBootStatus(const char *key, const char *component, const char *group, int32_t reserved, int32_t flag);
int GetDesiredUserConfig(const char *key, const char *component, const char *group, int32_t reserved,
                         KelmarkObject **out);
/* Commits the object's values as Update does; origin names who made them. */
int SetUserData(KelmarkStore *store, KelmarkObject *object, const char *origin);

typedef int (*KelmarkCreateObjectFn)(const char *, const char *, const char *, int32_t, const char *, KelmarkObject **);
typedef void (*KelmarkDestroyObjectFn)(KelmarkObject *);
typedef int (*KelmarkGetValueBoolFn)(KelmarkObject *, const char *, int32_t *);
typedef int (*KelmarkGetValueStrFn)(KelmarkObject *, const char *, const char **);
typedef int (*KelmarkSetValueStrFn)(KelmarkObject *, const char *, const char *);
typedef int (*KelmarkGetValueLongFn)(KelmarkObject *, const char *, int64_t *);
typedef int (*KelmarkSetValueLongFn)(KelmarkObject *, const char *, int64_t);
typedef int (*KelmarkGetValueBinaryFn)(KelmarkObject *, const char *, const uint8_t **, uint32_t *);
typedef int (*KelmarkSetValueBinaryFn)(KelmarkObject *, const char *, const uint8_t *, uint32_t);
typedef int (*KelmarkGetStoreFn)(int32_t, KelmarkStore **);
typedef void (*KelmarkDestroyStoreFn)(KelmarkStore *);
typedef int (*KelmarkUpdateFn)(KelmarkStore *, KelmarkObject *, const char *);
typedef int (*KelmarkGetFn)(KelmarkStore *, const char *, const char *, const char *, int32_t, KelmarkObject **);
typedef int (*KelmarkGetDefaultConfigFn)(KelmarkStore *, const char *, const char *, const char *, int32_t,
                                         KelmarkObject **);
typedef int (*KelmarkSetBootStatusFn)(const char *, const char *, const char *, int32_t, int32_t);
typedef int (*KelmarkGetDesiredUserConfigFn)(const char *, const char *, const char *, int32_t, KelmarkObject **);
typedef int (*KelmarkSetUserDataFn)(KelmarkStore *, KelmarkObject *, const char *);

#ifdef __cplusplus
}
#endif
