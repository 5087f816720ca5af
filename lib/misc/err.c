#define _GNU_SOURCE /* the GNU strerror_r, which returns the text */

#include "lib/misc/err.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/misc/hashTable.h"
#include "lib/misc/utilMem.h"
#include "lib/string/strFormat.h"

#define ERR_TABLE_BUCKETS 2048

typedef struct {
   int number;
   char *text;
} ErrInfo;

static HashTable *numberTable;
static HashTable *textTable;

static void FreeErrInfo(void *value) {
   ErrInfo *info = value;
   free(info->text);
   free(info);
}

const char *Err_ErrnoTextInto(int errorNumber, char *buffer, size_t size) {
   return strerror_r(errorNumber, buffer, size);
}

const char *Err_ErrnoText(int errorNumber) {
   int saved = errno;
   HashTable *numbers =
      HashTable_AllocShared(&numberTable, ERR_TABLE_BUCKETS, HASH_INT_KEY | HASH_FLAG_ATOMIC, FreeErrInfo);
   HashTable *texts = HashTable_AllocShared(&textTable, ERR_TABLE_BUCKETS, HASH_INT_KEY | HASH_FLAG_ATOMIC, NULL);
   const void *key = (const void *)(intptr_t)errorNumber;
   ErrInfo *info;
   if (!HashTable_Lookup(numbers, key, (void **)&info)) {
      char buffer[2048];
      ErrInfo *mine = Util_SafeMalloc(sizeof *mine);
      mine->number = errorNumber;
      mine->text = Util_SafeStrdup(Err_ErrnoTextInto(errorNumber, buffer, sizeof buffer));
      /* Cut a trailing incomplete character. */
      mine->text[StrFormat_Utf8Prefix(mine->text, strlen(mine->text))] = '\0';
      info = HashTable_LookupOrInsert(numbers, key, mine);
      if (info != mine) {
         FreeErrInfo(mine);
      }
   }
   HashTable_LookupOrInsert(texts, info->text, info);
   errno = saved;
   return info->text;
}

const char *Err_LastErrorText(void) { return Err_ErrnoText(errno); }

int Err_TextToErrno(const char *text) {
   HashTable *texts = __atomic_load_n(&textTable, __ATOMIC_ACQUIRE);
   ErrInfo *info;
   if (texts == NULL || !HashTable_Lookup(texts, text, (void **)&info)) {
      return -1;
   }
   return info->number;
}
