#pragma once

/*
 * Chained hash tables with a fixed power-of-two number of buckets. Entries are added or replaced,
 * never removed one by one. An atomic table may be read and filled by many threads without a lock;
 * any other table is guarded by its owner.
 */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key kinds (low three bits of the key-type argument) and flags. */
#define HASH_STRING_KEY 0 /* NUL-terminated text, byte for byte */
#define HASH_ISTRING_KEY 1 /* NUL-terminated text without regard to ASCII case */
#define HASH_INT_KEY 2 /* an integer or pointer compared by value */
#define HASH_TYPE_MASK 7
#define HASH_FLAG_ATOMIC 8 /* filled lock-free */
#define HASH_FLAG_COPYKEY 16 /* text keys are copied on insertion and freed with the entry */

typedef struct HashTable HashTable;
typedef void (*HashTableFreeEntryFn)(void *value);
/* A non-zero result ends the walk and is returned by HashTable_ForEach. */
typedef int (*HashTableForEachCallback)(const void *key, void *value, void *clientData);

/* numEntries must be a power of two. Integer keys are passed as (const void *)(uintptr_t)value. */
HashTable *HashTable_Alloc(uint32_t numEntries, int keyType, HashTableFreeEntryFn fn);
/* The table in *var, created and installed with one compare-and-swap when *var is null. */
HashTable *HashTable_AllocShared(HashTable **var, uint32_t numEntries, int keyType, HashTableFreeEntryFn fn);
void HashTable_Free(HashTable *ht);
void HashTable_Clear(HashTable *ht);
bool HashTable_Lookup(const HashTable *ht, const void *key, void **value);
/* False (nothing changed) when the key is present. */
bool HashTable_Insert(HashTable *ht, const void *key, void *value);
/* The value now stored under the key: the existing one, or the given one just added. */
void *HashTable_LookupOrInsert(HashTable *ht, const void *key, void *value);
bool HashTable_CompareAndReplace(HashTable *ht, const void *key, void *oldValue, void *newValue);
int HashTable_ForEach(const HashTable *ht, HashTableForEachCallback cb, void *clientData);
uint32_t HashTable_GetNumElements(const HashTable *ht);

/* The bucket a key falls into; exposed so that the spread of keys can be checked. */
uint32_t HashTableBucketOf(const HashTable *ht, const void *key);

#ifdef __cplusplus
}
#endif
