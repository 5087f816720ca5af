#include "lib/misc/hashTable.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "lib/misc/utilMem.h"
#include "lib/misc/verify.h"

typedef struct HashTableEntry {
   struct HashTableEntry *next;
   const void *key;
   void *value; /* accessed atomically in atomic tables */
} HashTableEntry;

struct HashTable {
   uint32_t numEntries;
   uint32_t numBits;
   uint8_t keyType;
   uint8_t atomic;
   uint8_t copyKey;
   HashTableFreeEntryFn freeEntryFn;
   HashTableEntry **buckets;
   uint32_t numElements;
};

HashTable *HashTable_Alloc(uint32_t numEntries, int keyType, HashTableFreeEntryFn fn) {
   /* Zero buckets would leave nowhere to put an entry, so it is refused like any non-power. */
   if (numEntries == 0 || (numEntries & (numEntries - 1)) != 0) {
      LibPanic("%s only takes powers of 2 \n", "HashTable_Alloc");
   }
   HashTable *ht = Util_SafeCalloc(1, sizeof *ht);
   ht->numEntries = numEntries;
   ht->numBits = (uint32_t)__builtin_ctz(numEntries);
   ht->keyType = (uint8_t)(keyType & HASH_TYPE_MASK);
   ht->atomic = (keyType & HASH_FLAG_ATOMIC) != 0;
   ht->copyKey = (keyType & HASH_FLAG_COPYKEY) != 0;
   ht->freeEntryFn = fn;
   ht->buckets = Util_SafeCalloc(numEntries, sizeof *ht->buckets);
   return ht;
}

HashTable *HashTable_AllocShared(HashTable **var, uint32_t numEntries, int keyType, HashTableFreeEntryFn fn) {
   HashTable *ht = __atomic_load_n(var, __ATOMIC_ACQUIRE);
   if (ht != NULL) {
      return ht;
   }
   HashTable *mine = HashTable_Alloc(numEntries, keyType, fn);
   HashTable *expected = NULL;
   if (__atomic_compare_exchange_n(var, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return mine;
   }
   HashTable_Free(mine);
   return expected;
}

static uint32_t RotateRight(uint32_t h, unsigned n) { return h >> n | h << (32 - n); }

static uint32_t HashKey(const HashTable *ht, const void *key) {
   uint32_t h = 0;
   switch (ht->keyType) {
   case HASH_STRING_KEY:
      for (const unsigned char *p = key; *p != '\0'; ++p) {
         h = RotateRight(h ^ *p, 27);
      }
      break;
   case HASH_ISTRING_KEY:
      for (const unsigned char *p = key; *p != '\0'; ++p) {
         h = RotateRight(h ^ (uint32_t)(unsigned char)tolower(*p), 27);
      }
      break;
   case HASH_INT_KEY: {
      uint64_t k = (uint64_t)(uintptr_t)key;
      h = ((uint32_t)k ^ (uint32_t)(k >> 32)) * 48271u;
      break;
   }
   default:
      NOT_REACHED();
   }
   if (ht->numBits == 0) {
      return 0; /* one bucket: the fold below would never end */
   }
   uint32_t mask = ht->numEntries - 1;
   while (h > mask) {
      h = (h & mask) ^ (h >> ht->numBits);
   }
   return h;
}

uint32_t HashTableBucketOf(const HashTable *ht, const void *key) { return HashKey(ht, key); }

static bool KeyEqual(const HashTable *ht, const void *a, const void *b) {
   switch (ht->keyType) {
   case HASH_STRING_KEY:
      return strcmp(a, b) == 0;
   case HASH_ISTRING_KEY:
      return strcasecmp(a, b) == 0;
   default:
      return a == b;
   }
}

static HashTableEntry *LoadHead(const HashTable *ht, uint32_t bucket) {
   return ht->atomic ? __atomic_load_n(&ht->buckets[bucket], __ATOMIC_ACQUIRE) : ht->buckets[bucket];
}

static HashTableEntry *Find(const HashTable *ht, HashTableEntry *from, const void *key) {
   for (HashTableEntry *e = from; e != NULL; e = e->next) {
      if (KeyEqual(ht, e->key, key)) {
         return e;
      }
   }
   return NULL;
}

static void *LoadValue(const HashTable *ht, HashTableEntry *e) {
   return ht->atomic ? __atomic_load_n(&e->value, __ATOMIC_ACQUIRE) : e->value;
}

static void DiscardEntry(const HashTable *ht, HashTableEntry *e) {
   if (ht->copyKey) {
      free((void *)e->key);
   }
   free(e);
}

/* Adds the entry when the key is absent; returns the entry now under the key and whether it is new. */
static HashTableEntry *Insert(HashTable *ht, const void *key, void *value, bool *added) {
   uint32_t bucket = HashKey(ht, key);
   HashTableEntry *prepared = NULL;
   for (;;) {
      HashTableEntry *head = LoadHead(ht, bucket);
      HashTableEntry *found = Find(ht, head, key);
      if (found != NULL) {
         if (prepared != NULL) {
            DiscardEntry(ht, prepared);
         }
         *added = false;
         return found;
      }
      if (prepared == NULL) {
         prepared = Util_SafeMalloc(sizeof *prepared);
         prepared->key = ht->copyKey ? Util_SafeStrdup(key) : key;
         prepared->value = value;
      }
      prepared->next = head;
      if (!ht->atomic) {
         ht->buckets[bucket] = prepared;
         ht->numElements++;
         *added = true;
         return prepared;
      }
      if (__atomic_compare_exchange_n(&ht->buckets[bucket], &head, prepared, false, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED)) {
         __atomic_fetch_add(&ht->numElements, 1, __ATOMIC_RELAXED);
         *added = true;
         return prepared;
      }
   }
}

bool HashTable_Lookup(const HashTable *ht, const void *key, void **value) {
   HashTableEntry *e = Find(ht, LoadHead(ht, HashKey(ht, key)), key);
   if (e == NULL) {
      return false;
   }
   if (value != NULL) {
      *value = LoadValue(ht, e);
   }
   return true;
}

bool HashTable_Insert(HashTable *ht, const void *key, void *value) {
   bool added;
   Insert(ht, key, value, &added);
   return added;
}

void *HashTable_LookupOrInsert(HashTable *ht, const void *key, void *value) {
   bool added;
   HashTableEntry *e = Insert(ht, key, value, &added);
   return added ? value : LoadValue(ht, e);
}

bool HashTable_CompareAndReplace(HashTable *ht, const void *key, void *oldValue, void *newValue) {
   HashTableEntry *e = Find(ht, LoadHead(ht, HashKey(ht, key)), key);
   if (e == NULL) {
      return false;
   }
   if (ht->atomic) {
      if (!__atomic_compare_exchange_n(&e->value, &oldValue, newValue, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
         return false;
      }
   } else {
      if (e->value != oldValue) {
         return false;
      }
      e->value = newValue;
   }
   if (ht->freeEntryFn != NULL) {
      ht->freeEntryFn(oldValue);
   }
   return true;
}

int HashTable_ForEach(const HashTable *ht, HashTableForEachCallback cb, void *clientData) {
   for (uint32_t i = 0; i < ht->numEntries; ++i) {
      for (HashTableEntry *e = LoadHead(ht, i); e != NULL; e = e->next) {
         int rc = cb(e->key, LoadValue(ht, e), clientData);
         if (rc != 0) {
            return rc;
         }
      }
   }
   return 0;
}

uint32_t HashTable_GetNumElements(const HashTable *ht) { return __atomic_load_n(&ht->numElements, __ATOMIC_RELAXED); }

void HashTable_Clear(HashTable *ht) {
   for (uint32_t i = 0; i < ht->numEntries; ++i) {
      HashTableEntry *e = ht->buckets[i];
      while (e != NULL) {
         HashTableEntry *next = e->next;
         if (ht->freeEntryFn != NULL) {
            ht->freeEntryFn(e->value);
         }
         DiscardEntry(ht, e);
         e = next;
      }
      ht->buckets[i] = NULL;
   }
   ht->numElements = 0;
}

void HashTable_Free(HashTable *ht) {
   if (ht == NULL) {
      return;
   }
   HashTable_Clear(ht);
   free(ht->buckets);
   free(ht);
}
